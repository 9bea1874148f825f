#include "codec/VtFraming.h"

#include <algorithm>

#include "base/VtByteOrder.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "codec/VantrelMessageUtils.h"

namespace vt {

namespace detail {

namespace {
// A copy buffer larger than this is given back once its frame is handed out,
// so that one large frame does not pin its memory for the connection's life.
constexpr size_t kKeptCopyCapacity = 1024 * 1024;
}  // namespace

void TVtPayloadCollector::Start(size_t length) {
    FLength = length;
    FCopy.clear();
    FView = {};
}

bool TVtPayloadCollector::Take(const uint8_t*& p, const uint8_t* end) {
    const auto available = static_cast<size_t>(end - p);
    if (FCopy.empty() && available >= FLength) {
        FView = std::span<const uint8_t>(p, FLength);
        p += FLength;
        return true;
    }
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

namespace {

uint32_t LittleEndian32(const uint8_t (&b)[4]) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

int32_t BigEndian32(const uint8_t (&b)[4]) {
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                                static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]));
}

}  // namespace

// ---------------------------------------------------------------------------

TVtLocalPacketResult TVtLocalPacketReader::Parse(const uint8_t*& p, const uint8_t* end) {
    if (FHanded) {
        FPayload.Release();
        FHanded = false;
    }
    uint8_t bytes[4];
    for (;;) {
        switch (FState) {
            case sDwData:
                if (!FInt.Take(p, end, bytes)) return lprNeedMore;
                FDwData = LittleEndian32(bytes);
                FState = sCbData;
                break;
            case sCbData:
                if (!FInt.Take(p, end, bytes)) return lprNeedMore;
                FCbData = LittleEndian32(bytes);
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
                FHanded = true;
                return lprPacket;
            case sStopped:
                return lprTooLarge;
        }
    }
}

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
    return (code >= vmfBinaryRecordA && code <= vmfCompressedPacket) || code == vmfControl;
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
                FCode = BigEndian32(bytes);
                FCommand = 0;
                FLength = 0;
                switch (FCode) {
                    case vmfControl:
                        FState = sCommand;
                        break;
                    case vmfVer4_UnicodeXml:
                        return tfrUnicodeXml;
                    case vmfBinaryRecordA:
                    case vmfBinaryRecordB:
                    case vmfVer4_UTF8Xml:
                        FState = sIgnored;
                        break;
                    case vmfUTF8Packet:
                    case vmfCompressedPacket:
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
                FCommand = BigEndian32(bytes);
                FState = sCode;
                return tfrControl;
            case sIgnored:
                if (!FInt.Take(p, end, bytes)) return tfrNeedMore;
                FState = sLength;
                break;
            case sLength:
                if (!FInt.Take(p, end, bytes)) return tfrNeedMore;
                FLength = BigEndian32(bytes);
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
                return tfrMessage;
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
    if (Int32TextOr(header.substr(0, amp), 0) != vmfUTF8Packet) return std::nullopt;
    if (Int32TextOr(header.substr(amp + 1), 0) <= 0) return std::nullopt;
    return text.substr(dtl + kSeparator.size());
}

// ---------------------------------------------------------------------------
// Writers

void AppendLocalPacketHeader(std::string& out, int32_t code, uint32_t length) {
    AppendLE32(out, static_cast<uint32_t>(code));
    AppendLE32(out, length);
}

void AppendTcpFrameHeader(std::string& out, int32_t code, uint32_t length) {
    AppendBE32(out, static_cast<uint32_t>(code));
    if (code == vmfBinaryRecordA || code == vmfBinaryRecordB || code == vmfVer4_UTF8Xml) AppendBE32(out, 0);
    AppendBE32(out, length);
}

}  // namespace vt
