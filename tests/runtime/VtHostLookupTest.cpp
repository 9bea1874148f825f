// Host-name look-ups that hang: the caller gives up at its bound while the
// look-up goes on elsewhere, and the remote destinations report the name as
// not resolved in time instead of holding the dispatch thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/VtHostLookup.h"
#include "support/ClientTestServers.h"
#include "support/HostLookupStub.h"
#include "support/RecordingHost.h"
#include "transporters/VtHttpTransporter.h"
#include "transporters/VtRemoteTransporters.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TStatus = TVtHostAddresses::TStatus;

TEST(HostLookupConcurrency, CallersOfAHungNameShareOneLookUpAndEachKeepsItsOwnBound) {
    test::THostLookupStub stub;
    std::vector<std::thread> callers;
    std::vector<TStatus> got(4, TStatus::Resolved);
    for (size_t i = 0; i < got.size(); ++i)
        callers.emplace_back([&got, i] { got[i] = LookUpHost("db.hang.test", Clock::now() + 200ms).Status; });
    for (std::thread& t : callers) t.join();
    for (const TStatus s : got) EXPECT_EQ(s, TStatus::TimedOut);
    EXPECT_EQ(stub.Asked(), std::vector<std::string>{"db.hang.test"});
    EXPECT_EQ(PendingHostLookups(), 1u);
    EXPECT_EQ(LookUpHost("db.hang.test", Clock::now() + 100ms).FailureText(100ms),
              "the host name could not be resolved within 100 ms");

    // Other names go on meanwhile; an address needs no look-up at all.
    const TVtHostAddresses loop = LookUpHost("box.loop.test", Clock::now() + 10s);
    EXPECT_TRUE(loop.Resolved());
    EXPECT_EQ(loop.Addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(LookUpHost("::1", Clock::now()).Addresses, std::vector<std::string>{"::1"});
    const TVtHostAddresses unknown = LookUpHost("nowhere.test", Clock::now() + 10s);
    EXPECT_EQ(unknown.Status, TStatus::Failed);
    EXPECT_EQ(unknown.FailureText(1s), "no such host");

    // Hung look-ups of ever new names tie up only a few threads; beyond them
    // a look-up fails at once.
    size_t busy = 0;
    for (int i = 0; i < 20; ++i)
        busy += LookUpHost("n" + std::to_string(i) + ".hang.test", Clock::now() + 10ms).Status == TStatus::Busy;
    EXPECT_GT(busy, 0u);
    EXPECT_LE(PendingHostLookups(), 8u);
    EXPECT_TRUE(LookUpHost("busy.loop.test", Clock::now() + 10s).Status == TStatus::Busy);

    // Once the name service answers, the late answers are dropped and new
    // look-ups run again.
    stub.Release();
    const auto deadline = Clock::now() + 30s;
    while (PendingHostLookups() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(PendingHostLookups(), 0u);
    EXPECT_TRUE(LookUpHost("again.loop.test", Clock::now() + 10s).Resolved());
}

// Every remote destination: a name whose look-up hangs costs a message the
// bound, is reported as such, and the next message waits for the same
// look-up rather than starting another.
TEST(RemoteDestinationLookUps, AHungNameFailsWithinTheBoundAndTheNextMessageJoinsTheSameLookUp) {
    struct TCase {
        std::string Name;
        std::function<std::unique_ptr<TVtTransporter>()> Make;
        std::string Error;
    };
    const auto configured = [](std::unique_ptr<TVtTransporter> t, const std::string& name, const std::string& options) {
        t->SetDestinationDetails(name);
        t->SetOptions(options);
        EXPECT_FALSE(t->InvalidDestinationDetails()) << options;
        return t;
    };
    const TCase cases[] = {
        {"TCP",
         [&] {
             auto t = std::make_unique<TVtTcpTransporter>();
             t->SetTimeouts(300ms, 1s);
             return configured(std::move(t), "TCP", "Host=tcp.hang.test;Port=3434;Registered=True");
         },
         "TCP SendMessage Exception (Cannot reach the dispatcher at TCP tcp.hang.test:3434: the host name could not "
         "be resolved within 300 ms)"},
        {"UDP",
         [&] {
             auto t = std::make_unique<TVtUdpTransporter>();
             t->SetResolveTimeout(300ms);
             return configured(std::move(t), "UDP", "Host=udp.hang.test;Port=3435;Registered=True");
         },
         "UDP SendMessage Exception (Cannot reach the dispatcher at UDP udp.hang.test:3435: the host name could not "
         "be resolved within 300 ms)"},
        {"HTTP",
         [&] {
             auto t = std::make_unique<TVtHttpTransporter>();
             t->SetRequestTimeout(300ms);
             return configured(std::move(t), "HTTP", "URL=http://web.hang.test:8080/in;Registered=True");
         },
         "HTTP SendMessage Exception (Cannot reach web.hang.test: the host name could not be resolved "
         "within 300 ms)"},
        {"HTTP proxy",
         [&] {
             auto t = std::make_unique<TVtHttpTransporter>();
             t->SetRequestTimeout(300ms);
             return configured(std::move(t), "HTTP",
                               "URL=http://127.0.0.1:9/in;ProxyServer=proxy.hang.test;ProxyPort=3128;Registered=True");
         },
         "HTTP SendMessage Exception (Cannot reach proxy.hang.test: the host name could not be resolved "
         "within 300 ms)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TRecordingHost host;
        test::THostLookupStub stub;
        auto t = c.Make();
        for (int i = 0; i < 2; ++i) {
            TVantrelMessage m;
            m.SetMsgText("message " + std::to_string(i));
            t->SendMessage(m);
            // Returned although the look-up still hangs.
            EXPECT_EQ(stub.Hanging(), 1u);
        }
        EXPECT_EQ(stub.Asked().size(), 1u);
        std::vector<std::string> texts;
        for (const test::TLogEntry& e : host.Log()) texts.push_back(e.Text);
        EXPECT_EQ(texts, (std::vector<std::string>{c.Error, c.Error}));
        t.reset();  // the TCP and UDP unregistration waits its bound too
    }
}

// The addresses the look-up found are the ones connected to.
TEST(RemoteDestinationLookUps, TheAddressesOfTheLookUpAreUsed) {
    test::TRecordingHost host;
    test::THostLookupStub stub;
    test::TTestStreamServer server(test::TReplyMode::One);
    auto tcp = std::make_unique<TVtTcpTransporter>();
    tcp->SetDestinationDetails("TCP");
    tcp->SetOptions("Host=dispatcher.loop.test;Registered=True;Port=" + std::to_string(server.Port()));
    TVantrelMessage m;
    m.SetMsgText("by name");
    tcp->SendMessage(m);
    EXPECT_EQ(server.WaitFrames(1).size(), 1u);
    EXPECT_EQ(stub.Asked(), std::vector<std::string>{"dispatcher.loop.test"});
    EXPECT_TRUE(host.Log().empty());
}

}  // namespace
}  // namespace vt
