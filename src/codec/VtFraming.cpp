/*
 * Incremental state machines split a byte stream into local packets and TCP frames. The file also
 * builds and reads the UDP datagram text and the registration-result answer. Each reader reads its
 * 32-bit words with a TVtIntCollector and its payload with a TVtPayloadCollector, and steps
 * through its states in Parse until a frame is complete or the bytes run out. Bad input puts a
 * reader into sStopped, which repeats the same result until Reset.
 */
#include "codec/VtFraming.h"

#include <algorithm>

#include "base/VtByteOrder.h"
#include "base/VtErrors.h"
#include "base/VtFormat.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "codec/VtBase64.h"
#include "codec/VtPacket.h"
#include "core/VtFormatCodes.h"

namespace vt {

namespace detail {

namespace {
// A copy buffer larger than this is given back once its frame is handed out,
// so that one large frame does not pin its memory for the connection's life.
constexpr size_t kKeptCopyCapacity = 1024 * 1024;
}  // namespace

// Start keeps the copy buffer's capacity for reuse; Release decides whether that memory is given
// back.
void TVtPayloadCollector::Start(size_t length) {
    FLength = length;
    FCopy.clear();
    FView = {};
}

bool TVtPayloadCollector::Take(const uint8_t*& p, const uint8_t* end) {
    const auto available = static_cast<size_t>(end - p);
    // The zero-copy case applies only when nothing has been copied yet and the whole payload lies
    // in this buffer. A payload of length 0 always ends here at once with an empty view.
    if (FCopy.empty() && available >= FLength) {
        FView = std::span<const uint8_t>(p, FLength);
        p += FLength;
        return true;
    }
    // The copy grows only by the bytes actually present, never by the announced length. Example:
    // FLength 10, 4 bytes now and 6 later; the first call copies 4 and returns false, and the
    // second copies 6 and views the copy.
    const size_t take = std::min(FLength - FCopy.size(), available);
    FCopy.insert(FCopy.end(), p, p + take);
    p += take;
    if (FCopy.size() < FLength) return false;
    FView = std::span<const uint8_t>(FCopy.data(), FCopy.size());
    return true;
}

void TVtPayloadCollector::Release() {
    FView = {};
    if (FCopy.capacity() > kKeptCopyCapacity)
        std::vector<uint8_t>().swap(FCopy);
    else
        FCopy.clear();
}

}  // namespace detail

// ---------------------------------------------------------------------------

TVtLocalPacketResult TVtLocalPacketReader::Parse(const uint8_t*& p, const uint8_t* end) {
    // The previous payload is dropped only now, so its view stays usable between the Parse that
    // returned it and the next call.
    if (FHanded) {
        FPayload.Release();
        FHanded = false;
    }
    uint8_t bytes[4];
    for (;;) {
        switch (FState) {
            case sDwData:
                // Every case either advances the state and loops, or returns lprNeedMore after
                // using all of [p, end); the collectors keep the partial bytes.
                if (!FInt.Take(p, end, bytes)) return lprNeedMore;
                FDwData = GetLE32(bytes);
                FState = sCbData;
                break;
            case sCbData:
                if (!FInt.Take(p, end, bytes)) return lprNeedMore;
                FCbData = GetLE32(bytes);
                // The length is checked before Start, so an announced length never causes storage
                // to be set up. CbData keeps the refused value for the caller.
                if (FCbData > FMaxPayload) {
                    FState = sStopped;
                    return lprTooLarge;
                }
                FPayload.Start(FCbData);
                FState = sPayload;
                break;
            case sPayload:
                if (!FPayload.Take(p, end)) return lprNeedMore;
                FState = sDwData;
                // The state is back at sDwData already, so the next Parse releases this payload
                // and then begins the next packet.
                FHanded = true;
                return lprPacket;
            case sStopped:
                return lprTooLarge;
        }
    }
}

// Start(0) followed by Release drops the view and any copy, and gives back a large buffer, so no
// stale payload survives a Reset.
void TVtLocalPacketReader::Reset() {
    FState = sDwData;
    FDwData = FCbData = 0;
    FHanded = false;
    FInt.Reset();
    FPayload.Start(0);
    FPayload.Release();
}

// ---------------------------------------------------------------------------

bool TVtTcpFrameReader::IsSupportedCode(int32_t code) {
    return (code >= vmfBinaryRecordA && code <= vmfCompressedPacket) || code == vmfControl ||
           code == vmfRegistrationResult;
}

TVtTcpFrameResult TVtTcpFrameReader::Parse(const uint8_t*& p, const uint8_t* end) {
    if (FHanded) {
        FPayload.Release();
        FHanded = false;
    }
    uint8_t bytes[4];
    for (;;) {
        switch (FState) {
            case sCode:
                if (!FInt.Take(p, end, bytes)) return tfrNeedMore;
                FCode = static_cast<int32_t>(GetBE32(bytes));
                // These fields are cleared for every new code, so Command() and Length() never
                // report values from an earlier frame.
                FCommand = 0;
                FLength = 0;
                switch (FCode) {
                    case vmfControl:
                        FState = sCommand;
                        break;
                    case vmfVer4_UnicodeXml:
                        // This code is a whole frame by itself: the state stays sCode, so the next
                        // Parse reads a fresh code.
                        return tfrUnicodeXml;
                    case vmfBinaryRecordA:
                    case vmfBinaryRecordB:
                    case vmfVer4_UTF8Xml:
                        // These codes carry one extra word before the length; sIgnored reads it
                        // and discards it.
                        FState = sIgnored;
                        break;
                    case vmfUTF8Packet:
                    case vmfCompressedPacket:
                    case vmfRegistrationResult:
                        FState = sLength;
                        break;
                    default:
                        FState = sStopped;
                        FStopResult = tfrUnsupported;
                        return tfrUnsupported;
                }
                break;
            case sCommand:
                if (!FInt.Take(p, end, bytes)) return tfrNeedMore;
                FCommand = static_cast<int32_t>(GetBE32(bytes));
                FState = sCode;
                return tfrControl;
            case sIgnored:
                if (!FInt.Take(p, end, bytes)) return tfrNeedMore;
                FState = sLength;
                break;
            case sLength:
                if (!FInt.Take(p, end, bytes)) return tfrNeedMore;
                FLength = static_cast<int32_t>(GetBE32(bytes));
                // The length arrives as a signed value. A negative length or one above FMaxLength
                // stops the reader before any storage is set up for it.
                if (FLength < 0 || static_cast<uint32_t>(FLength) > FMaxLength) {
                    FState = sStopped;
                    FStopResult = tfrInvalidLength;
                    return tfrInvalidLength;
                }
                FPayload.Start(static_cast<size_t>(FLength));
                FState = sPayload;
                break;
            case sPayload:
                if (!FPayload.Take(p, end)) return tfrNeedMore;
                FState = sCode;
                FHanded = true;
                // The registration-result question shares the message layout; its payload is the
                // dispatch ID asked about.
                return FCode == vmfRegistrationResult ? tfrResultRequest : tfrMessage;
            case sStopped:
                return FStopResult;
        }
    }
}

void TVtTcpFrameReader::Reset() {
    FState = sCode;
    FStopResult = tfrUnsupported;
    FCode = FCommand = FLength = 0;
    FHanded = false;
    FInt.Reset();
    FPayload.Start(0);
    FPayload.Release();
}

// ---------------------------------------------------------------------------

std::optional<std::string_view> ParseUdpDatagram(std::string_view datagram) {
    // Trimming and the markers work on the bytes: a bad UTF-8 sequence decodes
    // to U+FFFD, which is neither a blank nor part of a marker, so the result
    // is the same as on the decoded text.
    constexpr std::string_view kOpen = "<MSG>";
    constexpr std::string_view kSeparator = "<DTL>";
    const std::string_view text = TrimBlanks(datagram);
    if (!text.starts_with(kOpen)) return std::nullopt;
    const size_t dtl = text.find(kSeparator, kOpen.size());
    if (dtl == std::string_view::npos) return std::nullopt;

    const std::string_view header = text.substr(kOpen.size(), dtl - kOpen.size());
    const size_t amp = header.find('&');
    if (amp == std::string_view::npos) return std::nullopt;  // code 0
    // The datagram is dropped when the code is not vmfUTF8Packet or the length is not above 0. The
    // length is never compared with the size of the base64 text.
    if (Int32TextOr(header.substr(0, amp), 0) != vmfUTF8Packet) return std::nullopt;
    if (Int32TextOr(header.substr(amp + 1), 0) <= 0) return std::nullopt;
    // The view runs from the separator to the end of the trimmed text, so trailing blanks are
    // already gone.
    return text.substr(dtl + kSeparator.size());
}

std::string EncodeUdpDatagram(const TVantrelMessage& msg) { return UdpDatagramFromPacket(EncodeUtf8Packet(msg)); }

std::string UdpDatagramFromPacket(std::string_view packetText) {
    const std::string base64 = EncodeBase64Packet(packetText);
    // The limit applies to the base64 text, which is 4/3 of the byte count rounded up. Example: a
    // packet of 49,152 one-byte characters gives 65,536 characters, which is over
    // VtMaxUdpBase64Size.
    if (base64.size() > VtMaxUdpBase64Size)
        throw EVtClientError("The message is too large for a UDP datagram (" + std::to_string(base64.size()) +
                             " base64 characters, at most " + std::to_string(VtMaxUdpBase64Size) + ")");
    return UdpDatagramFromBase64(base64);
}

std::string UdpDatagramFromBase64(std::string_view base64) {
    // The length written is the base64 text's character count, which ParseUdpDatagram requires to
    // be above 0.
    std::string out = "<MSG>" + std::to_string(vmfUTF8Packet) + "&" + std::to_string(base64.size()) + "<DTL>";
    out += base64;
    return out;
}

// ---------------------------------------------------------------------------
// Registration-result answers

namespace {
void AppendWord(std::string& out, bool bigEndian, uint32_t v) {
    if (bigEndian)
        AppendBE32(out, v);
    else
        AppendLE32(out, v);
}
}  // namespace

void AppendRegistrationReply(std::string& out, bool bigEndian, int32_t state, std::string_view text) {
    // When the limit falls inside a multi-byte character, the cut steps back to that character's
    // first byte. The text stays valid UTF-8 and at most VtMaxRegistrationReplyText bytes long.
    if (text.size() > VtMaxRegistrationReplyText) {
        size_t n = VtMaxRegistrationReplyText;
        // Back to the start of the character the cut would split.
        while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
        text = text.substr(0, n);
    }
    AppendWord(out, bigEndian, static_cast<uint32_t>(vmfRegistrationResult));
    AppendWord(out, bigEndian, static_cast<uint32_t>(state));
    // The length word is the size of the cut text, so it never exceeds the bound that
    // ParseRegistrationReplyHeader enforces.
    AppendWord(out, bigEndian, static_cast<uint32_t>(text.size()));
    out.append(text);
}

void CheckRegistrationReplyCode(std::span<const uint8_t, 4> firstWord, bool bigEndian, std::string_view peer) {
    const uint32_t code = bigEndian ? GetBE32(firstWord.data()) : GetLE32(firstWord.data());
    if (code != static_cast<uint32_t>(vmfRegistrationResult))
        throw EVtClientError(VtFormat("The dispatcher at %s does not report registration results (it answered %u)",
                                      std::string(peer), static_cast<unsigned>(code)));
}

TVtRegistrationReplyHeader ParseRegistrationReplyHeader(std::span<const uint8_t, VtRegistrationReplyHeaderSize> header,
                                                        bool bigEndian, std::string_view peer) {
    CheckRegistrationReplyCode(header.first<4>(), bigEndian, peer);
    const auto word = [&](size_t i) { return bigEndian ? GetBE32(header.data() + i) : GetLE32(header.data() + i); };
    TVtRegistrationReplyHeader h;
    h.State = static_cast<int32_t>(word(4));
    h.Length = word(8);
    // Both state and length are checked before the header is returned, so a caller can set aside
    // Length bytes for the text without testing again.
    if (h.State < 0 || h.State >= VtRegistrationStateCount)
        throw EVtClientError(VtFormat("The dispatcher at %s answered with the unknown registration state %d",
                                      std::string(peer), static_cast<int>(h.State)));
    if (h.Length > VtMaxRegistrationReplyText)
        throw EVtClientError(VtFormat("The dispatcher at %s announced a registration answer of %u bytes (at most %u)",
                                      std::string(peer), static_cast<unsigned>(h.Length),
                                      static_cast<unsigned>(VtMaxRegistrationReplyText)));
    return h;
}

// ---------------------------------------------------------------------------
// Writers

void AppendLocalPacketHeader(std::string& out, int32_t code, uint32_t length) {
    AppendLE32(out, static_cast<uint32_t>(code));
    AppendLE32(out, length);
}

void AppendTcpFrameHeader(std::string& out, int32_t code, uint32_t length) {
    AppendBE32(out, static_cast<uint32_t>(code));
    // The writer adds the extra zero word for the same three codes that TVtTcpFrameReader sends to
    // sIgnored, so the writer and the reader agree on the layout.
    if (code == vmfBinaryRecordA || code == vmfBinaryRecordB || code == vmfVer4_UTF8Xml) AppendBE32(out, 0);
    AppendBE32(out, length);
}

}  // namespace vt
