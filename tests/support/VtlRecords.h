#pragma once
// Reads the records of a ".vtl" file for tests: 32-bit little-endian code,
// 32-bit little-endian length, payload.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempFolders.h"

namespace vt::test {

struct TVtlRecord {
    uint32_t Code;
    std::string Payload;
};

inline uint32_t LittleEndian32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The whole records of the file (none when it does not exist); `complete`
// tells whether the file ended exactly after the last one.
inline std::vector<TVtlRecord> ReadVtlRecords(const std::filesystem::path& file, bool* complete = nullptr) {
    std::vector<TVtlRecord> out;
    if (!std::filesystem::exists(file)) {
        if (complete) *complete = true;
        return out;
    }
    const std::string bytes = TTempFolders::ReadFile(file);
    size_t pos = 0;
    while (pos + 8 <= bytes.size()) {
        const uint32_t len = LittleEndian32(bytes, pos + 4);
        if (pos + 8 + len > bytes.size()) break;
        out.push_back({LittleEndian32(bytes, pos), bytes.substr(pos + 8, len)});
        pos += 8 + len;
    }
    if (complete) *complete = pos == bytes.size();
    return out;
}

}  // namespace vt::test
