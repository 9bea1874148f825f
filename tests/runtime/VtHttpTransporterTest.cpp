// The HTTP destination against a real HTTP server on loopback, directly and
// through a real proxy with basic authentication.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"
#include "receivers/VtReceivers.h"
#include "support/DispatcherProcess.h"
#include "support/HostLookupStub.h"
#include "support/ReceiverTestSupport.h"
#include "support/TempFolders.h"
#include "transporters/VtHttpTransporter.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One recorded request. Path is the path without the query and Target is the full request target
// with its query, so tests can check the joined path and the encoded Alias separately; Host is the
// Host header as the client sent it.
struct TRequest {
    std::string Method, Path, Target, Body, Host;
};

// An HTTP server on a free port of 127.0.0.1 that records every request to
// any path and answers 200, or what the test sets.
class TTestHttpServer {
public:
    // The handler is registered before binding, and the server listens on its own thread; waiting
    // for is_running keeps a test from posting before the server accepts.
    TTestHttpServer() {
        // The pattern ".*" matches every path, so "/in/message" and "//message" are both recorded;
        // only POST requests are handled.
        FServer.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The request is recorded before any delay, so it shows up in Requests() even when
                // the client has already given up waiting.
                std::lock_guard lock(FLock);
                FRequests.push_back({req.method, req.path, req.target, req.body, req.get_header_value("Host")});
            }
            // A positive Delay holds the reply back to model a slow server.
            if (Delay.count() > 0) std::this_thread::sleep_for(Delay);
            // A non-2xx Status makes the client report a failed request;
            // FailuresAreLoggedPerRequest sets 500.
            res.status = Status;
            res.set_content("ignored reply body", "text/plain");
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        test::WaitUntil([&] { return FServer.is_running(); });
    }
    // listen_after_bind returns only after stop(), so joining without stopping first would hang.
    ~TTestHttpServer() {
        FServer.stop();
        FThread.join();
    }
    int Port() const { return FPort; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }
    // Returns a copy taken under the lock, so the caller can read it while the handler thread
    // appends.
    std::vector<TRequest> Requests() {
        std::lock_guard lock(FLock);
        return FRequests;
    }

    int Status = 200;
    std::chrono::milliseconds Delay{0};

private:
    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
    std::mutex FLock;
    std::vector<TRequest> FRequests;
};

// Builds the same simple type-1 message on every call, with a fixed timestamp, so its transport
// packet can be compared byte for byte.
TVantrelMessage Entry(const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID("LocalApp");
    m.SetMsgText(text);
    m.SetAppName("Sender");
    m.SetTimeStamp({3600000, 739000});
    return m;
}

// Queue, Host and TakeMessages come from test::TQueueFixture. Server is the last member, so it is
// destroyed first.
class HttpDestination : public ::testing::Test, public test::TQueueFixture {
protected:
    // The destination name is set before the options are applied. An option text that is rejected
    // fails the calling test, and the text is printed with the failure.
    std::unique_ptr<TVtHttpTransporter> Make(const std::string& options) {
        auto t = std::make_unique<TVtHttpTransporter>();
        t->SetDestinationDetails("HTTP");
        t->SetOptions(options);
        EXPECT_FALSE(t->InvalidDestinationDetails()) << options;
        return t;
    }
    // Decodes a body the way the dispatcher's UDP receiver decodes a datagram.
    std::unique_ptr<TVantrelMessage> Decode(const std::string& body) {
        // The UDP receiver puts what it decodes on Queue. Decode waits up to one second for one
        // message and returns nullptr when the body yields none.
        Udp.HandleDatagram(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        auto got = TakeMessages(1, 1s);
        return got.empty() ? nullptr : std::move(got[0]);
    }
    std::vector<std::string> SendErrors() const {
        std::vector<std::string> out;
        // Every log entry must be an error; all texts are returned so a test can count them.
        for (const test::TLogEntry& e : Host.Log()) {
            EXPECT_EQ(e.Type, lmError) << e.Text;
            out.push_back(e.Text);
        }
        return out;
    }

    // Io is only needed to construct the receiver; Decode calls HandleDatagram directly, and
    // nothing here runs Io.
    asio::io_context Io;
    TVtUdpReceiver Udp{Queue, Io};
    TTestHttpServer Server;
};

// Without Registered=True, the first SendMessage posts a registration (type 91, text =
// RemoteDestinationDetails) before the message. Both go to URL path + "/message". Alias is
// form-encoded: space becomes "+", "&" becomes %26 and "=" becomes %3D.
TEST_F(HttpDestination, PostsTheRegistrationAndThenEachMessageToTheEncodedAddress) {
    auto http = Make("URL=" + Server.Base() + "/in;Alias=My Team&x=1;RemoteDestinationDetails=File[Path=/h.vtl]");
    TVantrelMessage m = Entry("hello");
    http->SendMessage(m);
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const TRequest& r : requests) {
        EXPECT_EQ(r.Method, "POST");
        EXPECT_EQ(r.Path, "/in/message");
        EXPECT_EQ(r.Target, "/in/message?Alias=My+Team%26x%3D1");
    }
    const auto reg = Decode(requests[0].Body);
    ASSERT_NE(reg, nullptr) << requests[0].Body;
    EXPECT_EQ(reg->MsgType(), 91);
    EXPECT_EQ(reg->MsgText(), "File[Path=/h.vtl]");
    EXPECT_EQ(reg->DispatchID(), http->RemoteDispatchID());
    EXPECT_EQ(reg->AppName(), "Remote VtDispatcher");

