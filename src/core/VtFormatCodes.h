#pragma once
// Constants of the wire that every channel and format shares: the message
// format codes and the dispatcher's default ports.

#include <cstdint>

namespace vt {

// Message format codes (signed 32-bit on every channel).
inline constexpr int32_t vmfBinaryRecordA = 0x7F000000;
inline constexpr int32_t vmfBinaryRecordB = 0x7F000001;
inline constexpr int32_t vmfVer4_UnicodeXml = 0x7F000002;
inline constexpr int32_t vmfVer4_UTF8Xml = 0x7F000003;
inline constexpr int32_t vmfUTF8Packet = 0x7F000004;
inline constexpr int32_t vmfCompressedPacket = 0x7F000005;
inline constexpr int32_t vmfControl = 0x7F000064;

// The choice between the plain and the compressed packet.
enum TVantrelMessageFormat { mfDefault = 0, mfCompressed = 1 };

// The ports a dispatcher listens on unless told otherwise.
inline constexpr uint16_t VtDefaultTcpPort = 3434;
inline constexpr uint16_t VtDefaultUdpPort = 3435;

}  // namespace vt
