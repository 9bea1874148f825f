// Writing and reading the packet text of a typical message: about 200 bytes,
// ten items, one of them quoted. The message is built before timing and the
// output string is reused, as a transporter writing message after message does.

#include <benchmark/benchmark.h>

#include <string>

#include "codec/VtBase64.h"
#include "codec/VtFraming.h"
#include "core/VantrelMessage.h"

namespace {

vt::TVantrelMessage TypicalMessage() {
    vt::TVantrelMessage m;
    m.SetMsgType(1);
    m.SetMsgContent(7);
    m.SetDispatchID("OrderSvc");
    m.SetMsgText("Order 4711 shipped, 3 items");  // quoted: has spaces
    m.SetTimeStamp({45296789, 739000});
    m.SetProcessID(48213);
    m.SetThreadName("Worker-07");
    m.SetAppName("OrderSvc.exe");
    m.SetComputerName("SRV01");
    m.SetCategory("Shipping");
    return m;
}

void BM_WriteTransportPacket(benchmark::State& state) {
    const vt::TVantrelMessage m = TypicalMessage();
    std::string out;
    for (auto _ : state) {
        out.clear();
        m.AppendAsTransportPacket(out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
    state.counters["packet_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteTransportPacket);

void BM_ReadTransportPacket(benchmark::State& state) {
    const std::string packet = TypicalMessage().AsTransportPacket();
    vt::TVantrelMessage m;
    for (auto _ : state) {
        m.SetAsTransportPacket(packet);
        benchmark::DoNotOptimize(&m);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
    state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_ReadTransportPacket);

// What the UDP receiver does with each datagram before it queues the
// message: the frame, the base64 text, the packet.
void BM_ReadUdpDatagram(benchmark::State& state) {
    const std::string datagram = vt::EncodeUdpDatagram(TypicalMessage());
    vt::TVantrelMessage m;
    for (auto _ : state) {
        const auto base64 = vt::ParseUdpDatagram(datagram);
        m.SetAsTransportPacket(vt::DecodeBase64Packet(*base64));
        benchmark::DoNotOptimize(&m);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(datagram.size()));
    state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_ReadUdpDatagram);

}  // namespace
