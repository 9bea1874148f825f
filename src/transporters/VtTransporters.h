#pragma once
// Destinations. Every transporter class declares its options once, in one
// table (name, type, default, help, setter); the table drives option parsing,
// the unknown-option errors and the help pages. A class's table chains to its
// base class's table, so lookup covers inherited options.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"

namespace vt {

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

struct TVtOptionDef {
    std::string_view Name;
    TVtOptionType Type;
    std::string_view Default;  // as shown in help pages
    std::string_view Help;
    TVtOptionSetter Set;
};

struct TVtOptionTable {
    std::span<const TVtOptionDef> Own;
    const TVtOptionTable* Base = nullptr;

    // Case-insensitive lookup in this table and its bases; nullptr when none.
    const TVtOptionDef* Find(std::string_view name) const;
};

class TVtTransporter {
public:
    TVtTransporter() = default;
    virtual ~TVtTransporter() = default;
    TVtTransporter(const TVtTransporter&) = delete;
    TVtTransporter& operator=(const TVtTransporter&) = delete;

    // The class-level name of the destination ("File", "Viewer", ...).
    virtual std::string_view DestinationName() const = 0;

    virtual std::string GetDestinationDetails() const { return FDestinationDetails; }
    // Stores the name exactly as it stood in the destination string.
    virtual void SetDestinationDetails(const std::string& text);
    virtual std::string GetOptions() const { return FOptions; }
    // Applies an options text ("Name=Value;Name=Value"); errors are reported
    // to the dispatcher log and set InvalidDestinationDetails, never raised.
    virtual void SetOptions(const std::string& text);
    bool InvalidDestinationDetails() const { return FInvalidDestinationDetails; }
    bool Compressed() const { return FCompressed; }

    // Hands one message to the destination. The caller keeps the message; a
    // remote destination may write its own dispatch ID into it.
    virtual void SendMessage(TVantrelMessage& msg) { (void)msg; }

    // The dispatch thread calls this whenever the queue has run empty, before
    // it waits for more work: nothing may stay buffered in the process then.
    virtual void QueueEmptied() {}
    // Closes files kept open between messages (settings reload, shutdown).
    virtual void CloseFiles() {}

    // This class's option table (including its bases through the chain).
    virtual const TVtOptionTable& OptionTable() const;

    // Each UTF-16 code unit becomes one byte (above U+00FF: "?"), then
    // standard Base64 with "=" padding and no line breaks.
    static std::string EncodeBase64(std::string_view text);
    // One zlib stream (RFC 1950) at zlib's default level.
    static std::string CompressPacket(std::string_view bytes);

protected:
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
};

// A transporter class: its destination name, its factory and its options.
struct TVtTransporterClass {
    std::string_view DestinationName;
    std::unique_ptr<TVtTransporter> (*Create)();
    const TVtOptionTable* Options;
    std::string_view Help;
};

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
