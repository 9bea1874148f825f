#pragma once
// Incremental reader of ".vtl" log files (the record layout: VtlRecord.h).
// Bytes are fed in as they are read from the file (in any pieces), and
// complete records come out one by one, each with its file offset. The
// reader never allocates from a length it has not checked: a length above
// VtlMaxRecordSize is corrupt.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/VtlRecord.h"

namespace vt {

enum class TVtlStatus {
    Record,    // a record was taken
    NeedMore,  // the bytes fed so far end inside a record (or exactly after one)
    Corrupt,   // the record at ErrorOffset() cannot be read; nothing more will be
};

class TVtlReader {
public:
    // `startOffset`: the file offset of the first byte that will be fed.
    explicit TVtlReader(uint64_t startOffset = 0) : FOffset(startOffset) {}

    // Appends bytes that follow the ones fed before.
    void Feed(std::string_view bytes);
    // Takes the next complete record.
    TVtlStatus Next(TVtlRecord& record);

    // Offset of the next record (the first byte not yet taken).
    uint64_t Offset() const { return FOffset; }
    // Bytes fed but not yet taken as a record.
    size_t Pending() const { return FBuffer.size() - FPos; }
    // True when the bytes fed end exactly after a record.
    bool AtRecordBoundary() const { return Pending() == 0; }

    // After Corrupt: where and why.
    uint64_t ErrorOffset() const { return FErrorOffset; }
    const std::string& ErrorText() const { return FError; }

    // What is wrong with the bytes left over when the file ends here: "" when
    // none are left, else a text for a truncated record.
    std::string TruncationText() const;

    // Starts again at `offset` with nothing pending (the file was replaced).
    void Reset(uint64_t offset = 0);

private:
    TVtlStatus Corrupt(std::string text);

    std::string FBuffer;
    size_t FPos = 0;
    uint64_t FOffset;
    bool FCorrupt = false;
    uint64_t FErrorOffset = 0;
    std::string FError;
};

}  // namespace vt
