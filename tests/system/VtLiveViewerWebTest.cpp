// The real vtliveviewer program with --web: its page and its stream of
// Server-Sent Events over plain HTTP, fed by messages on its socket.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/VtClientChannels.h"
#include "core/VantrelMessage.h"
#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::TTempFolders;
using test::TToolRunner;
using test::WaitUntil;

// Path of the viewer program, taken from a build-time macro; every test starts or runs this one
// binary.
const std::string kViewer = VT_VTLIVEVIEWER_PATH;

// Only the text varies between calls. The first test expects the other fields back unchanged in
// the JSON: MsgType 3, DispatchID "Web", Category "Net", CategoryColor 255 (0x000000FF) and
// AppName "WebTest".
TVantrelMessage Entry(const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(3);
    m.SetDispatchID("Web");
    m.SetMsgText(text);
    m.SetCategory("Net");
    m.SetCategoryColor(0x000000FF);
    m.SetAppName("WebTest");
    m.SetTimeStamp({3600000, 739000});
    return m;
}

// "#7 text".
std::string Numbered(int i, const std::string& text) {
    // The drop test gives each of its 400 identical fillers a number this way, so the order of the
    // received events can be checked one by one.
    std::string out = "#";
    out += std::to_string(i);
    out += ' ';
    out += text;
    return out;
}

