#pragma once
// Destinations. Every transporter class is declared once, in its class record
// (TVtTransporterClass): its destination name, its factory, its option table,
// its help text and what becomes of an error while sending. Each option is
// declared once, in the table (name, type, default, help, setter, getter);
// the table drives option parsing, the defaults of a new transporter, the
// unknown-option errors and the help pages. A class's table chains to its
// base class's table, so lookup covers inherited options.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VantrelMessage.h"

namespace vt {

struct TVtDestinationCounters;

class TVtTransporter;

enum class TVtOptionType { Text, Integer, Boolean };

// An option value as parsed: Text always holds the raw text; Int and Bool
// hold the converted value for integer and Boolean options.
struct TVtOptionValue {
    std::string_view Text;
    int32_t Int = 0;
    bool Bool = false;
};

using TVtOptionSetter = void (*)(TVtTransporter& t, const TVtOptionValue& v);
// The option's current value as option text (OptionText below), so that it
// can be compared with the default.
using TVtOptionGetter = std::string (*)(const TVtTransporter& t);

struct TVtOptionDef {
    std::string_view Name;
    TVtOptionType Type;
    std::string_view Default;  // applied to every new transporter; shown in help pages
    std::string_view Help;
    TVtOptionSetter Set;
    TVtOptionGetter Get = nullptr;
};

// Option text of a value: decimal for integers, "True" or "False".
inline std::string OptionText(int32_t v) { return std::to_string(v); }
inline std::string OptionText(bool v) { return v ? "True" : "False"; }
inline std::string OptionText(std::string_view v) { return std::string(v); }

struct TVtOptionTable {
    std::span<const TVtOptionDef> Own;
    const TVtOptionTable* Base = nullptr;

    // Case-insensitive lookup in this table and its bases; nullptr when none.
    const TVtOptionDef* Find(std::string_view name) const;
    // Calls `f` for every option of this table and its bases, own options
    // first; an option that a class declares again hides its base's.
    template <class F>
    void ForEachVisible(F f) const;
};

template <class F>
void TVtOptionTable::ForEachVisible(F f) const {
    for (const TVtOptionTable* t = this; t != nullptr; t = t->Base)
        for (const TVtOptionDef& d : t->Own)
            if (Find(d.Name) == &d) f(d);
}

// What TVtTransporter::SendMessage does with an error (a std::exception)
// that escapes the class's delivery.
struct TVtSendFailure {
    enum class TAction {
        Propagate,  // nothing is caught: the error reaches the caller
        Drop,       // the message is lost without a report
        Log,        // the message is lost and the error reported as lmError
    };
    TAction Action = TAction::Propagate;
    // For Log: the line, formatted with the error's text as its one argument;
    // nullptr reports the error's text itself.
    const char* Text = nullptr;

    static constexpr TVtSendFailure Propagate() { return {TAction::Propagate, nullptr}; }
    static constexpr TVtSendFailure Drop() { return {TAction::Drop, nullptr}; }
    static constexpr TVtSendFailure Log(const char* text) { return {TAction::Log, text}; }
};

// A transporter class: its destination name, its factory, its options, its
// help text and its handling of send errors.
struct TVtTransporterClass {
    std::string_view DestinationName;
    std::unique_ptr<TVtTransporter> (*Create)();
    const TVtOptionTable* Options;
    std::string_view Help;
    TVtSendFailure SendFailure{};
    // Delivers from a queue and a thread of its own (a destination that waits
    // on a network peer or another program), so that it never holds up the
    // dispatch thread.
    bool OwnLane = false;
};

class TVtTransporter {
public:
    TVtTransporter() = default;
    virtual ~TVtTransporter() = default;
    TVtTransporter(const TVtTransporter&) = delete;
    TVtTransporter& operator=(const TVtTransporter&) = delete;

