// Reading payloads: a binary message record with 100 bytes of text, and a
// compressed packet of about 1 KiB inflated (inflating alone, then inflating
// and reading the packet text as a channel does). The payloads are built before
// timing and one message is reused, as a receiver reading packet after packet.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "core/VantrelMessage.h"

namespace {

void PutU32(std::vector<uint8_t>& b, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutArray(std::vector<uint8_t>& b, size_t offset, const std::string& v) {
    std::memcpy(b.data() + offset, v.data(), v.size());
}

// A record as an instrumented application sends it: short names, a 70-byte
// message text and 30 bytes of details.
std::vector<uint8_t> TypicalRecord() {
    std::string text = "Order 4711 shipped to customer 80817, 3 items, total 129.50, carrier UPS";
    std::string details = "Tracking number 1Z999AA101234, parcel 1 of 1";
    text.resize(70, '.');
    details.resize(30, '.');
    std::vector<uint8_t> b(vt::VtBinaryRecordFixedSize + 100, 0);
    PutU32(b, 0, 1);
    PutU32(b, 4, 45296789);
    PutU32(b, 8, 739000);
    PutU32(b, 16, 70);
    PutU32(b, 20, 30);
    PutU32(b, 24, 48213);
    PutArray(b, 28, "Worker-07");
    PutArray(b, 54, "OrderSvc");
    PutArray(b, 96, "SRV01");
    PutArray(b, 112, "OrderSvc.exe");
    PutArray(b, 153, "Shipping");
    PutU32(b, 194, 0x00FFFFFF);
    PutU32(b, 198, 0);
    PutArray(b, 202, "Info");
    std::memcpy(b.data() + 243, text.data(), 70);
    std::memcpy(b.data() + 313, details.data(), 30);
    return b;
}

void BM_ReadBinaryRecord(benchmark::State& state) {
    const std::vector<uint8_t> record = TypicalRecord();
    vt::TVantrelMessage m;
    for (auto _ : state) {
        vt::MessageFromBinaryRecord(m, record.data(), record.size());
        benchmark::DoNotOptimize(&m);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
    state.counters["text_bytes"] = static_cast<double>(m.MsgText().size() + m.Details().size());
}
BENCHMARK(BM_ReadBinaryRecord);

// A packet of about 1 KiB: a typical message with a stack trace as details.
std::string KiBPacket() {
    vt::TVantrelMessage m;
    m.SetMsgType(3);
    m.SetDispatchID("OrderSvc");
    m.SetMsgText("Order 4711 could not be shipped: carrier service unavailable");
    std::string details;
    for (int i = 0; details.size() < 760; ++i)
        details += "   at OrderSvc.Shipping.Carrier.Send(Order order) in Carrier.cs:line " + std::to_string(100 + i) +
                   "\r\n";
    m.SetDetails(details);
    m.SetTimeStamp({45296789, 739000});
    m.SetProcessID(48213);
    m.SetThreadName("Worker-07");
    m.SetAppName("OrderSvc.exe");
    m.SetComputerName("SRV01");
    m.SetCategory("Shipping");
    return m.AsTransportPacket();
}

void BM_InflatePacket(benchmark::State& state) {
    const std::string packet = KiBPacket();
    const std::string z = vt::CompressPacketBytes(packet);
    for (auto _ : state) {
        std::string bytes = vt::DecompressPacketBytes(reinterpret_cast<const uint8_t*>(z.data()), z.size());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
    state.counters["inflated_bytes"] = static_cast<double>(packet.size());
    state.counters["compressed_bytes"] = static_cast<double>(z.size());
}
BENCHMARK(BM_InflatePacket);

void BM_ReadCompressedPacket(benchmark::State& state) {
    const std::string packet = KiBPacket();
    const std::string z = vt::CompressPacketBytes(packet);
    vt::TVantrelMessage m;
    for (auto _ : state) {
        m.SetAsTransportPacket(vt::DecompressPacketText(reinterpret_cast<const uint8_t*>(z.data()), z.size()));
        benchmark::DoNotOptimize(&m);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
    state.counters["inflated_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_ReadCompressedPacket);

}  // namespace