// An HTTP connection read in pieces, each read bounded in time.
class THttpClient {
public:
    // The receive buffer is set before connect, so the small size applies to the whole connection.
    // Watch(port, 4096) uses this so that a reader that never reads backs up after little data.
    explicit THttpClient(uint16_t port, int receiveBuffer = 0) : FSocket(FIo) {
        FSocket.open(asio::ip::tcp::v4());
        if (receiveBuffer > 0) FSocket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        FSocket.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void Send(const std::string& bytes) { asio::write(FSocket, asio::buffer(bytes)); }
    // The request carries only a Host header. The method and host are parameters so the page test
    // can send HEAD, POST and foreign Host values.
    void Get(const std::string& path, const std::string& method = "GET", const std::string& host = "127.0.0.1") {
        Send(method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    }
    // Reads what comes within `timeout`, adding it to Text; false once the peer has closed.
    bool ReadSome(std::chrono::milliseconds timeout) {
        // Once the peer has closed, no further read is started and Text stays as it is.
        if (Closed) return false;
        std::array<char, 65536> buffer;
        asio::error_code result = asio::error::timed_out;
        size_t got = 0;
        // The handler writes to locals by reference, so it must have run before this method
        // returns; the code below makes sure of that.
        FSocket.async_read_some(asio::buffer(buffer), [&](const asio::error_code& ec, size_t n) {
            result = ec;
            got = n;
        });
        // A finished run leaves the context stopped, and without restart the next run_for would
        // return at once and never run the read.
        FIo.restart();
        // This returns early once the read completes, because the context then has no work left
        // and stops.
        FIo.run_for(timeout);
        // If the context is not stopped, the read is still pending at the timeout. Cancel makes it
        // complete with operation_aborted, and run() waits for that handler, so buffer and locals
        // are not used after return.
        if (!FIo.stopped()) {
            FSocket.cancel();
            FIo.run();
        }
        Text.append(buffer.data(), got);
        // operation_aborted only means this read timed out. Any other error, end of stream
        // included, marks the connection closed for good.
        if (result && result != asio::error::operation_aborted) Closed = true;
        return !Closed;
    }
    // Reads until `done` holds for Text, the peer closes or the time runs out.
    template <class Pred>
    bool ReadUntil(Pred done, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // Each ReadSome waits at most 100 ms, so `done` is checked again at least that often until
        // the deadline.
        while (!done(Text) && std::chrono::steady_clock::now() < end)
            if (!ReadSome(100ms)) break;
        // The result is `done` on the final Text, so a peer that closes before the condition holds
        // yields false.
        return done(Text);
    }
    // The whole answer to a one-off request.
    std::string ReadAll() {
        // The predicate ignores the text and waits only for Closed. This relies on the viewer
        // closing the connection after a one-off reply, within 10 s.
        ReadUntil([this](const std::string&) { return Closed; }, 10s);
        return Text;
    }

    // Holds every byte received, status line and headers included; EventData skips those itself.
    std::string Text;
    bool Closed = false;

private:
    asio::io_context FIo;
    asio::ip::tcp::socket FSocket;
};

// The data of every complete event in a stream's text, in order.
std::vector<std::string> EventData(const std::string& text) {
    std::vector<std::string> out;
    // The headers end at the first CRLF blank line, and events are separated by a bare "\n\n".
    const size_t body = text.find("\r\n\r\n");
    if (body == std::string::npos) return out;
    size_t pos = body + 4;
    while (true) {
        const size_t end = text.find("\n\n", pos);
        if (end == std::string::npos) break;
        const std::string event = text.substr(pos, end - pos);
        // Only events that start with "data: " are kept, so the opening "retry: 2000" event is
        // skipped. A last event without its closing "\n\n" is incomplete and not counted. Example:
        // "...\r\n\r\nretry: 2000\n\ndata: {}\n\n" yields one entry, "{}".
        if (event.rfind("data: ", 0) == 0) out.push_back(event.substr(6));
        pos = end + 2;
    }
    return out;
}

class LiveViewerWeb : public ::testing::Test {
protected:
    LiveViewerWeb() : FRunner(FFolders) {}
    ~LiveViewerWeb() override {
        // FPid is set only by Start, so a test that never started the viewer kills nothing.
        if (FPid > 0) {
            os::SignalProcess(FPid, "KILL");
            os::WaitProcess(FPid, 5s);
        }
    }

    // The viewer listens for messages on this socket in the runtime folder, and TVtLocalChannel
    // connects to the same path to feed it.
    std::string SocketPath() const { return (FFolders.Runtime() / "VtLiveViewer.sock").string(); }

    // Starts the viewer on a port the system picks and returns that port.
    uint16_t Start(std::vector<std::string> args = {"--web=127.0.0.1:0", "--quiet"}) {
        args.insert(args.begin(), kViewer);
        FPid = FRunner.Start(args, "viewer");
        // The viewer reports on stderr that it is listening; until then the port is not known.
        EXPECT_TRUE(WaitUntil([&] { return FRunner.Err("viewer").find("listening on") != std::string::npos; }))
            << FRunner.Err("viewer");
        const std::string err = FRunner.Err("viewer");
        const std::string marker = "page at http://127.0.0.1:";
        const size_t at = err.find(marker);
        if (at == std::string::npos) return 0;
        // The port follows the marker, and stoi stops at the first non-digit. With port 0 in
        // --web, the system picks the port and this is the only place to learn it. A return of 0
        // means the marker was missing, which each test asserts against.
        return static_cast<uint16_t>(std::stoi(err.substr(at + marker.size())));
    }

    // Opens /events and waits for the head of the stream.
    std::unique_ptr<THttpClient> Watch(uint16_t port, int receiveBuffer = 0) {
        auto c = std::make_unique<THttpClient>(port, receiveBuffer);
        c->Get("/events");
        // Waiting for the "retry: " event means the headers have arrived and the stream has begun
        // before the test sends any message.
        EXPECT_TRUE(c->ReadUntil([](const std::string& t) { return t.find("retry: ") != std::string::npos; }))
            << c->Text;
        return c;
    }

    TTempFolders FFolders;
    TToolRunner FRunner;
    int32_t FPid = 0;
};

TEST_F(LiveViewerWeb, StreamsEveryMessageAsJsonInOrderAndPrintsNothingWhenQuiet) {
    const uint16_t port = Start();
    ASSERT_NE(port, 0);
    auto watcher = Watch(port);
    EXPECT_NE(watcher->Text.find("Content-Type: text/event-stream"), std::string::npos) << watcher->Text;
    // The stream has no set end, so it must carry no Content-Length, and its first event is retry
    // 2000 right after the headers.
    EXPECT_EQ(watcher->Text.find("Content-Length"), std::string::npos) << watcher->Text;
    EXPECT_NE(watcher->Text.find("\r\n\r\nretry: 2000\n\n"), std::string::npos) << watcher->Text;

    constexpr int kCount = 300;
    TVtLocalChannel channel(SocketPath());
    // Newlines, quotes, CRLF and non-ASCII bytes in text and details test the JSON escaping. A raw
    // "\n\n" inside the data would split the event in two.
    TVantrelMessage first = Entry("line 1\nline 2 \"quoted\" \xC3\xA9");
    first.SetDetails("a\r\nb");
    channel.SendMessage(first, TVtPayloadFormat::Packet);
    // Odd i are sent compressed and even i as plain packets, so both formats must reach the stream
    // in send order.
    for (int i = 1; i < kCount; ++i)
        channel.SendMessage(Entry(std::string("message ") + std::to_string(i)),
                            i % 2 ? TVtPayloadFormat::Compressed : TVtPayloadFormat::Packet);
    // The wait accepts 300 or more events, and the ASSERT_EQ after it then rules out extra ones.
    ASSERT_TRUE(watcher->ReadUntil([](const std::string& t) { return EventData(t).size() >= kCount; }))
        << EventData(watcher->Text).size();

    const std::vector<std::string> events = EventData(watcher->Text);
    ASSERT_EQ(events.size(), static_cast<size_t>(kCount));
    const nlohmann::json j = nlohmann::json::parse(events[0]);
    EXPECT_EQ(j["MsgText"], "line 1\nline 2 \"quoted\" \xC3\xA9");
    EXPECT_EQ(j["Details"], "a\r\nb");
    EXPECT_EQ(j["MsgType"], 3);
    EXPECT_EQ(j["DispatchID"], "Web");
    EXPECT_EQ(j["Category"], "Net");
    EXPECT_EQ(j["CategoryColor"], 255);
    EXPECT_EQ(j["AppName"], "WebTest");
    EXPECT_TRUE(j["Time"].is_string());
    for (int i = 1; i < kCount; ++i)
        EXPECT_EQ(nlohmann::json::parse(events[static_cast<size_t>(i)])["MsgText"], std::string("message ") + std::to_string(i));
    // With --quiet, nothing at all is printed to stdout while the messages are streamed.
    EXPECT_EQ(FRunner.Out("viewer"), "");
}

// A browser that stops reading is cut off once its share of the stream
// passes the bound; the viewer keeps answering the sender and every other
// browser gets everything.
TEST_F(LiveViewerWeb, DropsAWatcherThatStopsReadingWhileAnotherGetsEverything) {
    const uint16_t port = Start();
    ASSERT_NE(port, 0);
    // Stalled never reads again after its stream head, so its small receive buffer stays full.
    auto stalled = Watch(port, 4096);
    auto reader = Watch(port);

    constexpr int kCount = 400;
    const std::string filler(32 * 1024, 'x');  // 400 x 32 KiB: well past the bound and what the kernel holds
    // The sender stays at most 1 MiB ahead of the reader: a reader that keeps
    // up must get everything, however fast the sender is.
    std::atomic<int> received{0};
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        TVtLocalChannel channel(SocketPath());
        for (int i = 0; i < kCount; ++i) {
            // Example: when i is 32 and received is still 0, the sender waits. The WaitUntil
            // result is ignored, so after 30 s it sends anyway.
            WaitUntil([&] { return i - received < 32; }, 30s);
            channel.SendMessage(Entry(Numbered(i, filler)), TVtPayloadFormat::Packet);
        }
        sent = true;
    });
    // Where the last counted event began. Each call resumes from here, so repeated predicate calls
    // count every event once.
    size_t scanned = 0;
    const bool all = reader->ReadUntil(
        [&](const std::string& t) {
            // Each data event follows the "\n\n" that ends the event before it, the first one
            // included after the retry event. scanned is set to the "data: " just found so the
            // next search moves past it.
            for (size_t at = t.find("\n\ndata: ", scanned); at != std::string::npos; at = t.find("\n\ndata: ", scanned)) {
                scanned = at + 2;
                ++received;
            }
            // The last event is complete.
            return received >= kCount && t.size() >= 2 && t.compare(t.size() - 2, 2, "\n\n") == 0;
        },
        60s);
    // This releases the sender if the reader gave up early, so join does not wait 30 s for each
    // remaining message.
    received = kCount;
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(all) << reader->Closed << " " << reader->Text.size();
    const std::vector<std::string> events = EventData(reader->Text);
    ASSERT_EQ(events.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(nlohmann::json::parse(events[static_cast<size_t>(i)])["MsgText"],
                  Numbered(i, filler));

    // The stalled one finds its stream ended part of the way.
    EXPECT_TRUE(stalled->ReadUntil([&](const std::string&) { return stalled->Closed; }, 30s));
    const size_t got = EventData(stalled->Text).size();
    // Fewer than all events reached the stalled watcher before its stream was ended.
    EXPECT_LT(got, static_cast<size_t>(kCount));
    // Dropping the stalled watcher left the other one's connection open.
    EXPECT_TRUE(reader->Closed == false);
}

TEST_F(LiveViewerWeb, ServesThePageWithItsHeadersAndRefusesEverythingElse) {
    const uint16_t port = Start();
    ASSERT_NE(port, 0);
    struct TCase {
        std::string Method, Path, Host;
        std::string Status;
        std::string ContentType;  // "" when not checked
        bool HasBody;
    };
    // localhost and a bracketed IPv6 address with a port are accepted as Host.
    // "127.0.0.1.example.com" begins with an accepted address yet is refused, so the host is
    // compared whole, not by prefix. HEAD on /events gets the stream headers but no body.
    const TCase cases[] = {
        {"GET", "/", "127.0.0.1", "200", "text/html; charset=utf-8", true},
        {"GET", "/app.js", "localhost:9480", "200", "text/javascript; charset=utf-8", true},
        {"GET", "/app.css", "[::1]:9480", "200", "text/css; charset=utf-8", true},
        {"HEAD", "/", "127.0.0.1", "200", "text/html; charset=utf-8", false},
        {"HEAD", "/events", "127.0.0.1", "200", "text/event-stream; charset=utf-8", false},
        {"GET", "/index.html", "127.0.0.1", "404", "", true},
        {"GET", "/../etc/passwd", "127.0.0.1", "404", "", true},
        {"POST", "/", "127.0.0.1", "405", "", true},
        // A name of another site pointed at this machine.
        {"GET", "/events", "logs.example.com", "403", "", true},
        {"GET", "/", "127.0.0.1.example.com:9480", "403", "", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Method + " " + c.Path + " Host " + c.Host);
        THttpClient client(port);
        client.Get(c.Path, c.Method, c.Host);
        const std::string reply = client.ReadAll();
        // The reply must start with the status line; the trailing space keeps "200" from matching
        // a longer code.
        EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.Status + " ", 0), 0u) << reply;
        if (!c.ContentType.empty()) {
            EXPECT_NE(reply.find(std::string("\r\nContent-Type: ") + c.ContentType + "\r\n"), std::string::npos) << reply;
        }
        const size_t body = reply.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << reply;
        // A body is anything after the blank line. HEAD replies must have none, and the 404, 405
        // and 403 replies must have one.
        EXPECT_EQ(body + 4 < reply.size(), c.HasBody) << reply;
        if (c.Status == "200") {
            // Only 200 replies are checked for these headers; the error replies are checked for
            // status and body alone.
            EXPECT_NE(reply.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'self';"), std::string::npos)
                << reply;
            EXPECT_NE(reply.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << reply;
        }
    }
    // The page loads its script and style from itself, nothing inline.
    THttpClient page(port);
    page.Get("/");
    const std::string html = page.ReadAll();
    EXPECT_NE(html.find("<script src=\"app.js\" defer></script>"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("://"), std::string::npos) << "no address of elsewhere in the page";
}

TEST_F(LiveViewerWeb, PrintsTheMessagesAsWellUnlessQuiet) {
    const uint16_t port = Start({"--web=0", "--json"});
    ASSERT_NE(port, 0);
    auto watcher = Watch(port);
    TVtLocalChannel(SocketPath()).SendMessage(Entry("both"), TVtPayloadFormat::Packet);
    EXPECT_TRUE(watcher->ReadUntil([](const std::string& t) { return EventData(t).size() == 1; }));
    EXPECT_TRUE(FRunner.WaitForOutput("viewer", [](const std::string& out) {
        return out.find("\"MsgText\":\"both\"") != std::string::npos;
    }));
}

TEST_F(LiveViewerWeb, RefusesABadOrTakenAddress) {
    asio::io_context io;
    // While this acceptor lives, its port is bound, so the viewer's bind to that port in the last
    // case must fail.
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string takenPort = std::to_string(taken.local_endpoint().port());
    struct TCase {
        std::string Arg;
        int Status;
        std::string Error;
    };
    // Status 2 is a malformed argument: a host name, a port above 65535, or an IPv6 address
    // without brackets. Status 1 is a well-formed address that cannot be bound.
    const TCase cases[] = {
        {"--web=localhost:9480", 2, "is not [ADDRESS:]PORT"},
        {"--web=127.0.0.1:70000", 2, "is not [ADDRESS:]PORT"},
        {"--web=::1:9480", 2, "is not [ADDRESS:]PORT"},
        {std::string("--web=127.0.0.1:") + takenPort, 1, std::string("cannot serve the page at 127.0.0.1:") + takenPort},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Arg);
        const test::TToolResult r = FRunner.Run({kViewer, c.Arg});
        EXPECT_EQ(r.Status, c.Status) << r.Err;
        EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
    }
}

}  // namespace
}  // namespace vt
