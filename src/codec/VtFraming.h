#pragma once
// Wire framing of the receivers, kept apart from the sockets: incremental
// readers that are fed whatever a read returned (one byte or a whole buffer)
// and report one frame at a time.
//
// A reader works on the caller's buffer. When a frame's payload lies whole in
// the bytes passed to one Parse call, the payload handed out is a view into
// that buffer; only a payload that straddles two reads is copied into the
// reader's own storage. Either way the view stays valid until the next Parse
// or Reset, and (for a view into the caller's buffer) while that buffer is
// unchanged.
//
// Lengths sent by a peer are checked against a bound before anything is
// stored for them, and a payload that straddles reads grows with the bytes
// that have actually arrived, never with the length announced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VantrelMessage.h"

namespace vt {

// Largest payload a reader accepts unless told otherwise.
inline constexpr uint32_t VtDefaultMaxPayload = 64u * 1024 * 1024;

namespace detail {

// Collects a fixed-size integer that may arrive in pieces.
class TVtIntCollector {
public:
    // True once the four bytes are complete; `bytes` then holds them in the
    // order received (the caller converts).
    bool Take(const uint8_t*& p, const uint8_t* end, uint8_t (&bytes)[4]) {
        if (FHave == 0 && end - p >= 4) {
            for (int i = 0; i < 4; ++i) bytes[i] = p[i];
            p += 4;
            return true;
        }
        while (p < end && FHave < 4) FBytes[FHave++] = *p++;
        if (FHave < 4) return false;
        for (int i = 0; i < 4; ++i) bytes[i] = FBytes[i];
        FHave = 0;
        return true;
    }
    void Reset() { FHave = 0; }

private:
    uint8_t FBytes[4] = {};
    int FHave = 0;
};

// Collects a payload of known length: a view into the caller's buffer when
// it is there whole, a copy when it straddles reads.
class TVtPayloadCollector {
public:
    // Starts a payload of `length` bytes.
    void Start(size_t length);
    // True once the payload is complete; Payload() then views it.
    bool Take(const uint8_t*& p, const uint8_t* end);
    std::span<const uint8_t> Payload() const { return FView; }
    // Drops a copied payload; a large copy buffer is released.
    void Release();

private:
    size_t FLength = 0;
    std::vector<uint8_t> FCopy;
    std::span<const uint8_t> FView;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Local channel: dwData (32-bit little-endian), cbData (32-bit little-endian),
// then cbData payload bytes.

enum TVtLocalPacketResult {
    lprNeedMore,  // every byte passed was used; the packet is not complete yet
    lprPacket,    // one packet is complete: DwData(), Payload()
    lprTooLarge,  // cbData lies above the bound; the reader stops (CbData() tells)
};

class TVtLocalPacketReader {
public:
    explicit TVtLocalPacketReader(uint32_t maxPayload = VtDefaultMaxPayload) : FMaxPayload(maxPayload) {}

    uint32_t MaxPayload() const { return FMaxPayload; }
    void SetMaxPayload(uint32_t value) { FMaxPayload = value; }

    // Reads from [p, end) up to the end of one packet and moves `p` past the
    // bytes it used. Once lprTooLarge was returned, every later call returns
    // it again and uses nothing, until Reset.
    TVtLocalPacketResult Parse(const uint8_t*& p, const uint8_t* end);

    uint32_t DwData() const { return FDwData; }
    uint32_t CbData() const { return FCbData; }
    std::span<const uint8_t> Payload() const { return FPayload.Payload(); }

    void Reset();

private:
    enum TState { sDwData, sCbData, sPayload, sStopped };
    TState FState = sDwData;
    uint32_t FMaxPayload;
    uint32_t FDwData = 0;
    uint32_t FCbData = 0;
    bool FHanded = false;
    detail::TVtIntCollector FInt;
    detail::TVtPayloadCollector FPayload;
};

// ---------------------------------------------------------------------------
// TCP frames: every integer a signed 32-bit big-endian value.
//   control 0x7F000064:            code, command
//   0x7F000000, 0x7F000001, 3:     code, ignored word, length N, N bytes
//   0x7F000004, 0x7F000005:        code, length N, N bytes
//   0x7F000065 (result question):  code, length N, N bytes of dispatch ID
//   0x7F000002:                    code alone
// Any other code ends the connection.

enum TVtTcpFrameResult {
    tfrNeedMore,       // every byte passed was used; the frame is not complete yet
    tfrMessage,        // a message frame: Code(), Payload()
    tfrControl,        // a control frame: Command()
    tfrResultRequest,  // a registration-result question: Payload() is the dispatch ID
    tfrUnicodeXml,     // the code 0x7F000002: nothing follows it, no reply
    tfrUnsupported,    // a code this channel does not take: Code(); the reader stops
    tfrInvalidLength,  // a negative length or one above the bound: Length(); the reader stops
};

class TVtTcpFrameReader {
public:
    explicit TVtTcpFrameReader(uint32_t maxLength = VtDefaultMaxPayload) : FMaxLength(maxLength) {}

