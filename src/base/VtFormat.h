#pragma once
// printf-style formatting for the catalogue texts of the dispatcher log and
// for error texts.

#include <cstdio>
#include <string>
#include <type_traits>

namespace vt {

namespace detail {
inline const char* FmtArg(const std::string& s) { return s.c_str(); }
inline const char* FmtArg(const char* s) { return s; }
template <class T>
    requires std::is_arithmetic_v<T>
T FmtArg(T v) {
    return v;
}
}  // namespace detail

// printf-style formatting of a catalogue text; std::string arguments are
// passed for %s.
template <class... A>
std::string VtFormat(const char* fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return fmt;
    } else {
        char small[256];
        const int n = std::snprintf(small, sizeof small, fmt, detail::FmtArg(args)...);
        if (n < 0) return fmt;
        if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
        std::string out(static_cast<size_t>(n), '\0');
        std::snprintf(out.data(), out.size() + 1, fmt, detail::FmtArg(args)...);
        return out;
    }
}

}  // namespace vt