    // The record of this transporter's class; each class answers its own.
    virtual const TVtTransporterClass& TransporterClass() const = 0;
    // The class-level name of the destination ("File", "Viewer", ...).
    std::string_view DestinationName() const { return TransporterClass().DestinationName; }
    // This class's option table (including its bases through the chain).
    const TVtOptionTable& OptionTable() const;

    virtual std::string GetDestinationDetails() const { return FDestinationDetails; }
    // Stores the name exactly as it stood in the destination string.
    virtual void SetDestinationDetails(const std::string& text);
    virtual std::string GetOptions() const { return FOptions; }
    // Applies an options text ("Name=Value;Name=Value"); errors are reported
    // to the dispatcher log and set InvalidDestinationDetails, never raised.
    virtual void SetOptions(const std::string& text);
    bool InvalidDestinationDetails() const { return FInvalidDestinationDetails; }
    bool Compressed() const { return FCompressed; }

    // Hands one message to the destination: PrepareDelivery, then
    // DeliverMessage. An error escaping DeliverMessage is handled as the
    // class record's SendFailure says, after DeliveryFailed. The caller keeps
    // the message; a remote destination may write its own dispatch ID into it.
    void SendMessage(TVantrelMessage& msg) { (void)SendMessageChecked(msg); }
    // The same; false when the delivery failed (the error was handled as
    // SendFailure says), so that a caller that keeps the message may try it
    // again.
    bool SendMessageChecked(TVantrelMessage& msg);

    // Options of the destinations that deliver from a queue of their own:
    // the bound of that queue, and whether what cannot be delivered now is
    // kept on disk (with the bound of that spool, in MiB).
    int32_t QueueSize() const { return FQueueSize; }
    bool SpoolEnabled() const { return FSpool; }
    int32_t SpoolMegabytes() const { return FSpoolSize; }
    void SetQueueSize(int32_t v) { FQueueSize = v < 1 ? 1 : v; }
    void SetSpoolEnabled(bool v) { FSpool = v; }
    void SetSpoolMegabytes(int32_t v) { FSpoolSize = v < 1 ? 1 : v; }

    // The dispatch thread calls this whenever the queue has run empty, before
    // it waits for more work: nothing may stay buffered in the process then.
    virtual void QueueEmptied() {}
    // Closes files kept open between messages (settings reload, shutdown).
    virtual void CloseFiles() {}

    // Destinations that deliver many messages at once (a destination with a
    // lane only): the most messages one DeliverBatch takes; 0, as for every
    // other class, delivers one message at a time through SendMessage.
    virtual size_t BatchLimit() const { return 0; }
    // How long the lane waits for more when fewer than BatchLimit messages
    // wait; a full batch goes at once.
    virtual std::chrono::milliseconds BatchWait() const { return std::chrono::milliseconds(0); }
    // Delivers the messages, in order, and says of each whether the remote
    // took it (a result shorter than `msgs` leaves the rest not delivered).
    // Failures are logged here; an error that escapes counts every message
    // as not delivered.
    virtual std::vector<bool> DeliverBatch(std::span<TVantrelMessage* const> msgs);

    // Each UTF-16 code unit becomes one byte (above U+00FF: "?"), then
    // standard Base64 with "=" padding and no line breaks.
    static std::string EncodeBase64(std::string_view text);
    // One zlib stream (RFC 1950) at zlib's default level.
    static std::string CompressPacket(std::string_view bytes);

protected:
    // Runs before DeliverMessage, outside the handling of send errors: an
    // error here always reaches the caller. It may instead call
    // FailThisDelivery, so that the message fails as if DeliverMessage had.
    virtual void PrepareDelivery(TVantrelMessage& msg) { (void)msg; }
    // The message being prepared is not to be delivered: it fails with this
    // text, handled as any send error.
    void FailThisDelivery(std::string why) { FFailedBeforeDelivery = std::move(why); }
    // Reports a send error's text as the class record's SendFailure says.
    void ReportSendFailure(const std::string& text);
    // Delivers one message the class's way.
    virtual void DeliverMessage(TVantrelMessage& msg) { (void)msg; }
    // Called when an error escapes DeliverMessage and the class record does
    // not let it propagate: the class makes the next message start afresh
    // (closing what the failed one left open). Returns the error's text for
    // the report, or nullopt when the error is no failure worth reporting.
    virtual std::optional<std::string> DeliveryFailed(const std::exception& error);