    uint32_t MaxLength() const { return FMaxLength; }
    void SetMaxLength(uint32_t value) { FMaxLength = value; }

    // Reads from [p, end) up to the end of one frame and moves `p` past the
    // bytes it used. After tfrUnsupported or tfrInvalidLength every later
    // call returns the same result and uses nothing, until Reset.
    TVtTcpFrameResult Parse(const uint8_t*& p, const uint8_t* end);

    int32_t Code() const { return FCode; }
    int32_t Command() const { return FCommand; }
    int32_t Length() const { return FLength; }
    std::span<const uint8_t> Payload() const { return FPayload.Payload(); }

    void Reset();

    // Whether the code starts a frame this channel takes.
    static bool IsSupportedCode(int32_t code);

private:
    enum TState { sCode, sCommand, sIgnored, sLength, sPayload, sStopped };
    TState FState = sCode;
    TVtTcpFrameResult FStopResult = tfrUnsupported;
    uint32_t FMaxLength;
    int32_t FCode = 0;
    int32_t FCommand = 0;
    int32_t FLength = 0;
    bool FHanded = false;
    detail::TVtIntCollector FInt;
    detail::TVtPayloadCollector FPayload;
};

// ---------------------------------------------------------------------------
// UDP datagram: "<MSG>" code "&" length "<DTL>" base64 packet, blanks and
// control characters around it ignored. Returns the base64 text when the code
// is vmfUTF8Packet and the length is above 0 (the length is not compared with
// the text); nothing when the datagram is to be dropped. The view lies inside
// `datagram`.
std::optional<std::string_view> ParseUdpDatagram(std::string_view datagram);

// Largest base64 text the UDP datagram carries (as the dispatcher's own
// senders keep it).
inline constexpr size_t VtMaxUdpBase64Size = 65534;

// "<MSG>2130706436&<length><DTL><base64 of the packet text>". Characters
// above U+00FF arrive as "?". Throws EVtClientError when the base64 text
// would not fit a datagram.
std::string EncodeUdpDatagram(const TVantrelMessage& msg);
// The same for a packet text already made (UTF-8).
std::string UdpDatagramFromPacket(std::string_view packetText);
// The datagram text around a base64 text already made (no size check).
std::string UdpDatagramFromBase64(std::string_view base64);

// ---------------------------------------------------------------------------
// The answer to a registration-result question (vmfRegistrationResult), on
// the local socket little-endian, on TCP big-endian: the code 0x7F000065, the
// state (TVtRegistrationState), the text's length, the text in UTF-8. The
// leading code tells it from the 4-byte reply of a dispatcher that does not
// know the question.

// Longest text an answer carries; a longer one is cut (at a character's
// start) by the writer, and refused by the reader.
inline constexpr uint32_t VtMaxRegistrationReplyText = 64 * 1024;
inline constexpr size_t VtRegistrationReplyHeaderSize = 12;

// Appends the whole answer; the text is cut to VtMaxRegistrationReplyText.
void AppendRegistrationReply(std::string& out, bool bigEndian, int32_t state, std::string_view text);

// Throws the EVtClientError of ParseRegistrationReplyHeader when the first
// word is not the answer's code: a dispatcher that does not know the
// question answers it with the 4-byte reply alone, and nothing more comes.
void CheckRegistrationReplyCode(std::span<const uint8_t, 4> firstWord, bool bigEndian, std::string_view peer);

struct TVtRegistrationReplyHeader {
    int32_t State = 0;
    uint32_t Length = 0;  // of the text that follows
};
// Reads the fixed part of an answer. Throws EVtClientError naming `peer`
// when it is not an answer (another code first), the state is unknown or
// the length lies above VtMaxRegistrationReplyText; nothing is allocated
// before the length has been checked.
TVtRegistrationReplyHeader ParseRegistrationReplyHeader(std::span<const uint8_t, VtRegistrationReplyHeaderSize> header,
                                                        bool bigEndian, std::string_view peer);

// ---------------------------------------------------------------------------
// Writers: the frame headers the readers above take apart. The payload
// follows its header unchanged.

// A local packet's header: the code and the payload length, both 32-bit
// little-endian.
void AppendLocalPacketHeader(std::string& out, int32_t code, uint32_t length);

// A TCP frame's header, big-endian: the code, for the binary records and the
// UTF-8 XML text (0x7F000000, 0x7F000001, 0x7F000003) a word of 0 that the
// reader skips, then the payload length.
void AppendTcpFrameHeader(std::string& out, int32_t code, uint32_t length);

}  // namespace vt
