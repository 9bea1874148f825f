// Decoding an XML message of about 600 bytes (UTF-8, as TCP senders write it)
// into a TVantrelMessage, parser and all, as a receiver does once per packet.
// A UTF-16 run of the same message and a parse-only run show where time goes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/VtText.h"
#include "codec/DxXmlParser.h"
#include "codec/VantrelMessageUtils.h"

namespace {

// Every character is ASCII and line breaks inside Details are written as character references, so
// the UTF-16 payload is exactly twice the UTF-8 one.
const char* const kMessage =
    "<?xml version=\"1.0\"?>\r\n"
    "<VantrelMessage>\r\n"
    "  <MsgType>1</MsgType>\r\n"
    "  <DispatchID>OrderSvc</DispatchID>\r\n"
    "  <MsgText>Order 4711 shipped to customer 0815, 3 items</MsgText>\r\n"
    "  <Details>Carrier: DHL&#13;&#10;Tracking: 00340434161234567890&#13;&#10;"
    "Weight: 2.4 kg</Details>\r\n"
    "  <TimeStamp>2024-03-05 14:07:09.123</TimeStamp>\r\n"
    "  <ProcessID>48213</ProcessID>\r\n"
    "  <ThreadName>Worker-07</ThreadName>\r\n"
    "  <ComputerName>SRV01</ComputerName>\r\n"
    "  <AppName>OrderSvc.exe</AppName>\r\n"
    "  <TypeName>Information</TypeName>\r\n"
    "  <Category>Shipping</Category>\r\n"
    "  <CategoryColor>16744448</CategoryColor>\r\n"
    "  <CategoryFontColor>0</CategoryFontColor>\r\n"
    "</VantrelMessage>\r\n";

// The raw bytes of the text without a terminating zero.
std::vector<uint8_t> Utf8Payload() {
    const std::string text = kMessage;
    return {text.begin(), text.end()};
}

// Each UTF-16 code unit is written low byte first (little-endian), two bytes per unit.
std::vector<uint8_t> Utf16Payload() {
    std::vector<uint8_t> out;
    for (char16_t u : vt::Utf8ToUtf16(kMessage)) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

// The warnings string is shared by all iterations and not read afterwards.
void Decode(benchmark::State& state, int32_t code, const std::vector<uint8_t>& payload) {
    std::string warnings;
    for (auto _ : state) {
        // A fresh message per iteration, so the cost of constructing and destroying it is timed as
        // well.
        vt::TVantrelMessage msg;  // a new message per packet, as the receivers do
        vt::MessageFromXml(msg, code, payload.data(), payload.size(), warnings);
        benchmark::DoNotOptimize(&msg);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

// The format code tells MessageFromXml how to read the payload bytes: UTF-8 here, UTF-16 in the
// next case.
void BM_MessageFromXmlUtf8(benchmark::State& state) { Decode(state, vt::vmfVer4_UTF8Xml, Utf8Payload()); }
BENCHMARK(BM_MessageFromXmlUtf8);

void BM_MessageFromXmlUtf16(benchmark::State& state) { Decode(state, vt::vmfVer4_UnicodeXml, Utf16Payload()); }
BENCHMARK(BM_MessageFromXmlUtf16);

// Only the parser runs, on the UTF-8 text with a new parser each time and no message fields
// filled; the gap to the UTF-8 decode case is the cost of turning the tree into a message.
void BM_ParseOnly(benchmark::State& state) {
    const std::string text = kMessage;
    for (auto _ : state) {
        vt::TDxXmlParser parser;
        parser.Parse(text);
        // Passing the root keeps the compiler from dropping the parse as unused.
        benchmark::DoNotOptimize(parser.Root());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseOnly);

}  // namespace
