/*
 * Frames packets as .vtl records: two little-endian 32-bit words (code, then payload length)
 * followed by the payload. Writers reserve a zeroed header, append the payload, then fill in the
 * header from the size actually appended. If building the payload throws, they cut the reservation
 * off again. DecodeVtlRecord picks plain or inflated reading by the record's code and refuses any
 * other code.
 */
#include "codec/VtlRecord.h"

#include <cstdio>

#include "base/VtByteOrder.h"
#include "base/VtErrors.h"
#include "codec/VantrelMessageUtils.h"

namespace vt {

namespace {

constexpr uint32_t kPlainCode = static_cast<uint32_t>(vmfUTF8Packet);
constexpr uint32_t kCompressedCode = static_cast<uint32_t>(vmfCompressedPacket);

// Fills in the header reserved at `start` once the payload follows it.
size_t FinishRecord(std::string& out, size_t start, uint32_t code) {
    // The length comes from what was actually appended: with start 100 and out.size() 158, the
    // payload is 50 bytes and the record size returned is 58.
    const size_t payload = out.size() - start - VtlRecordHeaderSize;
    PutLE32(&out[start], code);
    PutLE32(&out[start + 4], static_cast<uint32_t>(payload));
    return out.size() - start;
}

}  // namespace

TVtlRecordHeader GetVtlRecordHeader(const char* p) { return {GetLE32(p), GetLE32(p + 4)}; }

uint32_t GetVtlRecordCode(const char* p) { return GetLE32(p); }

bool IsVtlRecordCode(uint32_t code) { return code == kPlainCode || code == kCompressedCode; }

std::string VtlUnknownCodeText(uint32_t code) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "unknown record code 0x%08X", code);
    return buf;
}

size_t VtlWholeRecordsSize(std::string_view bytes) {
    size_t whole = 0;
    // Stops at the first record that does not fit: with 30 bytes holding a record of length 10 and
    // then a header declaring 20, `whole` becomes 18, and 18 + 8 + 20 = 46 exceeds 30, so 18 is
    // returned.
    while (whole + VtlRecordHeaderSize <= bytes.size()) {
        const size_t next = whole + VtlRecordHeaderSize + GetVtlRecordHeader(bytes.data() + whole).Length;
        if (next > bytes.size()) break;
        whole = next;
    }
    return whole;
}

size_t AppendVtlRecord(std::string& out, std::string_view packet, bool compressed) {
    const size_t start = out.size();
    out.append(VtlRecordHeaderSize, '\0');
    try {
        if (compressed)
            out += CompressPacketBytes(packet);
        else
            out += packet;
    } catch (...) {
        // Cutting back to `start` drops the reserved header and any partial payload, so `out` is
        // as before the call when the error is rethrown.
        out.resize(start);
        throw;
    }
    return FinishRecord(out, start, compressed ? kCompressedCode : kPlainCode);
}

size_t TVtlRecordWriter::Append(std::string& out, const TVantrelMessage& msg, bool compressed) {
    if (compressed) {
        // Clearing keeps the scratch buffer's capacity for the next message but drops the previous
        // packet.
        FPacket.clear();
        msg.AppendAsTransportPacket(FPacket);
        return AppendVtlRecord(out, FPacket, true);
    }
    // A plain packet is built straight after the reserved header in `out`, so no copy through
    // FPacket is needed.
    const size_t start = out.size();
    out.append(VtlRecordHeaderSize, '\0');
    try {
        msg.AppendAsTransportPacket(out);
    } catch (...) {
        // Same undo as in AppendVtlRecord: the header and any part of the packet already written
        // are removed.
        out.resize(start);
        throw;
    }
    return FinishRecord(out, start, kPlainCode);
}

TVantrelMessage DecodeVtlRecord(const TVtlRecord& record) {
    TVantrelMessage msg;
    const auto* data = reinterpret_cast<const uint8_t*>(record.Payload.data());
    if (record.Code == kCompressedCode) {
        // Inflating is bounded by VtMaxInflatedSize; the text is made valid
        // UTF-8 when it is read into the message.
        msg.SetAsTransportPacket(DecompressPacketBytes(data, record.Payload.size()));
    } else if (record.Code == kPlainCode) {
        msg.SetAsTransportPacket(record.Payload);
    } else {
        throw EVtDecodeError(VtlUnknownCodeText(record.Code));
    }
    return msg;
}

}  // namespace vt
