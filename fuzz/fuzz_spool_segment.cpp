// A spool segment's bytes as the spool reads them when it opens: the scan
// must never read outside the bytes, never take a record whose length runs
// past them, and report records that lie end to end from the header on; a
// torn end is only ever reported for the newest segment. Every record it
// takes either decodes to a message that survives being spooled again, or is
// refused with the dispatcher's own error.
//
// Input: the first byte's low bit says whether the segment is the newest,
// the rest is the segment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "VtFuzzChecks.h"
#include "base/VtByteOrder.h"
#include "base/VtErrors.h"
#include "transporters/VtSpool.h"

namespace {

using vt::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool newest = (data[0] & 1) != 0;
    // A copy of exactly the segment's size, so that a read past it is caught.
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const vt::TVtSpoolScan scan = vt::ScanSpoolSegment(bytes, newest);

    Check(scan.ValidEnd <= bytes.size(), "the valid end lies beyond the bytes");
    Check(scan.End != vt::TVtSpoolScan::Torn || newest, "a torn end in a segment that is not the newest");
    Check(scan.End == vt::TVtSpoolScan::Clean ? scan.ValidEnd == bytes.size() : !scan.Problem.empty(),
          "a clean scan that stops early, or a bad one without a reason");
    uint64_t expected = vt::VtSpoolSegmentMagic.size();
    for (const auto& r : scan.Records) {
        Check(r.Offset == expected, "records do not lie end to end");
        Check(r.Size > vt::VtSpoolRecordHeaderSize && r.Offset + r.Size <= bytes.size(), "a record outside the bytes");
        Check(vt::GetLE32(bytes.data() + r.Offset) == r.Size - vt::VtSpoolRecordHeaderSize,
              "a record size that differs from its length field");
        expected += r.Size;

        const std::string_view payload(bytes.data() + r.Offset + vt::VtSpoolRecordHeaderSize,
                                       r.Size - vt::VtSpoolRecordHeaderSize);
        vt::TVantrelMessage msg;
        try {
            msg = vt::DecodeSpoolPayload(payload);
        } catch (const vt::EVtError&) {
            continue;
        }
        const std::string again = vt::EncodeSpoolRecord(msg);
        const vt::TVantrelMessage back =
            vt::DecodeSpoolPayload(std::string_view(again).substr(vt::VtSpoolRecordHeaderSize));
        Check(back == vt::fuzz::AsCarried(msg), "a message changes when it is spooled again", msg.AsString());
    }
    if (!scan.Records.empty()) Check(scan.ValidEnd == expected, "the valid end is not the end of the last record");
    return 0;
}
