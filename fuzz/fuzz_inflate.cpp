// Inflating a compressed packet from arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "VtFuzzChecks.h"
#include "codec/VtPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes;
    try {
        // Input that cannot be inflated throws EVtDecodeError and is skipped.
        bytes = vt::DecompressPacketBytes(data, size);
    } catch (const vt::EVtDecodeError&) {
        return 0;
    }
    vt::fuzz::Check(bytes.size() <= vt::VtMaxInflatedSize, "inflated beyond the bound");
    // No input bytes must give no output bytes.
    vt::fuzz::Check(size > 0 || bytes.empty(), "an empty payload gave bytes");
    // What the dispatcher compresses again inflates to the same bytes.
    const std::string again = vt::CompressPacketBytes(bytes);
    vt::fuzz::Check(vt::DecompressPacketBytes(reinterpret_cast<const uint8_t*>(again.data()), again.size()) == bytes,
                    "compressing and inflating again changed the bytes");
    // Called outside any try: having inflated once, the same input must not throw here, or the
    // uncaught exception ends the run as a crash.
    const std::string text = vt::DecompressPacketText(data, size);
    // Whatever the inflated bytes hold, their text form must be valid UTF-8.
    vt::fuzz::Check(vt::IsValidUtf8(text), "inflated text is not valid UTF-8", text);
    return 0;
}
