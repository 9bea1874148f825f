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
// A sender's question what became of its last registration of a dispatch ID
// on the same connection (local socket and TCP only). The payload is the
// dispatch ID in UTF-8; the answer comes once the dispatch thread has handled
// every message the connection sent before it.
inline constexpr int32_t vmfRegistrationResult = 0x7F000065;
// A question about the dispatcher itself, on the local socket only: the
// payload names what is asked ("status" or "bindings"); the answer is the
// code, a 32-bit length and that many bytes of JSON, all little-endian.
inline constexpr int32_t vmfStatusQuestion = 0x7F000066;
// The longest answer a client reads; a longer one is refused unread.
inline constexpr uint32_t VtMaxStatusAnswer = 64 * 1024 * 1024;

// What the answer to vmfRegistrationResult says.
enum TVtRegistrationState : int32_t {
    vrsNone = 0,        // no registration of that ID came over this connection
    vrsBound = 1,       // bound; the text is the destination string in force
    vrsKept = 2,        // already bound to another destination, named by the text
    vrsRefused = 3,     // refused; the text holds the errors, one per line
    vrsUnanswered = 4,  // the dispatcher dropped the question (stopping, queue emptied, too slow)
};
inline constexpr int32_t VtRegistrationStateCount = 5;

// The choice between the plain and the compressed packet.
enum TVantrelMessageFormat { mfDefault = 0, mfCompressed = 1 };

// The ports a dispatcher listens on unless told otherwise.
inline constexpr uint16_t VtDefaultTcpPort = 3434;
inline constexpr uint16_t VtDefaultUdpPort = 3435;

}  // namespace vt
