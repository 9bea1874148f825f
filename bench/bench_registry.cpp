// The dispatch-ID registry with its saved bindings, at scale.
//
// BM_Register/N: N registration messages (distinct GUID-like IDs in random
// order, File destinations) queued at once; the time runs until the dispatch
// thread has handled the last one: the dispatch thread's time for N
// registrations, saves included. The counter stop_s is the stop that follows
// (the final save of all N bindings), not part of the time.
//
// BM_RegisterOneByOne/N: the same, but each registration is queued only when
// the previous one has been handled, so the queue runs empty after each: the
// cost of a registration among many bound IDs when they arrive one at a time.
//
// BM_StartWithSavedIDs/N: the start of the dispatch thread with N saved
// bindings in the file: read, parse and register all N. The counter stop_s is
// the stop that follows, not part of the time.
//
// BM_SaveOneMore/N: with N bindings loaded and saved once, one more
// registration and the save that writes it: what the dispatch thread spends,
// at most once a second, while registrations keep coming.
//
// Targets: 100000 registrations in under 10 s, a start with 100000 saved IDs
// in under 2 s.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/VtClock.h"
#include "core/VtDispatcherGlobal.h"
#include "dispatch/VantrelDispatcher.h"
#include "platform/VtOs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts the registration lines; everything else is dropped. Installed as the
// process's host while it lives.
class TCountingHost : public vt::IVtDispatcherHost {
public:
    TCountingHost() { vt::SetVtHost(this); }
    ~TCountingHost() override { vt::SetVtHost(nullptr); }
    void AddLogMessage(vt::TLogMessageType type, std::string_view) override {
        if (type == vt::lmRegister) Registered.fetch_add(1, std::memory_order_relaxed);
    }
    vt::TVtDispatcherSettings* Settings() override { return nullptr; }
    bool IsPathAllowed(const std::string&) override { return true; }
    void PostWindowMessage(uint32_t) override {}
    std::atomic<int> Registered{0};
};

// A scratch folder for the saved bindings and log files, removed at the end.
class TScratch {
public:
    TScratch() {
        std::random_device rd;
        Folder = fs::temp_directory_path() / ("vt-bench-registry-" + std::to_string(rd()));
        fs::create_directories(Folder);
        vt::os::SetEnv("VANTREL_USER_DATA_DIR", Folder.string() + "/");
    }
    ~TScratch() {
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }
    std::string Destination(int i) const {
        return "File[Path=" + (Folder / ("app" + std::to_string(i % 100) + ".vtl")).string() + "]";
    }
    fs::path Folder;
};

std::vector<std::string> GuidLikeIDs(int n) {
    std::mt19937_64 rng(42);
    std::vector<std::string> ids;
    ids.reserve(static_cast<size_t>(n));
    char buf[40];
    for (int i = 0; i < n; ++i) {
        const uint64_t a = rng(), b = rng();
        std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                      static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                      static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
        ids.emplace_back(buf);
    }
    return ids;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Stops the thread, which saves the bindings, and returns how long it took.
double StopSeconds(std::unique_ptr<vt::TVtDispatchThread>& thread) {
    const auto s0 = Clock::now();
    thread.reset();
    return Seconds(Clock::now() - s0);
}

void Report(benchmark::State& state, int n, double stopSeconds) {
    state.counters["stop_s"] = stopSeconds;
    state.SetItemsProcessed(state.iterations() * n);
}

void RunRegistrations(benchmark::State& state, bool oneByOne) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = GuidLikeIDs(n);
    double stop = 0;
    for (auto _ : state) {
        TScratch scratch;
        TCountingHost host;
        vt::TVtDispatcherCore core;
        {
            std::vector<std::unique_ptr<vt::TVantrelMessage>> msgs;
            msgs.reserve(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                auto m = std::make_unique<vt::TVantrelMessage>();
                m->SetMsgType(vt::vmtRegister);
                m->SetDispatchID(ids[static_cast<size_t>(i)]);
                m->SetMsgText(scratch.Destination(i));
                msgs.push_back(std::move(m));
            }
            auto thread = std::make_unique<vt::TVtDispatchThread>(core.Queue, core.MessageAvailable, core.Registry);
            const auto t0 = Clock::now();
            if (oneByOne) {
                for (int i = 0; i < n; ++i) {
                    core.Queue.AddMessage(std::move(msgs[static_cast<size_t>(i)]));
                    while (host.Registered.load(std::memory_order_relaxed) <= i) std::this_thread::yield();
                }
            } else {
                for (auto& m : msgs) core.Queue.AddMessage(std::move(m));
                while (host.Registered.load(std::memory_order_relaxed) < n)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            state.SetIterationTime(Seconds(Clock::now() - t0));
            stop = StopSeconds(thread);
        }
    }
    Report(state, n, stop);
}

void BM_Register(benchmark::State& state) { RunRegistrations(state, false); }
void BM_RegisterOneByOne(benchmark::State& state) { RunRegistrations(state, true); }

// The file as the dispatcher writes it, all bindings saved today.
void WriteSavedIDs(const TScratch& scratch, const std::vector<std::string>& ids) {
    std::ofstream f(scratch.Folder / vt::VtDispatchIDsFileName, std::ios::binary);
    f << "\xEF\xBB\xBF";
    const std::string today = std::to_string(vt::VtToday());
    for (size_t i = 0; i < ids.size(); ++i)
        f << "[" << ids[i] << "]\r\nDestinationString=" << scratch.Destination(static_cast<int>(i))
          << "\r\nFirstRegisteredOn=" << today << "\r\n\r\n";
}

void BM_StartWithSavedIDs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = GuidLikeIDs(n);
    double stop = 0;
    for (auto _ : state) {
        TScratch scratch;
        WriteSavedIDs(scratch, ids);
        TCountingHost host;
        vt::TVtDispatcherCore core;
        const auto t0 = Clock::now();
        auto thread = std::make_unique<vt::TVtDispatchThread>(core.Queue, core.MessageAvailable, core.Registry);
        state.SetIterationTime(Seconds(Clock::now() - t0));
        stop = StopSeconds(thread);
    }
    Report(state, n, stop);
}

void BM_SaveOneMore(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = GuidLikeIDs(n + 1);
    for (auto _ : state) {
        TScratch scratch;
        WriteSavedIDs(scratch, std::vector<std::string>(ids.begin(), ids.end() - 1));
        TCountingHost host;
        vt::TVtDispatchIDTransporters registry;
        registry.LoadDispatchIDs();
        registry.SaveDispatchIDs();
        const auto t0 = Clock::now();
        registry.RegisterDispatchID(ids.back(), scratch.Destination(n));
        registry.SaveDispatchIDs();
        state.SetIterationTime(Seconds(Clock::now() - t0));
    }
}

BENCHMARK(BM_Register)->Arg(4000)->Arg(100000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterOneByOne)->Arg(100000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOneMore)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartWithSavedIDs)
    ->Arg(4000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
