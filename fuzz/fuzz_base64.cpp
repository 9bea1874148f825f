// Decoding the Base64 form of a packet, as the UDP receiver does, from
// arbitrary text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "VtFuzzChecks.h"
#include "codec/VtBase64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string packet;
    try {
        packet = vt::DecodeBase64Packet(text);
    } catch (const vt::EVtDecodeError&) {
        return 0;
    }
    vt::fuzz::Check(size % 4 == 0, "a text whose length is not a multiple of 4 was accepted");
    // Valid UTF-8 of characters U+0000 to U+00FF only, which the writer's
    // encoding carries unchanged.
    size_t pos = 0, chars = 0;
    while (pos < packet.size()) {
        vt::fuzz::Check(vt::DecodeUtf8(packet, pos) <= 0xFF, "decoded a character above U+00FF", packet);
        ++chars;
    }
    vt::fuzz::Check(vt::IsValidUtf8(packet), "decoded text is not valid UTF-8", packet);
    vt::fuzz::Check(chars <= size / 4 * 3 && chars + 2 >= size / 4 * 3, "decoded length does not match", packet);
    vt::fuzz::Check(vt::DecodeBase64Packet(vt::EncodeBase64Packet(packet)) == packet,
                    "encoding and decoding again changed the packet", packet);

    // The UDP receiver goes on with the packet text reader.
    vt::TVantrelMessage m;
    try {
        m.SetAsTransportPacket(packet);
    } catch (const vt::EVtConvertError&) {
    } catch (const vt::EVtRangeError&) {
    }
    vt::fuzz::CheckMessage(m);
    return 0;
}
