// End-to-end throughput of the TCP receiver over one loopback connection: a
// sender writes pipelined UTF-8 packet frames (about 200 bytes each), a second
// thread reads the replies as they come, and a consumer thread drains the
// queue as the dispatch thread would. Items per second = messages per second.
//
//   ./build/bench/bench_tcp_receiver --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include "net/VtAsio.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "core/VtEvent.h"
#include "dispatch/VantrelDispatcher.h"
#include "receivers/VtReceivers.h"

namespace {

using namespace vt;

// Built once and reused for every frame, so all frames have the same size.
std::string SamplePacket() {
    TVantrelMessage m;
    m.SetMsgType(0);
    m.SetDispatchID("BenchApp");
    m.SetMsgText("Order 4711 shipped to warehouse 3 after 12 ms");
    m.SetTimeStamp({45296789, 738000});
    m.SetProcessID(4242);
    m.SetThreadName("worker-1");
    m.SetAppName("bench");
    m.SetComputerName("HOST1");
    m.SetCategory("Orders");
    return m.AsTransportPacket();
}

// Two 32-bit words, most significant byte first: the format code, then the packet length, then the
// packet bytes; a 200-byte packet makes a 208-byte frame.
std::vector<uint8_t> Frame(const std::string& packet) {
    std::vector<uint8_t> f;
    auto put = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(v >> s));
    };
    put(static_cast<uint32_t>(vmfUTF8Packet));
    put(static_cast<uint32_t>(packet.size()));
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

void BM_TcpReceiverOneConnection(benchmark::State& state) {
    const auto perIteration = static_cast<size_t>(state.range(0));
    TVtEvent event{VtMessageAvailableSignalName, true, false};
    TVantrelMessageQueue queue{&event};
    TVtTcpReceiver receiver(queue);
    // Port 0 lets the system pick a free port, which ListeningPort then reports for the client's
    // connect.
    receiver.SetPort(0);
    receiver.SetActive(true);
    if (!receiver.Listening()) {
        state.SkipWithError("the receiver does not listen");
        return;
    }

    // The consumer: takes and destroys messages as they come.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> consumed{0};
    // The event is reset before each drain, so an append made during the drain sets it again and
    // is not slept through; only a pass that found nothing waits, with a timeout of 10. After
    // stop, a last drain empties the queue before it is destroyed.
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            event.ResetEvent();
            uint64_t n = 0;
            while (auto m = queue.TakeFirst()) ++n;
            consumed.fetch_add(n, std::memory_order_relaxed);
            if (n == 0) event.WaitFor(10);
        }
        while (queue.TakeFirst()) {
        }
    });

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), receiver.ListeningPort()});
    // Turning off Nagle's algorithm sends each write at once instead of holding small segments
    // back.
    socket.set_option(asio::ip::tcp::no_delay(true));

    // A batch of frames written with one call.
    const std::vector<uint8_t> one = Frame(SamplePacket());
    // 256 frames are joined into one buffer so a round needs few write calls; k below cuts the
    // last write of a round short when needed.
    constexpr size_t kBatch = 256;
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < kBatch; ++i) batch.insert(batch.end(), one.begin(), one.end());

    for (auto _ : state) {
        // The replies are read on a second thread while frames are still being written, so neither
        // side's buffer fills up with unread data.
        std::thread replies([&] {
            std::vector<uint8_t> buf(64 * 1024);
            // Four reply bytes per frame: 100000 frames mean 400000 bytes. Reading at most want
            // bytes keeps a round from taking the next round's replies.
            size_t want = perIteration * 4;
            while (want > 0) {
                const size_t n = socket.read_some(asio::buffer(buf.data(), std::min(buf.size(), want)));
                want -= n;
            }
        });
        for (size_t sent = 0; sent < perIteration; sent += kBatch) {
            // The last batch may be partial: 100000 frames are 390 full batches of 256 plus one of
            // 160.
            const size_t k = std::min(kBatch, perIteration - sent);
            asio::write(socket, asio::buffer(batch.data(), k * one.size()));
        }
        // A round ends when every frame has been answered; the consumer's draining is not waited
        // for.
        replies.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perIteration));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration * one.size()));
    state.counters["frame_bytes"] = static_cast<double>(one.size());

    // Shutdown order: the client closes, the receiver stops, then the consumer is told to stop and
    // SetEvent wakes it from its wait so it sees the flag and drains.
    socket.close();
    receiver.SetActive(false);
    stop = true;
    event.SetEvent();
    consumer.join();
}

BENCHMARK(BM_TcpReceiverOneConnection)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