    const std::string b64 = TVtTransporter::EncodeBase64(m.AsTransportPacket());
    // The body is "<MSG>", a number, "&", the Base64 length, "<DTL>" and then the Base64 of the
    // transport packet.
    EXPECT_EQ(requests[1].Body, "<MSG>2130706436&" + std::to_string(b64.size()) + "<DTL>" + b64);
    // SendMessage changes the caller's message, giving it the remote dispatch ID.
    EXPECT_EQ(m.DispatchID(), http->RemoteDispatchID());

    http.reset();
    EXPECT_EQ(Server.Requests().size(), 2u) << "destroying an HTTP destination sends nothing";
    EXPECT_TRUE(SendErrors().empty());
}

// Base + "/" + "/message" gives "//message". With no Alias option the query is Alias=Default, and
// Registered=True means only the message is posted.
TEST_F(HttpDestination, AnUrlEndingInASlashIsJoinedAsItIs) {
    auto http = Make("URL=" + Server.Base() + "/;Registered=True");
    TVantrelMessage m = Entry("x");
    http->SendMessage(m);
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target, "//message?Alias=Default");
}

// Each case must log two error lines, one for the registration and one for the message. Only the
// 500 case has a fully predictable text, so the other two check the prefix only.
TEST_F(HttpDestination, FailuresAreLoggedPerRequest) {
    struct TCase {
        std::string Name;
        int Status;
        std::string Url;
        std::string Expected;
    } cases[] = {
        {"error status", 500, Server.Base(), "HTTP SendMessage Exception (HTTP request failed: HTTP/1.1 500 Internal Server Error)"},
        {"nobody listening", 200, "http://127.0.0.1:" + std::to_string(test::FreeTcpPort()), "HTTP SendMessage Exception ("},
        {"not a web address", 200, "file:///etc/hostname", "HTTP SendMessage Exception ("},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Host.ClearLog();
        // Status matters only in the first case, since only that URL reaches Server.
        Server.Status = c.Status;
        auto http = Make("URL=" + c.Url);
        TVantrelMessage m = Entry("x");
        http->SendMessage(m);
        const auto errors = SendErrors();
        ASSERT_EQ(errors.size(), 2u) << "registration and message";
        for (const std::string& e : errors) EXPECT_TRUE(e.starts_with(c.Expected)) << e;
        // Registered is true even though its post failed, so the next message will not post the
        // registration again.
        EXPECT_TRUE(http->Registered()) << "a failed registration post is not repeated";
    }
}

// Nothing listens on the proxy port, so the request fails at the proxy. The password must not
// appear anywhere in the text, even inside the client's own wording, and a "***" mask must appear
// instead.
TEST_F(HttpDestination, AnErrorTextNeverCarriesTheProxyPassword) {
    // A password that the client's own error text happens to contain.
    auto http = Make("URL=" + Server.Base() + ";Registered=True;ProxyServer=127.0.0.1;ProxyPort=" +
                     std::to_string(test::FreeTcpPort()) + ";ProxyUsername=u;ProxyPassword=connect");
    TVantrelMessage m = Entry("x");
    http->SendMessage(m);
    const auto errors = SendErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("HTTP SendMessage Exception (")) << errors[0];
    EXPECT_EQ(errors[0].find("connect"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("***"), std::string::npos) << errors[0];
}

