#pragma once
// The message record: one log entry or control request, with its two text
// encodings, AsString ("key=value|key=value") and AsTransportPacket (the same
// framed by "<BOM>" and "<EOM>"). Strings are UTF-8.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vt {

// A time as two signed 32-bit integers: milliseconds since midnight, and one
// plus the number of days since 1 January 0001. Both 0: no time stamp.
struct TTimeStamp {
    int32_t Time = 0;
    int32_t Date = 0;
    bool operator==(const TTimeStamp&) const = default;
};

// Message type codes with a meaning inside the dispatcher.
inline constexpr int32_t vmtRegister = 91;    // "[": bind a dispatch ID
inline constexpr int32_t vmtUnregister = 92;  // "\": remove the binding
inline constexpr int32_t vmtDefaultContent = 7;
inline constexpr int32_t vmtNoCategoryColor = 0x00FFFFFF;
inline constexpr int32_t vmtNoCategoryFontColor = 0;

class TVantrelMessage;

// The answer to a registration-result question.
struct TVtRegistrationAnswer {
    int32_t State = 0;  // a TVtRegistrationState
    std::string Text;
};

// A receiver's question riding in the queue with the messages of its
// connection: answered once, by the dispatch thread, when it reaches the
// question. A question dropped unanswered (the queue emptied or destroyed)
// answers vrsUnanswered as it goes, so a receiver never waits in vain. The
// answer function must not block: it runs on the dispatch thread.
class TVtResultTicket {
public:
    using TAnswerFn = std::function<void(TVtRegistrationAnswer)>;
    explicit TVtResultTicket(TAnswerFn answer) : FAnswer(std::move(answer)) {}
    ~TVtResultTicket();
    TVtResultTicket(const TVtResultTicket&) = delete;
    TVtResultTicket& operator=(const TVtResultTicket&) = delete;

    // Only the first call counts.
    void Answer(TVtRegistrationAnswer answer);

private:
    TAnswerFn FAnswer;
};

// A token unique in the process for one connection of a receiver, never 0.
uint64_t NewMessageOrigin();

// One of the fourteen published properties, settable by name from text.
struct TVantrelMessageProperty {
    std::string_view Name;
    // Assigns the text to the property; numeric properties throw
    // EVtConvertError or EVtRangeError naming the value and the property.
    // TimeStamp cannot be assigned from text this way (EVtConvertError); the
    // packet reader handles the exact key "TimeStamp" itself.
    void (*Set)(TVantrelMessage& msg, std::string_view value);
};

class TVantrelMessage {
public:
    TVantrelMessage() = default;  // all defaults, as Clear
    TVantrelMessage(const TVantrelMessage&) = default;
    TVantrelMessage& operator=(const TVantrelMessage&) = default;
    TVantrelMessage(TVantrelMessage&&) noexcept = default;
    TVantrelMessage& operator=(TVantrelMessage&&) noexcept = default;

    // Copies every field; the string buffers already held are reused.
    void Assign(const TVantrelMessage& source) { *this = source; }
    // Back to all defaults. Keeps the capacity of the strings, so that a
    // message read again and again allocates nothing once warmed up.
    void Clear();

    int32_t MsgType() const { return FMsgType; }
    // Keeps only accepted type codes; a content code moves to MsgContent.
    void SetMsgType(int32_t value);
    int32_t MsgContent() const { return FMsgContent; }
    // Keeps only accepted content codes; anything else becomes 7.
    void SetMsgContent(int32_t value);

