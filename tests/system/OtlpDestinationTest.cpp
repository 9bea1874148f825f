// The OTLP destination with the real dispatcher against a collector stand-in
// (tests/otlp/collector.js, Node.js) that checks every request with the
// OpenTelemetry JavaScript packages' own OTLP message types and answers as
// the test scripts it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/VtClientChannels.h"
#include "codec/VtFraming.h"
#include "core/VantrelMessage.h"
#include "core/VtClock.h"
#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::WaitUntil;

// Joins without the literal-first operator+, on which GCC 12 warns wrongly.
std::string Join(std::string a, const std::string& b) {
    a += b;
    return a;
}

// 2024-04-24 01:00:00.000 as a time stamp (days since 0001-01-01 plus one,
// milliseconds of the day), and as Unix nanoseconds when local time is UTC.
constexpr TTimeStamp kStamp{3600000, 739000};
// Only arithmetic on the numbers above: 739000 - 693594 - 25569 = 19837 days, and 19837 * 86400 +
// 3600 = 1713920400 seconds, times 10^9 for nanoseconds; the first test expects exactly this as
// timeUnixNano.
constexpr int64_t kStampUnixNano = (int64_t{739000 - 693594 - 25569} * 86400 + 3600) * 1000000000;

// Every entry gets the same application, computer and stamp, so only a test that changes one of
// them, as the first test does with AppName, makes a second OTLP resource.
TVantrelMessage Entry(const std::string& id, int32_t type, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetAppName("OtlpTest");
    m.SetComputerName("HOST1");
    m.SetTimeStamp(kStamp);
    return m;
}

// Used only to give failing assertions the dispatcher's whole log, one line per log line.
std::string AllLines(const TDispatcherProcess& d) {
    std::string all;
    for (const std::string& l : d.LogLines()) all.append(l).append("\n");
    return all;
}

// An attribute list as a map: key -> value object.
std::map<std::string, json> Attributes(const json& list) {
    // Each attribute must have a string "key", or get<std::string> throws; on a repeated key the
    // later value replaces the earlier one.
    std::map<std::string, json> out;
    for (const json& a : list) out[a["key"].get<std::string>()] = a["value"];
    return out;
}

class OtlpDestination : public ::testing::Test {
protected:
    void SetUp() override {
        // Folders come first because SetEnv on them must happen before any process starts; the
        // collector starts before the dispatcher so Port is known when a test builds its URL.
        Folders.emplace();
        // The time stamps hold local time: UTC makes their Unix time known.
        Folders->SetEnv("TZ", "UTC");
        Tools.emplace(*Folders);
        CollectorDir = Folders->Root() / "collector";
        fs::create_directories(CollectorDir);
        // A failed ASSERT here returns from SetUp, and gtest then skips the test body.
        ASSERT_TRUE(fs::exists(fs::path(VT_OTLP_COLLECTOR_DIR) / "node_modules"))
            << "run scripts/install-deps.sh: it installs the collector stand-in's packages (npm ci in tests/otlp)";
        StartCollector();
        Dispatcher.emplace(*Folders);
        ASSERT_TRUE(Dispatcher->Start());
    }
    void TearDown() override {
        // The dispatcher goes first, while the collector still answers, and only then is the
        // collector killed.
        Dispatcher.reset();
        StopCollector();
    }

    void StartCollector() {
        // The collector gets its working folder, where it reads the script and writes
        // requests.jsonl.
        std::vector<std::string> argv{VT_NODE_PATH, std::string(VT_OTLP_COLLECTOR_DIR) + "/collector.js",
                                      CollectorDir.string()};
        // On the first start Port is 0 and no port is passed; a restart passes the old port, so a
        // URL registered earlier reaches the new collector.
        if (Port != 0) argv.push_back(std::to_string(Port));
        // A fresh tag per start keeps each run's output apart, so the "port" line read below is
        // the new one.
        const std::string tag = Join("collector", std::to_string(++Starts));
        CollectorPid = Tools->Start(argv, tag);
        ASSERT_GT(CollectorPid, 0);
        ASSERT_TRUE(WaitUntil([&] { return Tools->Out(tag).find('\n') != std::string::npos; }, 20s))
            << Tools->Err(tag);
        const std::string first = Tools->Out(tag);
        ASSERT_TRUE(first.starts_with("port ")) << first;
        // The first line looks like "port 4318\n"; substr(5) gives "4318\n" and stoi stops at the
        // newline, giving 4318.
        Port = std::stoi(first.substr(5));
    }
    void StopCollector() {
        // Does nothing if the collector never started or was already stopped, so TearDown after
        // the spool test's own stop and restart is harmless.
        if (CollectorPid <= 0) return;
        os::SignalProcess(CollectorPid, "KILL");
        os::WaitProcess(CollectorPid, 10s);
        // -1 marks that no collector runs, which the check at the top relies on.
        CollectorPid = -1;
    }
    // As the tests use it, each line scripts the answer to one request in turn, and requests past
    // the last line are answered 200.
    void Script(const std::string& lines) { TTempFolders::WriteFile(CollectorDir / "script", lines); }

