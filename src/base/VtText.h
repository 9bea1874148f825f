#pragma once
// Text helpers. Strings are UTF-8 inside the program; where a result depends
// on UTF-16 code units (lengths, prefixes, the one-byte-per-unit Base64 form)
// these helpers compute it exactly as a UTF-16 program would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at `pos` and advances `pos` past it. A bad sequence
// yields U+FFFD and advances past its maximal invalid subpart, as a standard
// UTF-8 decoder does.
char32_t DecodeUtf8(std::string_view s, size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);

bool IsValidUtf8(std::string_view s);
// Returns the text with each bad sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view s);
// Sanitizes in place; cheap when the text is already valid.
void SanitizeUtf8InPlace(std::string& s);

// UTF-16 code units the text would occupy.
size_t Utf16Length(std::string_view s);
// The first `units` UTF-16 code units of the text. A surrogate pair cut in
// half leaves a lone surrogate, which has no UTF-8 form: it becomes U+FFFD.
std::string Utf16Prefix(std::string_view s, size_t units);

std::u16string Utf8ToUtf16(std::string_view s);
// Lone surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// Letter-case folding used for dispatch IDs, categories and ini names: ASCII
// A-Z and the Latin-1 capitals (U+00C0-U+00DE without U+00D7, plus U+0178) fold
// to their small letters. Other characters compare by code point.
char32_t FoldCase(char32_t cp);
// <0, 0, >0 like strcmp, on folded code points.
int CompareTextCI(std::string_view a, std::string_view b);
inline bool SameTextCI(std::string_view a, std::string_view b) { return CompareTextCI(a, b) == 0; }
// The text with every code point folded as above (a bad sequence becomes
// U+FFFD): two texts are SameTextCI exactly when their folded forms are
// equal, so the folded form can key a hash table.
std::string FoldTextCI(std::string_view s);

// Binary search by CompareTextCI in `items`, sorted by the text that `key`
// returns for an item. True when found, with `pos` its index; otherwise `pos`
// is where the text would be inserted.
template <class Items, class Key>
bool FindSortedCI(const Items& items, std::string_view text, Key key, size_t& pos) {
    size_t lo = 0, hi = items.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int c = CompareTextCI(key(items[mid]), text);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid;
        } else {
            pos = mid;
            return true;
        }
    }
    pos = lo;
    return false;
}

// Ignores the letter case of A to Z only.
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
// Names are mostly written in the case they are looked up in: equal bytes
// answer at once.
inline bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a == b) return true;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}
std::string AsciiUpperCase(std::string_view s);

// Blanks (characters up to U+0020) removed at both ends, as ini lines are read.
std::string_view TrimBlanks(std::string_view s);

}  // namespace vt
