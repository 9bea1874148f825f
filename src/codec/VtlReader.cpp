#include "codec/VtlReader.h"

#include <cstdio>

#include "base/VtText.h"
#include "codec/VantrelMessageUtils.h"

namespace vt {
namespace {

uint32_t LE32(const char* p) {
    return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

void TVtlReader::Feed(std::string_view bytes) {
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
    const uint32_t code = LE32(p);
    if (code != static_cast<uint32_t>(vmfUTF8Packet) && code != static_cast<uint32_t>(vmfCompressedPacket))
        return Corrupt("unknown record code " + Hex(code));
    if (avail < VtlRecordHeaderSize) return TVtlStatus::NeedMore;
    const uint32_t length = LE32(p + 4);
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
    const uint32_t length = LE32(FBuffer.data() + FPos + 4);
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

TVantrelMessage DecodeVtlRecord(const TVtlRecord& record) {
    TVantrelMessage msg;
    const auto* data = reinterpret_cast<const uint8_t*>(record.Payload.data());
    if (record.Code == static_cast<uint32_t>(vmfCompressedPacket)) {
        // Inflating is bounded by VtMaxInflatedSize; the text is made valid
        // UTF-8 when it is read into the message.
        msg.SetAsTransportPacket(DecompressPacketBytes(data, record.Payload.size()));
    } else if (record.Code == static_cast<uint32_t>(vmfUTF8Packet)) {
        msg.SetAsTransportPacket(record.Payload);
    } else {
        throw EVtDecodeError("unknown record code " + Hex(record.Code));
    }
    return msg;
}

}  // namespace vt
