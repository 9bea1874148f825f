#pragma once
// A message as one JSON object with every field: what "vtlcat --json" prints
// and what the Kafka destination sends with Format=Json.

#include <string>
#include <string_view>

#include "core/VantrelMessage.h"

namespace vt {

// A JSON string literal of the text; invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view raw);
// Every field of the message as JSON members, without the enclosing braces:
// "MsgType":..,"MsgContent":..,"DispatchID":.., ... ,"CategoryFontColor":..,
// then "Time": the time stamp in ISO 8601 with this machine's UTC offset at
// that local time ("2024-03-05T14:07:09.123+01:00"), null when it holds no
// valid time.
void AppendJsonMessageFields(std::string& out, const TVantrelMessage& m);
// One JSON object with every field, ending with a line break.
std::string JsonMessageLine(const TVantrelMessage& m);

}  // namespace vt