// The server holds its reply for 1500 ms against a 300 ms request bound; the 1200 ms limit shows
// that SendMessage did not wait for the reply.
TEST_F(HttpDestination, ASlowServerCostsAtMostTheRequestBound) {
    Server.Delay = 1500ms;
    auto http = Make("URL=" + Server.Base() + ";Registered=True");
    http->SetRequestTimeout(300ms);
    TVantrelMessage m = Entry("x");
    const auto start = Clock::now();
    http->SendMessage(m);
    EXPECT_LT(Clock::now() - start, 1200ms);
    const auto errors = SendErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("HTTP SendMessage Exception (")) << errors[0];
}

// Base64 of n bytes takes 4*ceil(n/3) characters. 49150 bytes give 16384*4 = 65536 characters,
// which reaches 65535 and is refused without an error line. 49149 bytes give 16383*4 = 65532
// characters, which are posted.
TEST_F(HttpDestination, AMessageWhoseBase64Reaches65535CharactersIsNotPosted) {
    auto http = Make("URL=" + Server.Base() + ";Registered=True");
    TVantrelMessage m = Entry("");
    m.SetDispatchID("");
    // The empty dispatch ID and text measure the fixed part of the packet, and the filler makes up
    // the rest; the assert checks that each filler character adds one byte.
    m.SetMsgText(std::string(49150 - m.AsTransportPacket().size(), 'x'));
    ASSERT_EQ(m.AsTransportPacket().size(), 49150u);  // Base64: 65536 characters
    http->SendMessage(m);
    TVantrelMessage fits = Entry("");
    fits.SetDispatchID("");
    fits.SetMsgText(std::string(49149 - fits.AsTransportPacket().size(), 'y'));
    http->SendMessage(fits);  // Base64: 65532 characters
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The length field in the body shows which message was posted.
    EXPECT_NE(requests[0].Body.find("&65532<DTL>"), std::string::npos);
    EXPECT_TRUE(SendErrors().empty());
}

// ---------------------------------------------------------------------------
// Through a proxy

class TTinyProxy {
public:
    TTinyProxy(const std::filesystem::path& folder, const std::string& user, const std::string& password) {
        FPort = test::FreeTcpPort();
        const auto config = folder / "proxy.conf";
        test::TTempFolders::WriteFile(config, "Port " + std::to_string(FPort) +
                                                  "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                                                  "LogLevel Error\nLogFile \"" + (folder / "proxy.log").string() +
                                                  "\"\nBasicAuth " + user + " " + password + "\n");
        os::TProcessOptions options;
        options.StdoutFile = (folder / "proxy.out").string();
        options.StderrFile = (folder / "proxy.err").string();
        FPid = os::StartProcess({ProgramPath(), "-d", "-c", config.string()}, options);
        // Ready once it accepts connections.
        Ready = test::WaitUntil([&] {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            std::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), FPort}, ec);
            return !ec;
        });
    }
    // Sends TERM first and KILL only if the process has not ended within 5 s; no signal is sent
    // when no positive process ID was kept.
    ~TTinyProxy() {
        if (FPid > 0) {
            os::SignalProcess(FPid, "TERM");
            if (!os::WaitProcess(FPid, 5s)) {
                os::SignalProcess(FPid, "KILL");
                os::WaitProcess(FPid, 5s);
            }
        }
    }
    // Searches PATH first, then one fixed location. An empty result means the program is not
    // installed, and SetUp turns that into a skip.
    static std::string ProgramPath() {
        const std::string onPath = os::FindOnPath("tinyproxy");
        if (!onPath.empty()) return onPath;
        return std::filesystem::exists("/usr/bin/tinyproxy") ? "/usr/bin/tinyproxy" : "";
    }
    uint16_t Port() const { return FPort; }
    bool Ready = false;

private:
    uint16_t FPort = 0;
    int32_t FPid = 0;
};

class HttpDestinationThroughProxy : public HttpDestination {
protected:
    // SetUp runs after the base constructor, so Server is already serving when the proxy starts.
    void SetUp() override {
        if (TTinyProxy::ProgramPath().empty()) GTEST_SKIP() << "tinyproxy is not installed";
        Proxy = std::make_unique<TTinyProxy>(Folders.Root(), "fwduser", kPassword);
        // On failure the proxy's stderr is shown.
        ASSERT_TRUE(Proxy->Ready) << test::TTempFolders::ReadFile(Folders.Root() / "proxy.err");
    }
    static constexpr const char* kPassword = "s3cr3t-Pw";
    test::TTempFolders Folders;
    std::unique_ptr<TTinyProxy> Proxy;
};

