#pragma once
// How the links' error texts show a bound: "10 s", "300 ms".

#include <chrono>
#include <string>

namespace vt {

inline std::string BoundText(std::chrono::milliseconds t) {
    const auto ms = t.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace vt
