#include "codec/VtBase64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/VtText.h"
#include "core/VtLogTexts.h"

namespace vt {
namespace {

// The writer picks characters from this alphabet by index; the reader's
// table below is made from it, so the two cannot disagree.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(kAlphabet) == 64 + 1);

constexpr uint8_t kNotBase64 = 0xFF;
constexpr uint8_t kPad = 0xFE;

constexpr std::array<uint8_t, 256> kBase64Values = [] {
    std::array<uint8_t, 256> t{};
    t.fill(kNotBase64);
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    t['='] = kPad;
    return t;
}();

// The fast path's tables: a character's six bits already in their place for
// each position of a group of four. A character outside the alphabet ("="
// included) sets the top byte in every table, so that one test of the four
// values or-ed together finds it.
constexpr uint32_t kNotInFastPath = 0xFF000000u;
template <unsigned Shift>
constexpr std::array<uint32_t, 256> ShiftedValues() {
    std::array<uint32_t, 256> t{};
    for (size_t c = 0; c < 256; ++c)
        t[c] = kBase64Values[c] < 64 ? static_cast<uint32_t>(kBase64Values[c]) << Shift : kNotInFastPath;
    return t;
}
constexpr std::array<uint32_t, 256> kValues0 = ShiftedValues<18>();
constexpr std::array<uint32_t, 256> kValues1 = ShiftedValues<12>();
constexpr std::array<uint32_t, 256> kValues2 = ShiftedValues<6>();
constexpr std::array<uint32_t, 256> kValues3 = ShiftedValues<0>();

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

std::string DecodeBase64Packet(std::string_view text) {
    // Strict RFC 4648: groups of four alphabet characters, "=" only as the
    // padding of the last group (one or two of them). Blanks and line breaks
    // are refused too; the UDP frame has been trimmed before. Padding bits
    // that are not zero are ignored, as the RFC allows.
    const size_t n = text.size();
    if (n % 4 != 0) throw EVtDecodeError(VtFormat(texts::Base64PacketBadLength, n));
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(n / 4 * 3 + 16);
    // Fast path for the groups before the last one while they decode to
    // ASCII (the common case): no padding can stand there, and each gives
    // three bytes as they are. The first group that does not stops it, and
    // the careful loop below takes over from there.
    size_t i = 0;
    if (n > 4) {
        // Two bytes to spare: two groups are written as eight bytes at once.
        out.resize(n / 4 * 3 + 2);
        char* w = out.data();
        const auto group = [p](size_t at) {
            return kValues0[p[at]] | kValues1[p[at + 1]] | kValues2[p[at + 2]] | kValues3[p[at + 3]];
        };
        for (; i + 8 < n; i += 8) {
            const uint32_t x = group(i), y = group(i + 4);
            if (((x | y) & (kNotInFastPath | 0x808080u)) != 0) break;
            // The six bytes in order from the top of a 64-bit word.
            uint64_t bytes = (uint64_t{x} << 40) | (uint64_t{y} << 16);
            if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
            std::memcpy(w, &bytes, 8);
            w += 6;
        }
        for (; i + 4 < n; i += 4) {
            const uint32_t bits = group(i);
            // Not in the alphabet, or a byte of 0x80 or above.
            if ((bits & (kNotInFastPath | 0x808080u)) != 0) break;
            w[0] = static_cast<char>(bits >> 16);
            w[1] = static_cast<char>(bits >> 8);
            w[2] = static_cast<char>(bits);
            w += 3;
        }
        out.resize(static_cast<size_t>(w - out.data()));
    }
    for (; i < n; i += 4) {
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

}  // namespace vt
