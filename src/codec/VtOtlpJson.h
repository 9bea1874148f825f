#pragma once
// Messages as an OpenTelemetry logs export request in the JSON encoding of
// OTLP/HTTP (ExportLogsServiceRequest): one resourceLogs per distinct
// (application, computer), in the order they first appear, each with one
// scopeLogs holding that pair's messages in their order. 64-bit integers are
// decimal strings, as the protobuf JSON mapping writes them.
//
// A log record: timeUnixNano (the message's time stamp; left out when it
// holds no valid time), observedTimeUnixNano, body (the text as a
// stringValue) and the attributes vantrel.dispatch_id, vantrel.category,
// vantrel.details (strings), vantrel.msg_type (int), thread.name (string) and
// process.pid (int). The resource's attributes: service.name (the
// application) and host.name (the computer). No severity: message types carry
// none the dispatcher could tell.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/VantrelMessage.h"

namespace vt {

// The scope every record is given.
inline constexpr const char* VtOtlpScopeName = "vtdispatcher";

struct TVtOtlpRecord {
    const TVantrelMessage* Msg = nullptr;
    // When the dispatcher took the message, nanoseconds since 1970 UTC.
    int64_t ObservedUnixNano = 0;
};

// The Unix time in nanoseconds of a time stamp, which holds this machine's
// local time; nullopt when it holds no valid time.
std::optional<int64_t> UnixNanoFromTimeStamp(TTimeStamp ts);

std::string OtlpLogsRequestJson(std::span<const TVtOtlpRecord> records);

}  // namespace vt
