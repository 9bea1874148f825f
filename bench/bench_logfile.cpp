// Messages per second through one File destination's SendMessage, for a
// message whose packet text is about 200 bytes: the default mode (open, seek,
// write, close per message) and KeepOpen=True (records batched in the
// process; QueueEmptied every 1000 messages, as a busy dispatcher would call
// it now and then). The transporter alone, without queue or dispatch thread.
// Files go to a fresh folder under the system's temporary folder and are
// removed after each run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/VantrelMessage.h"
#include "transporters/VtLogFileTransporter.h"

namespace {

namespace fs = std::filesystem;

constexpr int kQueueEmptiedEvery = 1000;

class TBenchFolder {
public:
    TBenchFolder() {
        std::random_device rd;
        FPath = fs::temp_directory_path() / ("vt-bench-logfile-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(FPath);
    }
    ~TBenchFolder() {
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    std::string File(const std::string& name) const { return (FPath / name).string(); }

private:
    fs::path FPath;
};

vt::TVantrelMessage BenchMessage() {
    vt::TVantrelMessage m;
    m.SetMsgType(1);
    m.SetMsgText("Order 4711 shipped to the warehouse in Hamburg; 12 items, 3 parcels");
    m.SetTimeStamp({43200000, 738900});
    m.SetProcessID(12345);
    m.SetThreadName("Main");
    m.SetAppName("OrderService");
    m.SetComputerName("SRV-APP-01");
    m.SetCategory("Shipping");
    return m;
}

void RunLogFile(benchmark::State& state, const std::string& extraOptions) {
    TBenchFolder folder;
    auto t = std::make_unique<vt::TVtLogFileTransporter>();
    t->SetDestinationDetails("File");
    t->SetOptions("Path=" + folder.File("bench.vtl") + extraOptions);
    if (t->InvalidDestinationDetails()) {
        state.SkipWithError("invalid destination");
        return;
    }
    vt::TVantrelMessage m = BenchMessage();
    int sinceEmptied = 0;
    for (auto _ : state) {
        t->SendMessage(m);
        if (++sinceEmptied == kQueueEmptiedEvery) {
            t->QueueEmptied();
            sinceEmptied = 0;
        }
    }
    t->CloseFiles();
    state.SetItemsProcessed(state.iterations());
    state.counters["packet_bytes"] = static_cast<double>(m.AsTransportPacket().size());
}

void BM_LogFileDefault(benchmark::State& state) { RunLogFile(state, ""); }
void BM_LogFileKeepOpen(benchmark::State& state) { RunLogFile(state, ";KeepOpen=True"); }
// Size rotation: the default mode lists the folder for every message.
void BM_LogFileDefaultRotating(benchmark::State& state) { RunLogFile(state, ";MaxSize=10240"); }
void BM_LogFileKeepOpenRotating(benchmark::State& state) { RunLogFile(state, ";MaxSize=10240;KeepOpen=True"); }
void BM_LogFileKeepOpenByDate(benchmark::State& state) { RunLogFile(state, ";LogByDate=True;KeepOpen=True"); }
void BM_LogFileKeepOpenCompressed(benchmark::State& state) { RunLogFile(state, ";Compressed=True;KeepOpen=True"); }

BENCHMARK(BM_LogFileDefault);
BENCHMARK(BM_LogFileKeepOpen);
BENCHMARK(BM_LogFileDefaultRotating);
BENCHMARK(BM_LogFileKeepOpenRotating);
BENCHMARK(BM_LogFileKeepOpenByDate);
BENCHMARK(BM_LogFileKeepOpenCompressed);

}  // namespace
