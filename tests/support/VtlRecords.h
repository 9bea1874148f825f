#pragma once
// Reads the records of a ".vtl" file for tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/VtlReader.h"
#include "support/TempFolders.h"

namespace vt::test {

using TVtlRecord = vt::TVtlRecord;

inline uint32_t LittleEndian32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The whole records of the file (none when it does not exist), read with the
// client library's reader; `complete` tells whether the file ended exactly
// after the last one.
inline std::vector<TVtlRecord> ReadVtlRecords(const std::filesystem::path& file, bool* complete = nullptr) {
    std::vector<TVtlRecord> out;
    if (!std::filesystem::exists(file)) {
        if (complete) *complete = true;
        return out;
    }
    TVtlReader reader;
    reader.Feed(TTempFolders::ReadFile(file));
    TVtlRecord rec;
    while (reader.Next(rec) == TVtlStatus::Record) out.push_back(std::move(rec));
    if (complete) *complete = reader.AtRecordBoundary();
    return out;
}

}  // namespace vt::test