    std::string Url() const { return Join("http://127.0.0.1:", std::to_string(Port)); }
    void Send(const std::vector<TVantrelMessage>& msgs) {
        // Each call opens its own connection, which closes when the channel goes out of scope;
        // messages within one call keep their order.
        TVtTcpChannel channel("127.0.0.1", Dispatcher->TcpPort());
        for (const TVantrelMessage& m : msgs) channel.Send(vmfUTF8Packet, m.AsTransportPacket());
    }
    void Register(const std::string& destination, const std::string& id = "OtlpApp1") {
        // Later calls to SendNumbers and Unregister use this ID, so Register must come first in
        // each test.
        Id = id;
        Send({Entry(Id, 91, destination)});
        // Waiting for the log line makes sure the binding exists before any message for this ID is
        // sent.
        ASSERT_TRUE(Dispatcher->WaitForLog("Dispatch ID " + Id + " registered")) << AllLines(*Dispatcher);
    }
    void Unregister() {
        Send({Entry(Id, 92, "")});
        ASSERT_TRUE(Dispatcher->WaitForLog("Dispatch ID " + Id + " unregistered")) << AllLines(*Dispatcher);
    }
    void SendNumbers(int from, int to) {
        std::vector<TVantrelMessage> msgs;
        // The range is half-open, [from, to); texts such as "n=7" let Taken recover the number 7.
        for (int n = from; n < to; ++n) msgs.push_back(Entry(Id, 1, Join("n=", std::to_string(n))));
        Send(msgs);
    }

    // Every request the collector has seen, in order.
    std::vector<json> Requests() const {
        std::vector<json> out;
        if (!fs::exists(CollectorDir / "requests.jsonl")) return out;
        std::string text = TTempFolders::ReadFile(CollectorDir / "requests.jsonl");
        // The collector may be writing a line as it is read: only whole
        // lines count.
        text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }
    // The log records of a request, in order.
    static std::vector<json> Records(const json& request) {
        std::vector<json> out;
        // A request with no body, or a null body, has no records.
        if (!request.contains("body") || request["body"].is_null()) return out;
        for (const json& rl : request["body"]["resourceLogs"])
            for (const json& sl : rl["scopeLogs"])
                for (const json& r : sl["logRecords"]) out.push_back(r);
        return out;
    }
    // The numbers of the records the collector took (answered 2xx).
    std::vector<int> Taken() const {
        std::vector<int> out;
        for (const json& req : Requests()) {
            // Only requests answered 200 count; a refused or busy request adds nothing, even
            // though it carried records.
            if (req["answered"].get<int>() != 200) continue;
            for (const json& r : Records(req)) {
                const std::string text = r["body"]["stringValue"].get<std::string>();
                // A body that does not start with "n=" counts as -1; repeats are kept, so callers
                // can see records that came twice.
                out.push_back(text.starts_with("n=") ? std::stoi(text.substr(2)) : -1);
            }
        }
        return out;
    }
    bool WaitTaken(size_t n, std::chrono::milliseconds limit = 30s) {
        // This waits for at least n records, not exactly n; callers then check the exact list with
        // Taken.
        return WaitUntil([&] { return Taken().size() >= n; }, limit);
    }
    // Every request was a valid export request.
    void ExpectAllValid() const {
        // Refused and retried requests are checked too, not only the taken ones.
        for (const json& req : Requests()) {
            EXPECT_EQ(req["url"], "/v1/logs");
            EXPECT_EQ(req["method"], "POST");
            EXPECT_TRUE(req.value("valid", false)) << req.dump();
            EXPECT_EQ(req["headers"]["content-type"], "application/json");
        }
    }

