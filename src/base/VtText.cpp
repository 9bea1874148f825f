/*
 * Implements UTF-8 decoding and encoding, validation and repair, UTF-16 length, prefix and
 * conversion, and case-insensitive comparison and folding. DecodeUtf8 is the core that every walk
 * goes through, so a bad byte sequence becomes one U+FFFD the same way everywhere. CompareTextCI
 * and FoldTextCI both fold through FoldCase, which keeps them in agreement.
 */
#include "base/VtText.h"

#include <algorithm>

namespace vt {

// Reads s[pos] unchecked, so the caller must ensure pos < s.size().
char32_t DecodeUtf8(std::string_view s, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t need;
    char32_t cp;
    // Narrowing the second byte refuses overlong forms (E0 needs A0 or more, F0 needs 90 or more),
    // surrogates (ED) and values above U+10FFFF (F4 up to 8F).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Covers continuation bytes without a lead, C0, C1 and F5 to FF: each is one bad byte and
        // yields one U+FFFD.
        ++pos;
        return kReplacementChar;
    }
    size_t i = pos + 1;
    for (size_t k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            // A sequence cut off by the end of the text consumes the rest of the text as a single
            // U+FFFD.
            pos = i;
            return kReplacementChar;
        }
        const unsigned char b = byte(i);
        const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (b < l || b > h) {
            // Example: for E2 28, E2 needs two more bytes, 28 fails, pos stops at 28, and the next
            // call decodes it as '('.
            pos = i;  // the maximal subpart ends before the offending byte
            return kReplacementChar;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Surrogate code points have no UTF-8 form, so they are written as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Values above U+10FFFF are also written as U+FFFD.
        AppendUtf8(out, kReplacementChar);
    }
}

bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t start = i;
        const char32_t cp = DecodeUtf8(s, i);
        if (cp == kReplacementChar) {
            // A genuine U+FFFD is three bytes EF BF BD; anything else is an error.
            if (i - start != 3 || s.substr(start, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

std::string SanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        AppendUtf8(out, DecodeUtf8(s, i));
    }
    return out;
}

void SanitizeUtf8InPlace(std::string& s) {
    // Valid text is checked without copying and is rebuilt only when a bad sequence is present.
    if (!IsValidUtf8(s)) s = SanitizeUtf8(s);
}

size_t Utf16Length(std::string_view s) {
    size_t n = 0, i = 0;
    while (i < s.size()) n += DecodeUtf8(s, i) >= 0x10000 ? 2 : 1;
    return n;
}

std::string Utf16Prefix(std::string_view s, size_t units) {
    size_t n = 0, i = 0;
    std::string out;
    // Good characters keep their original bytes, and each bad sequence is written as U+FFFD.
    // Example: "a" followed by U+1F600 with units = 2 gives "a" and then U+FFFD, because the emoji
    // needs units 2 and 3.
    while (i < s.size() && n < units) {
        const size_t start = i;
        const char32_t cp = DecodeUtf8(s, i);
        if (cp >= 0x10000) {
            if (n + 2 > units) {  // only the high surrogate would fit
                AppendUtf8(out, kReplacementChar);
                return out;
            }
            n += 2;
        } else {
            n += 1;
        }
        if (cp == kReplacementChar) {
            AppendUtf8(out, cp);
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const char32_t cp = DecodeUtf8(s, i);
        if (cp >= 0x10000) {
            // Example: U+1F600 gives v = 0xF600, a high unit of 0xD800 + 0x3D = 0xD83D and a low
            // unit of 0xDC00 + 0x200 = 0xDE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        // A pair is joined only when a high surrogate is directly followed by a low one. Any other
        // surrogate goes through AppendUtf8 on its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
        } else {
            AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD there
        }
    }
    return out;
}

char32_t FoldCase(char32_t cp) {
    // ASCII and Latin-1 capitals lie exactly 32 below their small letters, but U+0178 has its
    // small letter at U+00FF and is mapped on its own.
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
    if (cp == 0x178) return 0xFF;
    return cp;
}

int CompareTextCI(std::string_view a, std::string_view b) {
    // Dispatch IDs are compared for every message, and they mostly match
    // byte for byte: skip the identical bytes first. Folding starts again
    // after the last ASCII byte of that run, which always ends a character.
    const size_t common = std::min(a.size(), b.size());
    size_t k = static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin()).first -
                                   a.begin());
    // Byte-identical texts are equal without any decoding.
    if (k == a.size() && k == b.size()) return 0;
    while (k > 0 && (static_cast<unsigned char>(a[k - 1]) & 0x80) != 0) --k;
    size_t i = k, j = k;
    while (i < a.size() && j < b.size()) {
        const unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        char32_t x, y;
        if (ca < 0x80) {
            x = FoldCase(ca);
            ++i;
        } else {
            x = FoldCase(DecodeUtf8(a, i));
        }
        if (cb < 0x80) {
            y = FoldCase(cb);
            ++j;
        } else {
            y = FoldCase(DecodeUtf8(b, j));
        }
        // Order follows folded code points, not bytes.
        if (x != y) return x < y ? -1 : 1;
    }
    // When one text is a folded prefix of the other, the longer one sorts after it.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string FoldTextCI(std::string_view s) {
    // Names are mostly ASCII: fold in place, and decode only from the first
    // byte that is not.
    std::string out(s);
    size_t i = 0;
    for (; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 0x80) break;
        if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
    }
    // Pure ASCII text is already fully folded and is returned as is.
    if (i == out.size()) return out;
    // The unfolded tail is dropped, then rebuilt from the source starting at the first non-ASCII
    // byte.
    out.resize(i);
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(FoldCase(c)));
            ++i;
        } else {
            AppendUtf8(out, FoldCase(DecodeUtf8(s, i)));
        }
    }
    return out;
}

std::string AsciiUpperCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

std::string_view TrimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return s.substr(b, e - b);
}

}  // namespace vt
