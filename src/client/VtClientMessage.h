#pragma once
// Building messages the way an instrumented application does: every message
// carries the sender's process ID, application, computer and thread names and
// the local time at which it was made.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"
#include "core/VtClock.h"

namespace vt {

// Who sends: filled once per sender.
struct TVtSenderIdentity {
    uint32_t ProcessID = 0;
    std::string AppName;
    std::string ComputerName;

    // This process: its ID, the program's file name and the short host name.
    static TVtSenderIdentity OfThisProcess();
};

// The name a message gets for the calling thread: "Main" on the process's
// first thread, otherwise the name the system keeps for the thread.
std::string CurrentThreadDisplayName();

// Makes messages stamped with the sender's identity, the calling thread's
// name and the time of the call.
class TVtMessageBuilder {
public:
    TVtMessageBuilder() : FIdentity(TVtSenderIdentity::OfThisProcess()) {}
    explicit TVtMessageBuilder(TVtSenderIdentity identity) : FIdentity(std::move(identity)) {}

    const TVtSenderIdentity& Identity() const { return FIdentity; }
    TVtSenderIdentity& Identity() { return FIdentity; }
    // The dispatch ID that every message made afterwards carries.
    void SetDispatchID(std::string id) { FDispatchID = std::move(id); }
    const std::string& DispatchID() const { return FDispatchID; }

    // A log entry (type through the message's type filter).
    TVantrelMessage LogEntry(int32_t msgType, std::string_view text, std::string_view details = {},
                             std::string_view category = {}) const;
    // Binds the dispatch ID to the destinations of `destination`.
    TVantrelMessage Registration(std::string_view destination) const;
    // Removes the binding of the dispatch ID.
    TVantrelMessage Unregistration() const;

private:
    TVantrelMessage Stamped(int32_t msgType) const;

    TVtSenderIdentity FIdentity;
    std::string FDispatchID;
};

}  // namespace vt