    // These are optional members so SetUp controls when they are built; Dispatcher, declared last,
    // is destroyed first even if TearDown never ran.
    std::optional<TTempFolders> Folders;
    std::optional<test::TToolRunner> Tools;
    fs::path CollectorDir;
    int32_t CollectorPid = -1;
    // 0 means the collector has not yet reported a port.
    int Port = 0;
    int Starts = 0;
    std::string Id;
    std::optional<TDispatcherProcess> Dispatcher;
};

TEST_F(OtlpDestination, EveryFieldIsMappedAndEachApplicationAndComputerIsAResource) {
    Register(Join("OTLP[URL=", Url()) + ";FlushMilliseconds=100]");
    // Taken before sending, so the observed time can be bounded from both sides below.
    const int64_t before = VtNowUnixMs() * 1000000;
    TVantrelMessage a = Entry(Id, 8, "text \"quoted\"\nnext line");
    a.SetCategory("Cat");
    a.SetDetails("details\twith tab");
    a.SetThreadName("worker");
    // This is the largest 32-bit unsigned value, which the test expects back as the decimal text
    // "4294967295", not as a negative number.
    a.SetProcessID(4294967295u);
    TVantrelMessage b = Entry(Id, 1, "second");
    b.SetAppName("Other");
    TVantrelMessage c = Entry(Id, 2, "third");
    TVantrelMessage noTime = Entry(Id, 3, "no time");
    // A zero stamp stands for "no time", which the last checks below expect to leave out
    // timeUnixNano.
    noTime.SetTimeStamp({0, 0});
    Send({a, b, c, noTime});
    ASSERT_TRUE(WaitTaken(4)) << AllLines(*Dispatcher);
    const int64_t after = VtNowUnixMs() * 1000000;
    ExpectAllValid();
    const std::vector<json> requests = Requests();
    // With all four messages sent together and a 100 ms flush, they are expected in a single
    // request.
    ASSERT_EQ(requests.size(), 1u);
    const json& body = requests[0]["body"];
    // One resource per (application, computer), in order of appearance.
    ASSERT_EQ(body["resourceLogs"].size(), 2u);
    struct Resource {
        const char* Service;
        std::vector<std::string> Texts;
    };
    const Resource expected[] = {{"OtlpTest", {"text \"quoted\"\nnext line", "third", "no time"}},
                                 {"Other", {"second"}}};
    for (size_t i = 0; i < 2; ++i) {
        const json& rl = body["resourceLogs"][i];
        auto res = Attributes(rl["resource"]["attributes"]);
        EXPECT_EQ(res["service.name"]["stringValue"], expected[i].Service);
        EXPECT_EQ(res["host.name"]["stringValue"], "HOST1");
        ASSERT_EQ(rl["scopeLogs"].size(), 1u);
        EXPECT_EQ(rl["scopeLogs"][0]["scope"]["name"], "vtdispatcher");
        std::vector<std::string> texts;
        for (const json& r : rl["scopeLogs"][0]["logRecords"]) texts.push_back(r["body"]["stringValue"]);
        EXPECT_EQ(texts, expected[i].Texts);
    }
    const json& first = body["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0];
    // OTLP JSON writes 64-bit integers as strings, so the expected value goes through to_string.
    EXPECT_EQ(first["timeUnixNano"], std::to_string(kStampUnixNano));
    const int64_t observed = std::stoll(first["observedTimeUnixNano"].get<std::string>());
    // A second of slack below before, since the observed time may come from a clock read at a
    // different resolution.
    EXPECT_GE(observed, before - 1000000000);
    EXPECT_LE(observed, after);
    auto attrs = Attributes(first["attributes"]);
    EXPECT_EQ(attrs["vantrel.dispatch_id"], json({{"stringValue", Id}}));
    EXPECT_EQ(attrs["vantrel.category"], json({{"stringValue", "Cat"}}));
    EXPECT_EQ(attrs["vantrel.details"], json({{"stringValue", "details\twith tab"}}));
    EXPECT_EQ(attrs["vantrel.msg_type"], json({{"intValue", "8"}}));
    EXPECT_EQ(attrs["thread.name"], json({{"stringValue", "worker"}}));
    EXPECT_EQ(attrs["process.pid"], json({{"intValue", "4294967295"}}));
    // Nothing the message types cannot tell.
    EXPECT_FALSE(first.contains("severityNumber"));
    EXPECT_FALSE(first.contains("severityText"));
    // Without a valid time stamp there is no time, only the observed one.
    const json& last = body["resourceLogs"][0]["scopeLogs"][0]["logRecords"][2];
    EXPECT_FALSE(last.contains("timeUnixNano"));
    EXPECT_TRUE(last.contains("observedTimeUnixNano"));
}

TEST_F(OtlpDestination, BatchesAreCutBySizeAndByTimeAndGzipIsUnderstood) {
    struct Case {
        std::string Options;
        int Count;
        bool EndBinding;  // the last short batch goes when the binding ends
        std::vector<size_t> Sizes;
        bool Gzip;
    };
    const Case cases[] = {
        {"BatchSize=10;FlushMilliseconds=600000", 25, true, {10, 10, 5}, false},
        {"BatchSize=1000;FlushMilliseconds=200", 7, false, {7}, false},
        {"BatchSize=4;FlushMilliseconds=600000;Compression=Gzip", 8, false, {4, 4}, true},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        // Removing the file lets each case count only its own requests.
        fs::remove(CollectorDir / "requests.jsonl");
        // A new ID per run keeps the cases' bindings apart.
        Register(Join("OTLP[URL=", Url()) + ";" + c.Options + "]", Join("OtlpBat", std::to_string(run++)));
        SendNumbers(0, c.Count);
        if (c.EndBinding) {
            // Waiting for the 20 records of full batches first ensures the unregistration sends
            // only the remaining 5.
            ASSERT_TRUE(WaitTaken(static_cast<size_t>(c.Count - 5))) << AllLines(*Dispatcher);
            Unregister();
        }
        ASSERT_TRUE(WaitTaken(static_cast<size_t>(c.Count))) << AllLines(*Dispatcher);
        ExpectAllValid();
        std::vector<size_t> sizes;
        for (const json& req : Requests()) {
            sizes.push_back(Records(req).size());
            EXPECT_EQ(req["headers"].value("content-encoding", ""), c.Gzip ? "gzip" : "");
        }
        EXPECT_EQ(sizes, c.Sizes);
        std::vector<int> expected;
        for (int n = 0; n < c.Count; ++n) expected.push_back(n);
        EXPECT_EQ(Taken(), expected);
        // Cases whose binding was not ended above end it here, so the next case starts unbound.
        if (!c.EndBinding) Unregister();
    }
}

TEST_F(OtlpDestination, BusyAnswersAreRetriedAfterRetryAfterWithoutLossOrDuplicates) {
    // Two busy answers, then 200 for every later request, gives three requests for the one batch.
    Script("503 1\n429 1\n");
    Register(Join("OTLP[URL=", Url()) + ";BatchSize=10;FlushMilliseconds=100]");
    SendNumbers(0, 10);
    ASSERT_TRUE(WaitTaken(10)) << AllLines(*Dispatcher);
    ExpectAllValid();
    const std::vector<json> requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["answered"], 503);
    EXPECT_EQ(requests[1]["answered"], 429);
    EXPECT_EQ(requests[2]["answered"], 200);
    std::vector<int> expected;
    for (int n = 0; n < 10; ++n) expected.push_back(n);
    // Exactly 0 to 9 once each: nothing was lost over the two retries and nothing came twice.
    EXPECT_EQ(Taken(), expected);
    // A retry that worked is no failure.
    EXPECT_EQ(Dispatcher->CountLog("logs not exported"), 0u) << AllLines(*Dispatcher);
}

