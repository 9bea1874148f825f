#pragma once
// Builds ".vtl" file content for tests: records of a 32-bit little-endian
// code, a 32-bit little-endian length and the payload.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"
#include "transporters/VtTransporters.h"

namespace vt::test {

inline std::string VtlRecordBytes(uint32_t code, std::string_view payload, uint32_t declaredLength) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((code >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((declaredLength >> (8 * i)) & 0xFF));
    out.append(payload);
    return out;
}

inline std::string VtlRecordBytes(uint32_t code, std::string_view payload) {
    return VtlRecordBytes(code, payload, static_cast<uint32_t>(payload.size()));
}

// A plain record of the message's packet.
inline std::string VtlPlainRecord(const TVantrelMessage& m) { return VtlRecordBytes(0x7F000004, m.AsTransportPacket()); }

// A compressed record of the message's packet.
inline std::string VtlCompressedRecord(const TVantrelMessage& m) {
    return VtlRecordBytes(0x7F000005, TVtTransporter::CompressPacket(m.AsTransportPacket()));
}

}  // namespace vt::test
