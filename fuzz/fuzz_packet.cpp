// The packet text reader (SetAsTransportPacket) on arbitrary bytes, as a
// channel hands it the UTF-8 packet of a copy-data or TCP payload.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VtFuzzChecks.h"
#include "base/VtErrors.h"
#include "core/VantrelMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vt::TVantrelMessage m;
    try {
        m.SetAsTransportPacket(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const vt::EVtConvertError&) {
        // A value its property cannot take: the items before it stay applied.
    } catch (const vt::EVtRangeError&) {
    }
    vt::fuzz::CheckMessage(m);
    return 0;
}
