// Messages per second through the whole in-process path: queue, dispatch
// thread and one File destination, for a message whose packet text is about
// 200 bytes, in the default mode (open/write/close per message) and with
// KeepOpen=True. Each round queues a batch of messages built beforehand and
// ends when the last record is in the file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/VtDispatcherSettings.h"
#include "core/VtDispatcherGlobal.h"
#include "dispatch/VantrelDispatcher.h"
#include "platform/VtOs.h"

namespace {

namespace fs = std::filesystem;

// A host whose callbacks do nothing: log lines are dropped, Settings returns null and every path
// is allowed, so the dispatch path runs with no user interface attached.
class TQuietHost : public vt::IVtDispatcherHost {
public:
    void AddLogMessage(vt::TLogMessageType, std::string_view) override {}
    vt::TVtDispatcherSettings* Settings() override { return nullptr; }
    bool IsPathAllowed(const std::string&) override { return true; }
    void PostWindowMessage(uint32_t) override {}
};

// Every message gets the same fixed field values, so records differ only by type and text; the
// same builder makes both the registration message and the payload messages.
std::unique_ptr<vt::TVantrelMessage> BenchMessage(int32_t type, const std::string& text) {
    auto m = std::make_unique<vt::TVantrelMessage>();
    m->SetMsgType(type);
    m->SetDispatchID("{6F9619FF-8B86-D011-B42D-00CF4FC964FF}");
    m->SetMsgText(text);
    m->SetTimeStamp({43200000, 738900});
    m->SetProcessID(12345);
    m->SetThreadName("Main");
    m->SetAppName("OrderService");
    m->SetComputerName("SRV-APP-01");
    m->SetCategory("Shipping");
    return m;
}

void RunDispatch(benchmark::State& state, const std::string& extraOptions) {
    const int batch = static_cast<int>(state.range(0));
    std::random_device rd;
    // The random suffix gives each run its own folder; the environment variable set next points
    // the saved bindings into that folder too.
    const fs::path folder = fs::temp_directory_path() / ("vt-bench-dispatch-" + std::to_string(rd()));
    fs::create_directories(folder);
    const fs::path file = folder / "bench.vtl";
    // Keep the saved bindings away from the user's folder.
    vt::os::SetEnv("VANTREL_USER_DATA_DIR", folder.string());

    TQuietHost host;
    // The host is installed before the core and thread exist and is cleared only after the inner
    // block has destroyed them, so the dispatch thread runs with this host set throughout.
    vt::SetVtHost(&host);
    {
        vt::TVtDispatcherCore core;
        // The thread works on the core's queue, event and registry; the registration queued next
        // binds the message's dispatch ID to the file, with the extra options appended inside the
        // brackets.
        vt::TVtDispatchThread thread(core.Queue, core.MessageAvailable, core.Registry);
        core.Queue.AddMessage(BenchMessage(vt::vmtRegister, "File[Path=" + file.string() + extraOptions + "]"));
        // The record size is measured once from the same packet text the rounds send, plus 8
        // bytes; a 200-byte packet gives 208, so a round of 20000 adds 4,160,000 bytes to the
        // target.
        const uintmax_t recordSize = [&] {
            std::string p;
            BenchMessage(0, "Order 4711 shipped to the warehouse in Hamburg; 12 items, 3 parcels")
                ->AppendAsTransportPacket(p);
            return p.size() + 8;
        }();
        // The file is not truncated between rounds, so the target grows: round k ends only when
        // the file holds k batches.
        uintmax_t expected = 0;
        for (auto _ : state) {
            // Building the messages is left out of the timing; only queuing and waiting for the
            // file are timed.
            state.PauseTiming();
            std::vector<std::unique_ptr<vt::TVantrelMessage>> msgs;
            msgs.reserve(static_cast<size_t>(batch));
            for (int i = 0; i < batch; ++i)
                msgs.push_back(BenchMessage(0, "Order 4711 shipped to the warehouse in Hamburg; 12 items, 3 parcels"));
            expected += recordSize * static_cast<uintmax_t>(batch);
            state.ResumeTiming();
            for (auto& m : msgs) core.Queue.AddMessage(std::move(m));
            // On error file_size returns the largest uintmax_t, which would pass the size test, so
            // ec is checked as well and the loop keeps polling every 200 microseconds until the
            // file exists and is large enough.
            std::error_code ec;
            while (fs::file_size(file, ec) < expected || ec) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.SetItemsProcessed(state.iterations() * batch);
    }
    vt::SetVtHost(nullptr);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void BM_DispatchToFile(benchmark::State& state) { RunDispatch(state, ""); }
void BM_DispatchToFileKeepOpen(benchmark::State& state) { RunDispatch(state, ";KeepOpen=True"); }

// Real time is used because the work happens on the dispatch thread; the KeepOpen case queues ten
// times as many messages per round.
BENCHMARK(BM_DispatchToFile)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchToFileKeepOpen)->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
