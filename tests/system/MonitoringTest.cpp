// The monitoring endpoint of the real program: /metrics, /health and
// /bindings over HTTP, checked by promtool and scraped by a real Prometheus
// server.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "net/VtAsio.h"
#include "platform/VtOsProcess.h"
#include "support/ClientTestServers.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt::test {
namespace {

// A reply cut down to what the tests compare. Status stays 0 when nothing answered, which is how
// the reload test shows that an endpoint is gone.
struct TReply {
    int Status = 0;
    std::string ContentType;
    std::string Body;
};

// A new client is made for each call, with 5-second connect and read timeouts. On a refused
// connection or a timeout, httplib's Result is empty and a default TReply comes back, so Status 0
// means no HTTP reply at all.
TReply Get(uint16_t port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    const httplib::Result r = client.Get(path);
    if (!r) return {};
    return {r->status, r->get_header_value("Content-Type"), r->body};
}

// The value of the sample whose name and labels are written exactly so
// ("vantrel_x_total{channel=\"tcp\"}"); nullopt when there is none.
std::optional<double> Sample(const std::string& text, const std::string& series) {
    // Scans the exposition text one line at a time. Example: for "a
    // 1\nvantrel_x_total{channel=\"tcp\"} 3\n" and that series, the first line fails the prefix
    // test and the second yields stod("3") = 3. The required trailing space keeps "vantrel_x" from
    // matching "vantrel_x_total", and "# HELP" or "# TYPE" lines can never match.
    size_t pos = 0;
    while (pos < text.size()) {
        // find gives npos when the last line has no newline. min clamps that to the text's end, so
        // the last line is still read, and pos then passes size() and ends the loop.
        const size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line(text.data() + pos, end - pos);
        // stod reads the leading number and stops at the first character it can't use, so anything
        // after the value on that line is ignored.
        if (line.starts_with(series + " ")) return std::stod(std::string(line.substr(series.size() + 1)));
        pos = end + 1;
    }
    return std::nullopt;
}

class Monitoring : public ::testing::Test {
protected:
    // The settings are written before the process starts so that it reads them at startup. The
    // port is then taken from the log because the fixture asks for port 0.
    bool Start(const std::string& settings = "") {
        if (!settings.empty()) TTempFolders::WriteFile(Dispatcher.SettingsFile(), settings);
        if (!Dispatcher.Start()) return false;
        return ReadPort();
    }
    // skip makes the search ignore log lines written before a known count. The scan runs from the
    // newest line backwards, so the latest announced port wins. Example: with 10 lines and skip 4,
    // i runs 9, 8, …, 4.
    bool ReadPort(size_t skip = 0) {
        const std::string prefix = "Monitoring endpoint listening on http://127.0.0.1:";
        if (!Dispatcher.WaitForLog(prefix, std::chrono::seconds(10), skip)) return false;
        const std::vector<std::string> lines = Dispatcher.LogLines();
        // The test uses i before decrementing it, so i covers size()-1 down to skip; with no
        // lines, the body never runs.
        for (size_t i = lines.size(); i-- > skip;) {
            const size_t at = lines[i].find(prefix);
            if (at == std::string::npos) continue;
            // stoi reads the digits after the prefix and stops at the first character that is not
            // a digit.
            Port = static_cast<uint16_t>(std::stoi(lines[i].substr(at + prefix.size())));
            return true;
        }
        return false;
    }
    // args is taken by value, so putting the tool path first leaves the caller's vector untouched.
    test::TToolResult Vtsend(std::vector<std::string> args) {
        args.insert(args.begin(), VT_VTSEND_PATH);
        return Tools.Run(args);
    }
    std::string Metrics() { return Get(Port, "/metrics").Body; }
    // A missing series records a non-fatal failure and returns -1, so the caller's comparison
    // fails too instead of dereferencing an empty optional.
    double Value(const std::string& series) {
        const std::optional<double> v = Sample(Metrics(), series);
        EXPECT_TRUE(v) << series << " missing";
        return v.value_or(-1);
    }
    // Waits until the series has the value (counters move on other threads).
    bool WaitForValue(const std::string& series, double want) {
        // An optional compared with a double is false while the series is absent, so waiting goes
        // on until WaitUntil's default timeout.
        return WaitUntil([&] { return Sample(Metrics(), series) == want; });
    }
    std::string Tcp() const { return "127.0.0.1:" + std::to_string(Dispatcher.TcpPort()); }
    std::string Udp() const { return "127.0.0.1:" + std::to_string(Dispatcher.UdpPort()); }