    const std::string& DispatchID() const { return FDispatchID; }
    void SetDispatchID(std::string v) { FDispatchID = std::move(v); }
    const std::string& MsgText() const { return FMsgText; }
    void SetMsgText(std::string v) { FMsgText = std::move(v); }
    const std::string& Details() const { return FDetails; }
    void SetDetails(std::string v) { FDetails = std::move(v); }
    TTimeStamp TimeStamp() const { return FTimeStamp; }
    void SetTimeStamp(TTimeStamp v) { FTimeStamp = v; }
    uint32_t ProcessID() const { return FProcessID; }
    void SetProcessID(uint32_t v) { FProcessID = v; }
    const std::string& ThreadName() const { return FThreadName; }
    void SetThreadName(std::string v) { FThreadName = std::move(v); }
    const std::string& AppName() const { return FAppName; }
    void SetAppName(std::string v) { FAppName = std::move(v); }
    const std::string& ComputerName() const { return FComputerName; }
    void SetComputerName(std::string v) { FComputerName = std::move(v); }
    const std::string& TypeName() const { return FTypeName; }
    void SetTypeName(std::string v) { FTypeName = std::move(v); }
    const std::string& Category() const { return FCategory; }
    void SetCategory(std::string v) { FCategory = std::move(v); }
    // The connection the message came in on (NewMessageOrigin), 0 when not
    // known. Not part of any wire format.
    uint64_t Origin() const { return FRouting.Origin; }
    void SetOrigin(uint64_t v) { FRouting.Origin = v; }
    // Who sent the message, which decides what a registration may bind:
    // trusted senders (the local channel; TCP and UDP peers inside the
    // trusted addresses) may register every destination. A receiver that
    // authenticates its peers another way (a TLS receiver, say) marks them
    // trusted here as well. A message whose sender nobody vouched for counts
    // as untrusted. The address is the peer's, as text, for the log ("" when
    // there is none); receivers set it on registrations only.
    bool SenderTrusted() const { return FRouting.Trusted; }
    const std::string& SenderAddress() const { return FRouting.Sender; }
    void SetSender(std::string address, bool trusted) {
        FRouting.Sender = std::move(address);
        FRouting.Trusted = trusted;
    }
    // Set on a registration-result question only, which the dispatch thread
    // answers instead of dispatching it.
    const std::shared_ptr<TVtResultTicket>& ResultTicket() const { return FRouting.ResultTicket; }
    void SetResultTicket(std::shared_ptr<TVtResultTicket> v) { FRouting.ResultTicket = std::move(v); }
    // When the dispatch thread handed the message to a destination's queue
    // (nanoseconds since 1970 UTC); 0: not known (not handed over, or read
    // back from a spool, which keeps only the message's fields).
    int64_t TakenUnixNano() const { return FRouting.TakenUnixNano; }
    void SetTakenUnixNano(int64_t v) { FRouting.TakenUnixNano = v; }

    // 0x00BBGGRR; 0x00FFFFFF (white) counts as no colour.
    int32_t CategoryColor() const { return FCategoryColor; }
    void SetCategoryColor(int32_t v) { FCategoryColor = v; }
    // 0x00BBGGRR; 0 (black) counts as no colour.
    int32_t CategoryFontColor() const { return FCategoryFontColor; }
    void SetCategoryFontColor(int32_t v) { FCategoryFontColor = v; }

    // Both arguments 0xAARRGGBB; stored as 0x00BBGGRR.
    void SetCategoryAlphaColors(uint32_t color, uint32_t fontColor);

    // The key=value text.
    std::string AsString() const;
    void AppendAsString(std::string& out) const;
    // Resets the message and reads the text into it (framing removed when
    // present). Throws EVtConvertError or EVtRangeError for a bad numeric
    // value; the items before it stay applied.
    void SetAsString(std::string_view text);

    // "<BOM>" + AsString + "<EOM>".
    std::string AsTransportPacket() const;
    void AppendAsTransportPacket(std::string& out) const;
    void SetAsTransportPacket(std::string_view text) { SetAsString(text); }

    // The fourteen properties in field order, and lookup by name ignoring the
    // case of A to Z (nullptr when there is none).
    static const TVantrelMessageProperty* Properties(size_t& count);
    static const TVantrelMessageProperty* FindProperty(std::string_view name);

    bool operator==(const TVantrelMessage&) const = default;

    // Bytes the message's texts hold on the heap (string capacities).
    size_t HeapBytes() const;
    // Roughly what the message takes in memory: the record and its texts.
    // Cheap enough to be asked for every message that is queued.
    size_t MemoryBytes() const { return sizeof(TVantrelMessage) + HeapBytes(); }

private:
    int32_t FMsgType = 0;
    int32_t FMsgContent = vmtDefaultContent;
    std::string FDispatchID;
    std::string FMsgText;
    std::string FDetails;
    TTimeStamp FTimeStamp;
    uint32_t FProcessID = 0;
    std::string FThreadName;
    std::string FAppName;
    std::string FComputerName;
    std::string FTypeName;
    std::string FCategory;
    int32_t FCategoryColor = vmtNoCategoryColor;
    int32_t FCategoryFontColor = vmtNoCategoryFontColor;
    // Where the message came from and what waits for it: no part of its
    // content, so two messages compare equal whatever these hold.
    struct TRouting {
        uint64_t Origin = 0;
        bool Trusted = false;
        std::string Sender;
        std::shared_ptr<TVtResultTicket> ResultTicket;
        int64_t TakenUnixNano = 0;
        bool operator==(const TRouting&) const { return true; }
    };
    TRouting FRouting;
};

}  // namespace vt