TEST_F(OtlpDestination, ARefusedBatchIsNotRetriedAndLoggedOncePerSpell) {
    // Both the first and second batch are refused, and the third is taken.
    Script("400\n400\n");
    Register(Join("OTLP[URL=", Url()) + ";BatchSize=5;FlushMilliseconds=50]");
    SendNumbers(0, 5);
    ASSERT_TRUE(Dispatcher->WaitForLog("logs not exported (the collector answered HTTP/1.1 400 Bad Request)"))
        << AllLines(*Dispatcher);
    SendNumbers(5, 10);
    // The second batch must have been refused before the third is sent, so both refusals fall in
    // one failure spell.
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() >= 2; })) << AllLines(*Dispatcher);
    SendNumbers(10, 15);
    ASSERT_TRUE(WaitTaken(5)) << AllLines(*Dispatcher);
    // One request per batch: nothing refused was sent again.
    EXPECT_EQ(Requests().size(), 3u);
    EXPECT_EQ(Taken(), (std::vector<int>{10, 11, 12, 13, 14}));
    // Two refusals in a row are logged as one line.
    EXPECT_EQ(Dispatcher->CountLog("logs not exported"), 1u) << AllLines(*Dispatcher);
    EXPECT_TRUE(Dispatcher->WaitForLog("exports again")) << AllLines(*Dispatcher);
}

