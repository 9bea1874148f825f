// The binary message record reader on arbitrary bytes.

#include <cstddef>
#include <cstdint>

#include "VtFuzzChecks.h"
#include "codec/VtBinaryRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vt::TVantrelMessage m;
    try {
        vt::MessageFromBinaryRecord(m, data, size);
    } catch (const vt::EVtDecodeError&) {
        // A refused record must leave the message equal to a default one, with no field set from a
        // partial read.
        vt::fuzz::Check(m == vt::TVantrelMessage{}, "a refused record changed the message");
        return 0;
    }
    // Anything shorter than the fixed part of a record must have been refused.
    vt::fuzz::Check(size >= vt::VtBinaryRecordFixedSize, "a short record was accepted");
    vt::fuzz::CheckMessage(m);
    return 0;
}