    // Applies the Default of every option in OptionTable() through its
    // setter. Each concrete class calls it at the end of its constructor,
    // when its fields exist; a field's own initialiser is then no default.
    void ApplyOptionDefaults();

    // Sets the invalid flag and reports an lmError line.
    void Invalidate(const std::string& text);
    // Runs the base option algorithm for a class whose options must mention
    // `keyword` (upper case): when they do not, reports `missingText`
    // (formatted with DestinationDetails) and applies nothing.
    void SetOptionsRequiring(const std::string& text, std::string_view keyword, const char* missingText);

    bool FInvalidDestinationDetails = false;
    std::string FOptions;
    std::string FDestinationDetails;
    std::string FDestinationName;
    bool FCompressed = false;
    std::optional<std::string> FFailedBeforeDelivery;
    // This class's counters, looked up on the first delivery.
    TVtDestinationCounters* FCounters = nullptr;
    int32_t FQueueSize = 10000;
    bool FSpool = false;
    int32_t FSpoolSize = 64;
};

// The destination as log lines show it: details, then the options in
// brackets, secrets masked.
std::string ShownDestination(const TVtTransporter& t);

// A destination's spell of failures: its first failure is logged (lmError),
// the rest of the spell is not; the first success after it logs its end
// (lmInfo).
class TVtFailureSpell {
public:
    void Failed(const std::string& line);
    void Succeeded(const std::string& line);
    bool Failing() const { return FFailing; }

private:
    bool FFailing = false;
};

// The options of the destinations with a queue of their own, shared by their
// option tables.
inline constexpr TVtOptionDef QueueSizeOption{
    "QueueSize", TVtOptionType::Integer, "10000",
    "Messages that may wait for this destination while it is busy or its remote is slow. When full, the "
    "oldest waiting message is dropped (with a spool: written to the spool) and a warning logged.",
    [](TVtTransporter& t, const TVtOptionValue& v) { t.SetQueueSize(v.Int); },
    [](const TVtTransporter& t) { return OptionText(t.QueueSize()); }};
inline constexpr TVtOptionDef SpoolOption{
    "Spool", TVtOptionType::Boolean, "False",
    "True: a message that cannot be delivered now is kept on disk (in the user data folder's spool "
    "folder, one folder per destination string, readable by the dispatcher's user only) and delivered, "
    "oldest first, when the remote answers again; it leaves the spool only once the remote has "
    "answered it. Survives a restart. At least once: a message in flight when a connection breaks "
    "may arrive twice.",
    [](TVtTransporter& t, const TVtOptionValue& v) { t.SetSpoolEnabled(v.Bool); },
    [](const TVtTransporter& t) { return OptionText(t.SpoolEnabled()); }};
inline constexpr TVtOptionDef SpoolSizeOption{
    "SpoolSize", TVtOptionType::Integer, "64",
    "Bound of the spool in MiB; when full, its oldest messages are dropped and a warning logged.",
    [](TVtTransporter& t, const TVtOptionValue& v) { t.SetSpoolMegabytes(v.Int); },
    [](const TVtTransporter& t) { return OptionText(t.SpoolMegabytes()); }};

// The classes that a destination string may name, in table order. Only
// classes that can send are listed; the transporter list is not.
std::span<const TVtTransporterClass> TransporterClasses();
// Exact, case-sensitive lookup in TransporterClasses(); nullptr for an
// unknown name.
const TVtTransporterClass* TransporterClassFromDestinationName(std::string_view name);
// The same lookup in a given table.
const TVtTransporterClass* TransporterClassFromDestinationName(std::string_view name,
                                                               std::span<const TVtTransporterClass> classes);

}  // namespace vt
