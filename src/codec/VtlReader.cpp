/*
 * Holds the fed bytes in one string and hands out records from a read position that moves past
 * each record taken, with the file offset moving in step. Feed compacts that string before
 * appending. Next checks the code and the declared length before copying a payload. A bad record
 * puts the reader into a corrupt state in which Feed and Next do nothing until Reset.
 */
#include "codec/VtlReader.h"

#include <string>
#include <utility>

namespace vt {

void TVtlReader::Feed(std::string_view bytes) {
    // After corruption the buffer is already emptied, so new bytes are not kept either.
    if (FCorrupt) return;
    // Drop what was taken before the buffer grows again.
    if (FPos > 0 && (FPos == FBuffer.size() || FPos >= 64 * 1024)) {
        FBuffer.erase(0, FPos);
        FPos = 0;
    }
    FBuffer.append(bytes);
}

TVtlStatus TVtlReader::Corrupt(std::string text) {
    FCorrupt = true;
    // FOffset still names the start of the bad record, because Next advances it only after a
    // record is taken.
    FErrorOffset = FOffset;
    FError = std::move(text);
    FBuffer.clear();
    FBuffer.shrink_to_fit();
    FPos = 0;
    return TVtlStatus::Corrupt;
}

TVtlStatus TVtlReader::Next(TVtlRecord& record) {
    if (FCorrupt) return TVtlStatus::Corrupt;
    const size_t avail = FBuffer.size() - FPos;
    if (avail < 4) return TVtlStatus::NeedMore;
    const char* p = FBuffer.data() + FPos;
    const uint32_t code = GetVtlRecordCode(p);
    // The code is checked once 4 bytes are there, so an unknown code is reported without waiting
    // for the rest of the header.
    if (!IsVtlRecordCode(code)) return Corrupt(VtlUnknownCodeText(code));
    if (avail < VtlRecordHeaderSize) return TVtlStatus::NeedMore;
    const uint32_t length = GetVtlRecordHeader(p).Length;
    // The length is refused before waiting for the payload, so a bad length is reported at once
    // instead of leaving the reader in NeedMore.
    if (length > VtlMaxRecordSize)
        return Corrupt("record length " + std::to_string(length) + " is above the limit of " +
                       std::to_string(VtlMaxRecordSize) + " bytes");
    if (avail - VtlRecordHeaderSize < length) return TVtlStatus::NeedMore;
    record.Offset = FOffset;
    record.Code = code;
    record.Payload.assign(p + VtlRecordHeaderSize, length);
    FPos += VtlRecordHeaderSize + length;
    FOffset += VtlRecordHeaderSize + length;
    return TVtlStatus::Record;
}

std::string TVtlReader::TruncationText() const {
    const size_t left = Pending();
    if (FCorrupt || left == 0) return {};
    if (left < VtlRecordHeaderSize)
        return "truncated record: the file ends " + std::to_string(left) + " bytes into the 8-byte record header";
    // The whole header is present here; for example, 20 bytes left with a declared length of 100
    // give "declares 100 payload bytes, but the file holds only 12".
    const uint32_t length = GetVtlRecordHeader(FBuffer.data() + FPos).Length;
    return "truncated record: it declares " + std::to_string(length) + " payload bytes, but the file holds only " +
           std::to_string(left - VtlRecordHeaderSize);
}

void TVtlReader::Reset(uint64_t offset) {
    FBuffer.clear();
    FPos = 0;
    FOffset = offset;
    FCorrupt = false;
    FErrorOffset = 0;
    FError.clear();
}

}  // namespace vt