    TTempFolders Folders;
    // Port 0 lets the OS choose a free port. The dispatcher announces it in the log, where
    // ReadPort finds it.
    TDispatcherProcess Dispatcher{Folders, {"-Monitoring=127.0.0.1:0"}};
    test::TToolRunner Tools{Folders};
    // Stays 0 until Start has read the announced port.
    uint16_t Port = 0;
};

TEST_F(Monitoring, CountersFollowWhatArrivesAndWhereItGoes) {
    // Type 3 is blocked: the string's characters are indexed by type code.
    ASSERT_TRUE(Start("[Categories]\r\nNoisy=1\r\n[Dispatcher]\r\nBlockedMessages=0001\r\n")) << Dispatcher.LogText();
    const std::string file = (Folders.Root() / "app.vtl").string();
    // Registers "app" and sends "one" over the local socket, which is the default when no --tcp or
    // --udp is given.
    ASSERT_EQ(Vtsend({"--id", "app", "--register", "File[Path=" + file + "]", "one"}).Status, 0);
    ASSERT_EQ(Vtsend({"--tcp", Tcp(), "--id", "app", "--count", "3", "two"}).Status, 0);
    ASSERT_EQ(Vtsend({"--udp", Udp(), "--id", "app", "--count", "2", "three"}).Status, 0);
    // "nobody" has no binding, so "lost" is received but never routed.
    ASSERT_EQ(Vtsend({"--id", "nobody", "lost"}).Status, 0);
    ASSERT_EQ(Vtsend({"--id", "app", "--category", "Noisy", "hidden"}).Status, 0);
    ASSERT_EQ(Vtsend({"--id", "app", "--type", "3", "--count", "2", "blocked"}).Status, 0);
    // "Nowhere" is no destination type, so vtsend exits with 1 and the attempt counts as refused.
    ASSERT_EQ(Vtsend({"--id", "app", "--register", "Nowhere[]"}).Status, 1);

    // Local: the registrations, "one", "lost", "hidden", "blocked" twice; each
    // vtsend also asks for the registration result, which is no message.
    EXPECT_TRUE(WaitForValue("vantrel_received_messages_total{channel=\"udp\"}", 2)) << Metrics();
    // A single snapshot, so every check sees the same moment. Trace: dispatched 6 = "one" + three
    // "two" over TCP + two "three" over UDP. "lost" is the one unrouted message. "hidden" is
    // blocked by category and the two "blocked" by type.
    const std::string m = Metrics();
    EXPECT_EQ(Sample(m, "vantrel_received_messages_total{channel=\"tcp\"}"), 3);
    EXPECT_EQ(Sample(m, "vantrel_received_messages_total{channel=\"local\"}"), 7);
    EXPECT_EQ(Sample(m, "vantrel_received_messages_total{channel=\"tls\"}"), 0);
    // Each of the three TCP messages carries at least its three-letter text, so more than 3×3
    // bytes must have arrived.
    EXPECT_GT(*Sample(m, "vantrel_received_bytes_total{channel=\"tcp\"}"), 3 * 3);
    EXPECT_EQ(Sample(m, "vantrel_registrations_total{result=\"bound\"}"), 1);
    EXPECT_EQ(Sample(m, "vantrel_registrations_total{result=\"refused\"}"), 1);
    EXPECT_EQ(Sample(m, "vantrel_dispatch_ids"), 1);
    EXPECT_EQ(Sample(m, "vantrel_dispatched_messages_total"), 6);
    EXPECT_EQ(Sample(m, "vantrel_destination_messages_total{destination=\"File\"}"), 6);
    EXPECT_EQ(Sample(m, "vantrel_unrouted_messages_total"), 1);
    EXPECT_EQ(Sample(m, "vantrel_blocked_messages_total{reason=\"category\"}"), 1);
    EXPECT_EQ(Sample(m, "vantrel_blocked_messages_total{reason=\"type\"}"), 2);
    // VT_VERSION is joined to the string literals at compile time, so the label must hold the
    // build's own version.
    EXPECT_EQ(Sample(m, "vantrel_build_info{version=\"" VT_VERSION "\"}"), 1);
    EXPECT_GT(*Sample(m, "process_resident_memory_bytes"), 1e6);
    EXPECT_GT(*Sample(m, "process_open_fds"), 3);
    // A lower bound that rules out a zero or an uptime-based value for the start time.
    EXPECT_GT(*Sample(m, "process_start_time_seconds"), 1.7e9);

    // The same registration again keeps the binding.
    ASSERT_EQ(Vtsend({"--id", "app", "--register", "File[Path=" + file + "]"}).Status, 0);
    // The counter is awaited because registrations are handled on the dispatcher's side after
    // vtsend returns.
    EXPECT_TRUE(WaitForValue("vantrel_registrations_total{result=\"kept\"}", 1)) << Metrics();

    // A frame in no known format is refused, and counted.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    // A raw socket, so that no client channel frames these bytes.
    s.connect({asio::ip::make_address("127.0.0.1"), Dispatcher.TcpPort()});
    const uint8_t bad[8] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
    asio::write(s, asio::buffer(bad));
    EXPECT_TRUE(WaitForValue("vantrel_rejected_packets_total{channel=\"tcp\"}", 1)) << Metrics();
}

TEST_F(Monitoring, RemoteDestinationsCountDeliveriesFailuresAndDrops) {
    ASSERT_TRUE(Start());
    // Nothing listens on that port: each delivery fails.
    const std::string dead = "TCP[Host=127.0.0.1;Port=" + std::to_string(FreeTcpPort()) + "]";
    ASSERT_EQ(Vtsend({"--id", "fwd", "--register", dead}).Status, 0);
    ASSERT_EQ(Vtsend({"--id", "fwd", "--count", "3", "x"}).Status, 0);
    EXPECT_TRUE(WaitForValue("vantrel_destination_failures_total{destination=\"TCP\"}", 3)) << Metrics();
    // Failed deliveries are not counted as delivered. They also do not stay queued or show up as
    // queue_full drops.
    EXPECT_EQ(Value("vantrel_destination_messages_total{destination=\"TCP\"}"), 0);
    EXPECT_EQ(Value("vantrel_destination_queue_messages{destination=\"TCP\"}"), 0);
    EXPECT_EQ(Value("vantrel_destination_dropped_messages_total{destination=\"TCP\",reason=\"queue_full\"}"), 0);
}

TEST_F(Monitoring, AFullDestinationQueueCountsItsDrops) {
    // A remote that accepts and never answers holds the lane's first message;
    // with room for one more, each further message drops the oldest waiting.
    test::TTestStreamServer silent{test::TReplyMode::Silent};
    ASSERT_TRUE(Start());
    // QueueSize=1 leaves room for one waiting message behind the one the silent server holds.
    const std::string dest = "TCP[Host=127.0.0.1;Port=" + std::to_string(silent.Port()) + ";QueueSize=1]";
    ASSERT_EQ(Vtsend({"--id", "slow", "--register", dest}).Status, 0);
    // Six messages: one held, one waiting, four dropped.
    ASSERT_EQ(Vtsend({"--id", "slow", "--count", "6", "x"}).Status, 0);
    // The first is with the remote, one waits; four were dropped (the
    // registration's own frame may be the one held instead of a message).
    EXPECT_TRUE(WaitUntil([&] {
        const std::optional<double> dropped = Sample(
            Metrics(), "vantrel_destination_dropped_messages_total{destination=\"TCP\",reason=\"queue_full\"}");
        return dropped && *dropped >= 4;
    })) << Metrics();
    // At most the one that may wait (the lane may have taken it meanwhile).
    EXPECT_LE(Value("vantrel_destination_queue_messages{destination=\"TCP\"}"), 1);
    // Every drop in this setup comes from the queue limit, so the spool reason stays at zero.
    EXPECT_EQ(Value("vantrel_destination_dropped_messages_total{destination=\"TCP\",reason=\"spool_full\"}"), 0);
}

TEST_F(Monitoring, BindingsAreListedWithTheirDatesAndPasswordsMasked) {
    ASSERT_TRUE(Start());
    // The password sits in the destination text, which /bindings must show without it.
    ASSERT_EQ(Vtsend({"--id", "web", "--register", "HTTP[URL=http://127.0.0.1:1/x;ProxyPassword=s3cret]"}).Status, 0);
    ASSERT_EQ(Vtsend({"--id", "file", "--register", "File[Path=" + (Folders.Root() / "a.vtl").string() + "]"}).Status,
              0);
    nlohmann::json list;
    // The list is published at most once a second.
    ASSERT_TRUE(WaitUntil([&] {
        // Both the content type and the exact count are awaited, because the list is republished
        // at intervals and may lag the registrations.
        const TReply r = Get(Port, "/bindings");
        if (r.Status != 200 || r.ContentType != "application/json") return false;
        list = nlohmann::json::parse(r.Body);
        return list.size() == 2;
    }));
    // "file" comes first although "web" was registered first, so the expected order is by ID.
    EXPECT_EQ(list[0]["id"], "file");
    EXPECT_EQ(list[1]["id"], "web");
    const std::string web = list[1]["destination"];
    EXPECT_EQ(web.find("s3cret"), std::string::npos) << web;
    // The key and everything before it survive; only the value after "ProxyPassword=" is hidden.
    EXPECT_NE(web.find("HTTP[URL=http://127.0.0.1:1/x;ProxyPassword="), std::string::npos) << web;
    // "2026-12-13"
    const auto date = [](const std::string& d) {
        // Checks only the YYYY-MM-DD shape: length 10, dashes at 4 and 7, digits elsewhere.
        if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
        for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
            if (d[i] < '0' || d[i] > '9') return false;
        return true;
    };
    for (const auto& b : list) {
        EXPECT_TRUE(date(b["firstRegistered"])) << b;
        EXPECT_TRUE(date(b["expires"])) << b;
        // With fixed-width, zero-padded dates, string order is date order, so a plain string
        // comparison shows that expiry is later.
        EXPECT_GT(std::string(b["expires"]), std::string(b["firstRegistered"]));
    }
}

TEST_F(Monitoring, HealthFailsWhileTheDispatchThreadIsStuckAndRecovers) {
    // The test hold stands for a destination that blocks: a message for its
    // ID keeps the dispatch thread until the FIFO is opened for reading.
    const std::filesystem::path fifo = Folders.Root() / "hold.fifo";
    // The FIFO must exist before the dispatcher starts, because its path is passed through the
    // environment.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Set before Start so that the dispatcher process inherits the variable.
    Folders.SetEnv("VANTREL_TEST_HOLD_FIFO", fifo.string());
    ASSERT_TRUE(Start());
    // The exact body, trailing newline included, while nothing is held.
    EXPECT_EQ(Get(Port, "/health").Body, "{\"status\":\"ok\"}\n");
    ASSERT_EQ(Vtsend({"--id", "VtTestHold", "held"}).Status, 0);
    // These three queue behind the held message; the queue gauge later shows them.
    ASSERT_EQ(Vtsend({"--id", "behind", "--count", "3", "waiting"}).Status, 0);

    TReply health;
    ASSERT_TRUE(WaitUntil(
        [&] {
            health = Get(Port, "/health");
            return health.Status == 503;
        },
        std::chrono::seconds(30)))
        << health.Status << " " << health.Body;
    // While stuck, /health answers 503 with a JSON body naming exactly one reason.
    const nlohmann::json failing = nlohmann::json::parse(health.Body);
    EXPECT_EQ(failing["status"], "failing");
    ASSERT_EQ(failing["reasons"].size(), 1u);
    EXPECT_NE(std::string(failing["reasons"][0]).find("dispatch thread"), std::string::npos) << health.Body;
    // The rest of the endpoint answers meanwhile.
    EXPECT_EQ(Value("vantrel_queue_messages"), 3);

    { std::ifstream release(fifo); }
    EXPECT_TRUE(WaitUntil([&] { return Get(Port, "/health").Status == 200; }, std::chrono::seconds(20)));
    // "behind" has no binding, so all three end up unrouted once the thread moves again.
    EXPECT_TRUE(WaitForValue("vantrel_unrouted_messages_total", 3));
}

TEST_F(Monitoring, ReloadMovesTheEndpointAndTheSettingsChooseIt) {
    // A second process without the -Monitoring flag, so only the settings choose the address. It
    // shares Folders with the fixture's Dispatcher, which this test never starts.
    TDispatcherProcess fromSettings{Folders};
    const uint16_t first = FreeTcpPort();
    TTempFolders::WriteFile(fromSettings.SettingsFile(), "[Monitoring]\r\nAddress=127.0.0.1:" + std::to_string(first) + "\r\n");
    ASSERT_TRUE(fromSettings.Start());
    ASSERT_TRUE(WaitUntil([&] { return Get(first, "/health").Status == 200; }));

    const uint16_t second = FreeTcpPort();
    // Lines written before the reload are skipped, so only the new "changed" line can match.
    const size_t skip = fromSettings.LogLines().size();
    TTempFolders::WriteFile(fromSettings.SettingsFile(), "[Monitoring]\r\nAddress=127.0.0.1:" + std::to_string(second) + "\r\n");
    fromSettings.Signal("HUP");
    ASSERT_TRUE(fromSettings.WaitForLog("Monitoring address changed from \"127.0.0.1:" + std::to_string(first) +
                                            "\" to \"127.0.0.1:" + std::to_string(second) + "\"",
                                        std::chrono::seconds(10), skip))
        << fromSettings.LogText();
    EXPECT_TRUE(WaitUntil([&] { return Get(second, "/health").Status == 200; }));
    // Status 0 means no connection, so the old listener was closed, not just left idle.
    EXPECT_EQ(Get(first, "/health").Status, 0) << "the old endpoint still answers";

    // A bad address: an Error line, and no endpoint.
    const size_t skip2 = fromSettings.LogLines().size();
    // A host name in place of a numeric address is refused.
    TTempFolders::WriteFile(fromSettings.SettingsFile(), "[Monitoring]\r\nAddress=localhost:9434\r\n");
    fromSettings.Signal("HUP");
    EXPECT_TRUE(fromSettings.WaitForLog("Monitoring address \"localhost:9434\" is not ADDRESS:PORT",
                                        std::chrono::seconds(10), skip2))
        << fromSettings.LogText();
    // After the refused address the previous endpoint closes as well; a bad address leaves no
    // endpoint.
    EXPECT_TRUE(WaitUntil([&] { return Get(second, "/health").Status == 0; }));
    fromSettings.Stop();
}

TEST_F(Monitoring, AnswersOnlyWhatItServes) {
    ASSERT_TRUE(Start());
    struct TCase {
        std::string Request;
        std::string StatusLine;
    };
    // Each raw request is paired with the status line it must get. The 10000-byte header value is
    // there to draw a 431, and the HTTP/2.0 request a 505.
    const TCase cases[] = {
        {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
        {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
        {"nonsense\r\n\r\n", "HTTP/1.1 400 "},
        {"GET / HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"HEAD /health HTTP/1.1\r\n\r\n", "HTTP/1.1 200 "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Request.substr(0, 40));
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        // A new connection for each case, so one case's reply cannot run into the next.
        s.connect({asio::ip::make_address("127.0.0.1"), Port});
        asio::error_code ec;
        asio::write(s, asio::buffer(c.Request), ec);
        std::string reply;
        char buf[4096];
        // Reads until an error such as end of stream, so the loop relies on the server closing the
        // connection after each reply.
        for (;;) {
            const size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            reply.append(buf, n);
        }
        EXPECT_TRUE(reply.starts_with(c.StatusLine)) << reply.substr(0, 200);
        if (c.Request.starts_with("HEAD")) {
            // A reply to HEAD must stop at the blank line after the headers, with no body.
            EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
        }
    }
}

TEST_F(Monitoring, PromtoolAcceptsTheMetrics) {
    ASSERT_TRUE(Start());
    ASSERT_EQ(Vtsend({"--id", "x", "--register", "File[Path=" + (Folders.Root() / "x.vtl").string() + "]", "m"}).Status,
              0);
    const std::string promtool = os::FindOnPath("promtool");
    ASSERT_FALSE(promtool.empty()) << "promtool is missing: run scripts/install-deps.sh";
    const TReply r = Get(Port, "/metrics");
    ASSERT_EQ(r.Status, 200);
    // The content type of the Prometheus text exposition format, version 0.0.4.
    EXPECT_EQ(r.ContentType, "text/plain; version=0.0.4; charset=utf-8");
    // The scraped body is fed to promtool on standard input.
    const test::TToolResult check = Tools.Run({promtool, "check", "metrics"}, r.Body);
    // promtool reports lint findings on standard error with status 3, and
    // format errors with status 1.
    EXPECT_EQ(check.Status, 0) << check.Out << check.Err;
}

TEST_F(Monitoring, APrometheusServerScrapesTheCounters) {
    ASSERT_TRUE(Start());
    ASSERT_EQ(Vtsend({"--id", "x", "--register", "File[Path=" + (Folders.Root() / "x.vtl").string() + "]", "--count",
                      "7", "m"})
                  .Status,
              0);
    const std::string prometheus = os::FindOnPath("prometheus");
    ASSERT_FALSE(prometheus.empty()) << "prometheus is missing: run scripts/install-deps.sh";
    const std::filesystem::path config = Folders.Root() / "prometheus.yml";
    // A one-second scrape interval keeps the waits below short.
    TTempFolders::WriteFile(config, "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: vantrel\n"
                                    "    static_configs:\n      - targets: ['127.0.0.1:" +
                                        std::to_string(Port) + "']\n");
    const uint16_t web = FreeTcpPort();
    // The name "prometheus" is the handle that Err and Finish use later.
    const int32_t pid = Tools.Start({prometheus, "--config.file=" + config.string(),
                                     "--storage.tsdb.path=" + (Folders.Root() / "tsdb").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                                    "prometheus");
    ASSERT_GT(pid, 0);
    httplib::Client client("127.0.0.1", web);
    client.set_read_timeout(5);
    const auto query = [&](const std::string& q) -> std::optional<std::string> {
        const httplib::Result r = client.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
        if (!r || r->status != 200) return std::nullopt;
        // Parsing with exceptions off gives a discarded value on bad JSON. An empty result means
        // the series has not been scraped yet.
        const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
        if (j.is_discarded() || j["data"]["result"].empty()) return std::nullopt;
        // Each result value is a pair of timestamp and value text, so the sample arrives as a
        // string such as "7".
        return std::string(j["data"]["result"][0]["value"][1]);
    };
    EXPECT_TRUE(WaitUntil([&] { return query("up{job=\"vantrel\"}") == "1"; }, std::chrono::seconds(60)))
        << Tools.Err("prometheus");
    // Registration and the seven messages over the local socket.
    EXPECT_TRUE(WaitUntil([&] { return query("vantrel_received_messages_total{channel=\"local\"}") == "8"; },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(WaitUntil([&] { return query("vantrel_destination_messages_total{destination=\"File\"}") == "7"; },
                          std::chrono::seconds(30)));
    // TERM first, so that Finish waits for a normal exit.
    os::SignalProcess(pid, "TERM");
    Tools.Finish(pid, "prometheus");
}

TEST_F(Monitoring, StatusAndBindingsFromTheCommandLine) {
    // The program finds the dispatcher by the same runtime folder as the tools.
    Folders.PointEnvironmentHere();
    const std::string program = TDispatcherProcess::ProgramPath();
    // Before Start nothing answers, so status exits with 1 and says where it looked.
    const test::TToolResult none = Tools.Run({program, "status"});
    EXPECT_EQ(none.Status, 1);
    EXPECT_NE(none.Err.find("no dispatcher answers at "), std::string::npos) << none.Err;

    ASSERT_TRUE(Start());
    // Two destinations separated by a comma. The registration plus two "hello" messages make three
    // local messages.
    ASSERT_EQ(Vtsend({"--id", "app", "--register",
                      "File[Path=" + (Folders.Root() / "app.vtl").string() + "],HTTP[URL=http://127.0.0.1:1/;ProxyPassword=pw77]",
                      "--count", "2", "hello"})
                  .Status,
              0);
    // The bindings output begins with "app  since " once the binding is published; the checks
    // below wait for that.
    ASSERT_TRUE(WaitUntil([&] { return Tools.Run({program, "bindings"}).Out.find("app  since ") == 0; }));

    const test::TToolResult text = Tools.Run({program, "status"});
    EXPECT_EQ(text.Status, 0) << text.Err;
    EXPECT_NE(text.Out.find("Status:        ok\n"), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("Bindings:      1\n"), std::string::npos) << text.Out;
    // local 3 = the registration frame + two "hello".
    EXPECT_NE(text.Out.find("Received:      local 3,"), std::string::npos) << text.Out;

    const test::TToolResult json = Tools.Run({program, "status", "--json"});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const nlohmann::json status = nlohmann::json::parse(json.Out);
    EXPECT_EQ(status["status"], "ok");
    EXPECT_EQ(status["bindings"], 1);
    EXPECT_EQ(status["received"]["local"]["messages"], 3);
    EXPECT_EQ(status["registrations"]["bound"], 1);
    // The same figures as the endpoint's.
    EXPECT_EQ(status["dispatched"], Value("vantrel_dispatched_messages_total"));

    const test::TToolResult bindings = Tools.Run({program, "bindings", "--json"});
    ASSERT_EQ(bindings.Status, 0) << bindings.Err;
    const nlohmann::json list = nlohmann::json::parse(bindings.Out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "app");
    // The password is masked in both the JSON and the text form of the bindings.
    EXPECT_EQ(bindings.Out.find("pw77"), std::string::npos) << bindings.Out;
    EXPECT_EQ(Tools.Run({program, "bindings"}).Out.find("pw77"), std::string::npos);

    // An output format the command does not know ends with exit status 2.
    EXPECT_EQ(Tools.Run({program, "status", "--yaml"}).Status, 2);
}

}  // namespace
}  // namespace vt::test