TEST_F(OtlpDestination, HeadersGoToTheCollectorAndNeverIntoTheLog) {
    // Refused once, so that the failure line names the destination too.
    Script("401\n");
    Register(Join("OTLP[URL=", Url()) + ";Headers=Authorization:Bearer s3cret-token,X-Tenant:team-blue;FlushMilliseconds=50]");
    SendNumbers(0, 1);
    ASSERT_TRUE(Dispatcher->WaitForLog("logs not exported")) << AllLines(*Dispatcher);
    SendNumbers(1, 2);
    ASSERT_TRUE(WaitTaken(1)) << AllLines(*Dispatcher);
    for (const json& req : Requests()) {
        // Header names arrive lower-cased from the collector, which is why the keys here are lower
        // case.
        EXPECT_EQ(req["headers"]["authorization"], "Bearer s3cret-token");
        EXPECT_EQ(req["headers"]["x-tenant"], "team-blue");
    }
    const std::string log = Dispatcher->LogText();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("team-blue"), std::string::npos) << log;
    // Names stay readable in the log while every value is replaced by ***.
    EXPECT_NE(log.find("Authorization:***,X-Tenant:***"), std::string::npos) << log;
}

TEST_F(OtlpDestination, BadOptionsAreRefusedAtRegistration) {
    struct Case {
        std::string Destination;
        std::string Line;
    };
    const Case cases[] = {
        {"OTLP[FlushMilliseconds=5]", "URL option not specified"},
        {"OTLP[URL=http://127.0.0.1:1;Compression=Brotli]", "\"Brotli\" is not a value of option Compression"},
        {"OTLP[URL=http://127.0.0.1:1;Headers=X-Ok:1,bad header:secret-value]", "header 2 of option Headers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Destination);
        // Each destination is refused, so reusing one ID never meets an existing binding.
        Send({Entry("OtlpBad", 91, c.Destination)});
        EXPECT_TRUE(Dispatcher->WaitForLog(c.Line)) << AllLines(*Dispatcher);
    }
    // A bad header's value must not leak even into the error line that names that header.
    EXPECT_EQ(Dispatcher->LogText().find("secret-value"), std::string::npos);
}

TEST_F(OtlpDestination, WithASpoolWhatWasSentWhileTheCollectorWasDownArrivesOnceItIsBack) {
    // Port keeps the old value, so the URL registered next points at the collector that is started
    // later.
    StopCollector();
    Register(Join("OTLP[URL=", Url()) + ";Spool=True;BatchSize=20;FlushMilliseconds=50]");
    SendNumbers(0, 50);
    // The first failure shows the dispatcher has tried and failed while the collector was down.
    ASSERT_TRUE(Dispatcher->WaitForLog("logs not exported", 20s)) << AllLines(*Dispatcher);
    SendNumbers(50, 100);
    // The restart reuses the old port, so the registered URL reaches the new collector.
    StartCollector();
    SendNumbers(100, 120);
    // The 90-second limit leaves time for spooled batches to be resent after the restart.
    ASSERT_TRUE(WaitTaken(120, 90s)) << AllLines(*Dispatcher);
    ExpectAllValid();
    std::map<int, int> seen;
    // operator[] starts each count at 0, so numbers that never arrive show up below as 0.
    for (const int n : Taken()) ++seen[n];
    // At least once, not exactly once: records may arrive twice after the outage.
    for (int n = 0; n < 120; ++n) EXPECT_GE(seen[n], 1) << "number " << n;
    // A -1 would mean a record whose body was not one of the numbered texts.
    EXPECT_EQ(seen.count(-1), 0u);
}

}  // namespace
}  // namespace vt
