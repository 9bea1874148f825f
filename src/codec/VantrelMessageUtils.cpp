#include "codec/VantrelMessageUtils.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "core/VtLogTexts.h"
#include "base/VtText.h"

namespace vt {
namespace {

// ---------------------------------------------------------------------------
// Binary message record

// Offsets and sizes of the fixed part. Integers are little-endian whatever the
// machine.
constexpr size_t kOffMsgType = 0;
constexpr size_t kOffTime = 4;
constexpr size_t kOffDate = 8;
// 12..15: not read.
constexpr size_t kOffMsgTextLength = 16;
constexpr size_t kOffDetailsLength = 20;
constexpr size_t kOffProcessID = 24;
constexpr size_t kOffThreadName = 28, kLenThreadName = 26;
constexpr size_t kOffDispatchID = 54, kLenDispatchID = 42;
constexpr size_t kOffComputerName = 96, kLenComputerName = 16;
constexpr size_t kOffAppName = 112, kLenAppName = 41;
constexpr size_t kOffCategory = 153, kLenCategory = 41;
constexpr size_t kOffCategoryColor = 194;
constexpr size_t kOffCategoryFontColor = 198;
constexpr size_t kOffTypeName = 202, kLenTypeName = 41;
static_assert(kOffTypeName + kLenTypeName == VtBinaryRecordFixedSize);

uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int32_t ReadI32(const uint8_t* p) { return static_cast<int32_t>(ReadU32(p)); }

// The bytes up to the first NUL, or all `size` of them when there is none,
// as UTF-8 text with every bad sequence replaced by U+FFFD.
std::string TextUpToNul(const uint8_t* p, size_t size) {
    if (const void* nul = std::memchr(p, 0, size)) size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
    std::string s(reinterpret_cast<const char*>(p), size);
    SanitizeUtf8InPlace(s);
    return s;
}

// ---------------------------------------------------------------------------
// Inflating

struct TInflateStream {
    z_stream Zs{};
    bool Initialized = false;
    ~TInflateStream() {
        if (Initialized) inflateEnd(&Zs);
    }
};

// One inflate state per thread, reset for every packet: setting up a fresh
// one allocates some 40 KiB (state and window) each time, which costs more
// than inflating a typical packet. A reset also undoes whatever a failed
// packet left behind.
z_stream& ThreadInflateStream() {
    thread_local TInflateStream stream;
    if (!stream.Initialized) {
        // Window bits 15 accept every zlib stream, whatever window its header names.
        if (const int rc = inflateInit(&stream.Zs); rc != Z_OK)
            throw EVtDecodeError(VtFormat(texts::CompressedPacketFailed, rc));
        stream.Initialized = true;
    } else if (const int rc = inflateReset(&stream.Zs); rc != Z_OK) {
        throw EVtDecodeError(VtFormat(texts::CompressedPacketFailed, rc));
    }
    // A reset keeps the buffer pointers: input a failed packet left unread
    // must not be taken for the next packet's.
    stream.Zs.next_in = nullptr;
    stream.Zs.avail_in = 0;
    stream.Zs.next_out = nullptr;
    stream.Zs.avail_out = 0;
    return stream.Zs;
}

// First size of the output buffer: a power of two, so that doubling it lands
// exactly on VtMaxInflatedSize (also a power of two) and no buffer is ever
// allocated above that bound.
size_t InitialInflateCapacity(size_t compressedLength) {
    static_assert((VtMaxInflatedSize & (VtMaxInflatedSize - 1)) == 0);
    size_t cap = 1024;
    // Text packets typically shrink to a third or less.
    const size_t guess = compressedLength < VtMaxInflatedSize / 4 ? compressedLength * 4 : VtMaxInflatedSize;
    while (cap < guess) cap *= 2;
    return cap;
}

[[noreturn]] void ThrowCorrupt(const z_stream& zs, int rc) {
    if (rc == Z_NEED_DICT) throw EVtDecodeError(VtFormat(texts::CompressedPacketCorrupt, "preset dictionary required"));
    if (rc == Z_DATA_ERROR)
        throw EVtDecodeError(VtFormat(texts::CompressedPacketCorrupt, zs.msg != nullptr ? zs.msg : "invalid data"));
    throw EVtDecodeError(VtFormat(texts::CompressedPacketFailed, rc));
}

// ---------------------------------------------------------------------------
// Base64

constexpr uint8_t kNotBase64 = 0xFF;
constexpr uint8_t kPad = 0xFE;

constexpr std::array<uint8_t, 256> kBase64Values = [] {
    std::array<uint8_t, 256> t{};
    t.fill(kNotBase64);
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    t['='] = kPad;
    return t;
}();

// Each byte stands for the character of the same code, U+0000 to U+00FF.
void AppendLatin1(std::string& out, uint8_t b) {
    if (b < 0x80) {
        out.push_back(static_cast<char>(b));
    } else {
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

}  // namespace

void MessageFromBinaryRecord(TVantrelMessage& msg, const uint8_t* data, size_t length) {
    // Everything is checked before the message is touched: a record that is
    // refused leaves it as it was, and nothing beyond `length` is read.
    if (length < VtBinaryRecordFixedSize)
        throw EVtDecodeError(VtFormat(texts::BinaryRecordTooShort, length,
                                      static_cast<unsigned long long>(VtBinaryRecordFixedSize)));
    const int32_t msgTextLength = ReadI32(data + kOffMsgTextLength);
    const int32_t detailsLength = ReadI32(data + kOffDetailsLength);
    if (msgTextLength < 0 || detailsLength < 0)
        throw EVtDecodeError(VtFormat(texts::BinaryRecordNegativeLength, msgTextLength, detailsLength));
    const unsigned long long needed = static_cast<unsigned long long>(VtBinaryRecordFixedSize) +
                                      static_cast<unsigned long long>(msgTextLength) +
                                      static_cast<unsigned long long>(detailsLength);
    if (length < needed) throw EVtDecodeError(VtFormat(texts::BinaryRecordTooShort, length, needed));

    const uint8_t* const msgText = data + VtBinaryRecordFixedSize;
    const uint8_t* const details = msgText + msgTextLength;

    // The record carries no MsgContent: it keeps its default, as every field
    // the record does not set.
    msg.Clear();
    msg.SetMsgText(TextUpToNul(msgText, static_cast<size_t>(msgTextLength)));
    msg.SetDetails(TextUpToNul(details, static_cast<size_t>(detailsLength)));
    // Through the setter, so that a content code sent as type lands in MsgContent.
    msg.SetMsgType(ReadI32(data + kOffMsgType));
    msg.SetDispatchID(TextUpToNul(data + kOffDispatchID, kLenDispatchID));
    msg.SetTimeStamp(TTimeStamp{ReadI32(data + kOffTime), ReadI32(data + kOffDate)});
    msg.SetProcessID(ReadU32(data + kOffProcessID));
    msg.SetThreadName(TextUpToNul(data + kOffThreadName, kLenThreadName));
    msg.SetComputerName(TextUpToNul(data + kOffComputerName, kLenComputerName));
    msg.SetAppName(TextUpToNul(data + kOffAppName, kLenAppName));
    msg.SetTypeName(TextUpToNul(data + kOffTypeName, kLenTypeName));
    msg.SetCategory(TextUpToNul(data + kOffCategory, kLenCategory));
    msg.SetCategoryColor(ReadI32(data + kOffCategoryColor));
    msg.SetCategoryFontColor(ReadI32(data + kOffCategoryFontColor));
}

std::string DecompressPacketBytes(const uint8_t* data, size_t length) {
    std::string out;
    if (length == 0) return out;

    z_stream& zs = ThreadInflateStream();

    // zlib counts input in unsigned int: a larger payload is fed in pieces.
    const uint8_t* nextIn = data;
    size_t inLeft = length;
    const auto refill = [&] {
        if (zs.avail_in != 0 || inLeft == 0) return;
        const size_t piece = std::min<size_t>(inLeft, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(nextIn));
        zs.avail_in = static_cast<uInt>(piece);
        nextIn += piece;
        inLeft -= piece;
    };

    // Inflates straight into `out`, doubling it when full. Once it has reached
    // the bound, one more byte of output (into `probe`) proves the packet too
    // large; the stream may still end there without one.
    out.resize(InitialInflateCapacity(length));
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    Bytef probe = 0;
    bool probing = false;
    for (;;) {
        if (zs.avail_out == 0) {
            const size_t used = out.size();
            if (used >= VtMaxInflatedSize) {
                probing = true;
                zs.next_out = &probe;
                zs.avail_out = 1;
            } else {
                out.resize(std::min(used * 2, VtMaxInflatedSize));
                zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
                zs.avail_out = static_cast<uInt>(out.size() - used);
            }
        }
        refill();
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (probing && zs.avail_out == 0)
            throw EVtDecodeError(VtFormat(texts::CompressedPacketTooLarge, VtMaxInflatedSize));
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0)
            throw EVtDecodeError(texts::CompressedPacketTruncated);
        ThrowCorrupt(zs, rc);
    }

    // Bytes after the end of the stream are refused rather than dropped: they
    // mean the payload is not what its sender meant it to be (two packets run
    // together, a framing error), and a packet must never be passed on
    // silently shortened or with something hidden behind it.
    if (const size_t trailing = zs.avail_in + inLeft; trailing != 0)
        throw EVtDecodeError(VtFormat(texts::CompressedPacketTrailingBytes, trailing));

    out.resize(probing ? out.size() : out.size() - zs.avail_out);
    return out;
}

std::string DecompressPacketText(const uint8_t* data, size_t length) {
    std::string text = DecompressPacketBytes(data, length);
    SanitizeUtf8InPlace(text);
    return text;
}

std::string DecodeBase64Packet(std::string_view text) {
    // Strict RFC 4648: groups of four alphabet characters, "=" only as the
    // padding of the last group (one or two of them). Blanks and line breaks
    // are refused too; the UDP frame has been trimmed before. Padding bits
    // that are not zero are ignored, as the RFC allows.
    const size_t n = text.size();
    if (n % 4 != 0) throw EVtDecodeError(VtFormat(texts::Base64PacketBadLength, n));
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        uint8_t v[4];
        for (size_t k = 0; k < 4; ++k) {
            v[k] = kBase64Values[p[i + k]];
            if (v[k] == kNotBase64)
                throw EVtDecodeError(VtFormat(texts::Base64PacketBadCharacter, static_cast<unsigned>(p[i + k]), i + k));
        }
        const bool last = i + 4 == n;
        // "=" may stand only at offsets 2 and 3 of the last group, and a "="
        // at offset 2 needs one at offset 3.
        for (size_t k = 0; k < 4; ++k) {
            if (v[k] != kPad) continue;
            const bool allowed = last && (k == 3 || (k == 2 && v[3] == kPad));
            if (!allowed) throw EVtDecodeError(VtFormat(texts::Base64PacketBadPadding, i + k));
        }
        const uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                              (static_cast<uint32_t>(v[2] == kPad ? 0 : v[2]) << 6) |
                              static_cast<uint32_t>(v[3] == kPad ? 0 : v[3]);
        AppendLatin1(out, static_cast<uint8_t>(bits >> 16));
        if (v[2] != kPad) AppendLatin1(out, static_cast<uint8_t>(bits >> 8));
        if (v[3] != kPad) AppendLatin1(out, static_cast<uint8_t>(bits));
    }
    return out;
}

std::string EncodeBase64Packet(std::string_view text) {
    // One byte per UTF-16 code unit; units above 255 cannot be carried.
    std::string bytes;
    bytes.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = DecodeUtf8(text, i);
        if (cp <= 0xFF) {
            bytes.push_back(static_cast<char>(cp));
        } else {
            bytes.append(cp >= 0x10000 ? "??" : "?");
        }
    }
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t k = 0;
    const auto b = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[j])); };
    for (; k + 3 <= bytes.size(); k += 3) {
        const uint32_t v = (b(k) << 16) | (b(k + 1) << 8) | b(k + 2);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (const size_t rest = bytes.size() - k; rest > 0) {
        const uint32_t v = (b(k) << 16) | (rest == 2 ? b(k + 1) << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string CompressPacketBytes(std::string_view bytes) {
    // A deflate stream takes about 256 KiB of state. Set up and freed per
    // packet, that memory goes back to the system and is faulted in again
    // every time, which costs far more than compressing a short packet. Each
    // thread keeps one stream and resets it: the output is the same.
    struct TDeflater {
        z_stream Stream{};
        int Init = deflateInit(&Stream, Z_DEFAULT_COMPRESSION);
        ~TDeflater() {
            if (Init == Z_OK) deflateEnd(&Stream);
        }
    };
    thread_local TDeflater d;
    if (d.Init != Z_OK) throw EVtDispatcherException("Compression failed (zlib error " + std::to_string(d.Init) + ")");
    if (bytes.size() > 0xFFFFFFFFu) throw EVtDispatcherException("Compression failed (packet too large)");
    z_stream& z = d.Stream;
    int rc = deflateReset(&z);
    std::string out;
    if (rc == Z_OK) {
        out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, Z_FINISH);
    }
    if (rc != Z_STREAM_END) throw EVtDispatcherException("Compression failed (zlib error " + std::to_string(rc) + ")");
    out.resize(z.total_out);
    return out;
}

}  // namespace vt