// Registration and message both reach Server through the proxy with a valid login. The Target
// check shows that the path and the encoded Alias pass through the proxy unchanged.
TEST_F(HttpDestinationThroughProxy, TheRequestReachesTheServerWithTheProxyCredentials) {
    auto http = Make("URL=" + Server.Base() + "/p;Alias=A B;ProxyServer=127.0.0.1;ProxyPort=" +
                     std::to_string(Proxy->Port()) + ";ProxyUsername=fwduser;ProxyPassword=" + kPassword);
    TVantrelMessage m = Entry("via proxy");
    http->SendMessage(m);
    EXPECT_TRUE(SendErrors().empty());
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Method, "POST");
    EXPECT_EQ(requests[1].Target, "/p/message?Alias=A+B");
    const auto msg = Decode(requests[1].Body);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->MsgText(), "via proxy");
}

// The proxy rejects the login, so nothing reaches Server. One error line is logged, and it shows
// neither the wrong password nor the right one.
TEST_F(HttpDestinationThroughProxy, AWrongPasswordIsOneLineThatDoesNotShowThePassword) {
    const std::string wrong = "Wr0ng-Secret";
    auto http = Make("URL=" + Server.Base() + ";Registered=True;ProxyServer=127.0.0.1;ProxyPort=" +
                     std::to_string(Proxy->Port()) + ";ProxyUsername=fwduser;ProxyPassword=" + wrong);
    TVantrelMessage m = Entry("x");
    http->SendMessage(m);
    const auto errors = SendErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("HTTP SendMessage Exception (")) << errors[0];
    EXPECT_EQ(errors[0].find(wrong), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find(kPassword), std::string::npos) << errors[0];
    EXPECT_TRUE(Server.Requests().empty());
}

// The dispatcher looks the names up itself, within its bounds, and libcurl
// connects to what it found: the request still names the host as written.
TEST_F(HttpDestination, ANameIsConnectedToAtTheAddressTheDispatcherLookedUp) {
    // The stub answers look-ups for this test's names. The dispatcher looks up only the name, and
    // the Host header keeps name:port as written in the URL.
    test::THostLookupStub stub;
    const std::string hostPort = "service.loop.test:" + std::to_string(Server.Port());
    auto http = Make("URL=http://" + hostPort + "/in;Registered=True");
    TVantrelMessage m = Entry("by name");
    http->SendMessage(m);
    EXPECT_TRUE(SendErrors().empty());
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Host, hostPort);
    EXPECT_EQ(stub.Asked(), std::vector<std::string>{"service.loop.test"});
}

TEST_F(HttpDestinationThroughProxy, AProxyNameIsConnectedToAtTheAddressTheDispatcherLookedUp) {
    test::THostLookupStub stub;
    auto http = Make("URL=" + Server.Base() + ";Registered=True;ProxyServer=proxy.loop.test;ProxyPort=" +
                     std::to_string(Proxy->Port()) + ";ProxyUsername=fwduser;ProxyPassword=" + kPassword);
    TVantrelMessage m = Entry("via a named proxy");
    http->SendMessage(m);
    EXPECT_TRUE(SendErrors().empty());
    EXPECT_EQ(Server.Requests().size(), 1u);
    EXPECT_EQ(stub.Asked(), std::vector<std::string>{"proxy.loop.test"});
}

// Through a proxy the service's name is the proxy's to look up: it need not
// be known here at all.
TEST_F(HttpDestinationThroughProxy, TheServiceNameIsLeftToTheProxy) {
    test::THostLookupStub stub;  // knows no "localhost"
    auto http = Make("URL=http://localhost:" + std::to_string(Server.Port()) +
                     "/p;Registered=True;ProxyServer=127.0.0.1;ProxyPort=" + std::to_string(Proxy->Port()) +
                     ";ProxyUsername=fwduser;ProxyPassword=" + kPassword);
    TVantrelMessage m = Entry("named by the proxy");
    http->SendMessage(m);
    EXPECT_TRUE(SendErrors().empty());
    EXPECT_EQ(Server.Requests().size(), 1u);
    EXPECT_TRUE(stub.Asked().empty());
}

}  // namespace
}  // namespace vt
