#pragma once
// Fixed-size integers in a given byte order, whatever the machine's own. The
// wire formats use both: the local socket, the binary record and the ".vtl"
// record are little-endian, TCP frames are big-endian.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt {

inline uint32_t GetLE32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

inline uint32_t GetBE32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           static_cast<uint32_t>(b[3]);
}

inline void PutLE32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}

inline void PutBE32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// Appends the four bytes to `out`.
inline void AppendLE32(std::string& out, uint32_t v) {
    char b[4];
    PutLE32(b, v);
    out.append(b, 4);
}

inline void AppendBE32(std::string& out, uint32_t v) {
    char b[4];
    PutBE32(b, v);
    out.append(b, 4);
}

}  // namespace vt
