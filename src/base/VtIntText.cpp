/*
 * Converts integer text into 32-bit values. ScanInt does the shared reading of blanks, sign, hex
 * prefix and digits into an unsigned magnitude. ParseInt32Text and ParseUInt32Text then each apply
 * their own range rules, and the signed parser treats hexadecimal as a bit pattern. Int32TextOr
 * wraps the signed parser and falls back to a default.
 */
#include "base/VtIntText.h"

namespace vt {
namespace {

// A default-built TRawInt means NotANumber, so `return TRawInt{}` reports a conversion error from
// anywhere in the scan.
struct TRawInt {
    TIntTextResult Result = TIntTextResult::NotANumber;
    bool Negative = false;
    bool Hex = false;
    uint64_t Magnitude = 0;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads sign, prefix and digits; the magnitude saturates past 2^32 so that
// callers can tell a range error from a conversion error.
TRawInt ScanInt(std::string_view s) {
    TRawInt r;
    // Most numbers a packet carries are a few plain decimal digits.
    if (!s.empty() && s.size() <= 9) {
        // Nine digits stay below 10^9, so v cannot overflow uint32_t. Any sign, blank or prefix
        // leaves the loop early and falls through to the full scan.
        uint32_t v = 0;
        size_t k = 0;
        for (; k < s.size(); ++k) {
            // The unsigned subtraction wraps bytes below '0' to huge values, so the single `d > 9`
            // test rejects both sides.
            const unsigned d = static_cast<unsigned char>(s[k]) - unsigned{'0'};
            if (d > 9) break;
            v = v * 10 + d;
        }
        if (k == s.size()) {
            r.Result = TIntTextResult::Ok;
            r.Magnitude = v;
            return r;
        }
    }
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        r.Negative = s[i] == '-';
        ++i;
    }
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        r.Hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        r.Hex = true;
        i += 2;
    }
    // Empty text, a lone sign or a bare prefix such as "$" or "-0x" has no digits and stays
    // NotANumber.
    if (i == s.size()) return r;  // no digits
    // Once the magnitude reaches 2^40 it stops growing. Long digit strings then cannot overflow
    // uint64_t, yet still exceed 0xFFFFFFFF and report OutOfRange.
    constexpr uint64_t kSaturate = uint64_t{1} << 40;
    const unsigned base = r.Hex ? 16 : 10;
    for (; i < s.size(); ++i) {
        const int d = r.Hex ? HexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        // A bad character fails the whole text even after saturation, so "99999999999z" is
        // NotANumber, not OutOfRange.
        if (d < 0) return TRawInt{};  // NotANumber
        if (r.Magnitude < kSaturate) r.Magnitude = r.Magnitude * base + static_cast<unsigned>(d);
    }
    r.Result = TIntTextResult::Ok;
    return r;
}

}  // namespace

TIntTextResult ParseInt32Text(std::string_view text, int32_t& out) {
    const TRawInt r = ScanInt(text);
    if (r.Result != TIntTextResult::Ok) return r.Result;
    int64_t v;
    if (r.Hex) {
        if (r.Magnitude > 0xFFFFFFFFull) return TIntTextResult::OutOfRange;
        // The magnitude is read as a 32-bit pattern: "$FFFFFFFF" gives -1, and "-$FFFFFFFF" gives
        // 1. "-$80000000" gives INT32_MIN, and negating it yields 2147483648, which the next check
        // refuses.
        v = static_cast<int32_t>(static_cast<uint32_t>(r.Magnitude));
        if (r.Negative) v = -v;
        if (v > INT32_MAX) return TIntTextResult::OutOfRange;  // -$80000000
    } else {
        // In decimal, "-2147483648" is accepted, while "2147483648" is OutOfRange.
        v = r.Negative ? -static_cast<int64_t>(r.Magnitude) : static_cast<int64_t>(r.Magnitude);
        if (v < INT32_MIN || v > INT32_MAX) return TIntTextResult::OutOfRange;
    }
    out = static_cast<int32_t>(v);
    return TIntTextResult::Ok;
}

TIntTextResult ParseUInt32Text(std::string_view text, uint32_t& out) {
    const TRawInt r = ScanInt(text);
    if (r.Result != TIntTextResult::Ok) return r.Result;
    if (r.Magnitude > 0xFFFFFFFFull) return TIntTextResult::OutOfRange;
    // "-0" is accepted as 0, while "-1" is OutOfRange.
    if (r.Negative && r.Magnitude != 0) return TIntTextResult::OutOfRange;
    out = static_cast<uint32_t>(r.Magnitude);
    return TIntTextResult::Ok;
}

int32_t Int32TextOr(std::string_view text, int32_t def) {
    int32_t v = 0;
    return ParseInt32Text(text, v) == TIntTextResult::Ok ? v : def;
}

}  // namespace vt
