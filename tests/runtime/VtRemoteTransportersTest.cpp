// The TCP and UDP destinations on real loopback sockets: the bytes they put
// on the wire, registration and unregistration, and what happens when the
// remote side is missing, silent, closes or restarts.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "receivers/VtReceivers.h"
#include "support/ClientTestServers.h"
#include "support/DispatcherProcess.h"
#include "support/HostLookupStub.h"
#include "support/ReceiverTestSupport.h"
#include "transporters/VtHttpTransporter.h"
#include "transporters/VtRemoteTransporters.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string BE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (3 - i)));
    return s;
}

std::string Frame(int32_t code, const std::string& payload) {
    return BE32(static_cast<uint32_t>(code)) + BE32(static_cast<uint32_t>(payload.size())) + payload;
}

TVantrelMessage Entry(const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID("LocalApp");
    m.SetMsgText(text);
    m.SetAppName("Sender");
    m.SetComputerName("HOSTX");
    m.SetProcessID(4711);
    m.SetTimeStamp({3600000, 739000});
    return m;
}

TVantrelMessage Decode(const std::string& packet) {
    TVantrelMessage m;
    m.SetAsTransportPacket(packet);
    return m;
}

template <class T>
std::unique_ptr<T> Make(const std::string& name, const std::string& options) {
    auto t = std::make_unique<T>();
    t->SetDestinationDetails(name);
    t->SetOptions(options);
    EXPECT_FALSE(t->InvalidDestinationDetails()) << options;
    return t;
}

std::string TcpOptions(uint16_t port, const std::string& more = {}) {
    return "Host=127.0.0.1;Port=" + std::to_string(port) + more;
}

// The log lines that contain `part`.
std::vector<std::string> LinesWith(const test::TRecordingHost& host, const std::string& part) {
    std::vector<std::string> out;
    for (const test::TLogEntry& e : host.Log())
        if (e.Text.find(part) != std::string::npos) out.push_back(e.Text);
    return out;
}

class TcpDestination : public ::testing::Test {
protected:
    test::TRecordingHost Host;
};

TEST_F(TcpDestination, RegistersFirstThenSendsExactFramesOnOneConnection) {
    struct TCase {
        bool Compressed;
        int32_t Code;
    } cases[] = {{false, 0x7F000004}, {true, 0x7F000005}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Compressed ? "compressed" : "plain");
        test::TTestStreamServer server(test::TReplyMode::One);
        auto tcp = Make<TVtTcpTransporter>(
            "TCP", TcpOptions(server.Port(), c.Compressed ? ";Compressed=True;RemoteDestinationDetails=File[Path=/r.vtl]"
                                                          : ";RemoteDestinationDetails=File[Path=/r.vtl]"));
        TVantrelMessage one = Entry("one");
        TVantrelMessage two = Entry("two \xE2\x82\xAC");  // survives TCP intact
        tcp->SendMessage(one);
        tcp->SendMessage(two);

        const std::string id = tcp->RemoteDispatchID();
        ASSERT_EQ(id.size(), 38u);
        EXPECT_EQ(one.DispatchID(), id) << "the message itself is stamped";
        EXPECT_EQ(two.DispatchID(), id);

        const auto frames = server.WaitFrames(3);
        ASSERT_EQ(frames.size(), 3u);
        const auto packetOf = [&](const test::TReceivedFrame& f) {
            EXPECT_EQ(f.Code, c.Code);
            return c.Compressed ? DecompressPacketBytes(reinterpret_cast<const uint8_t*>(f.Payload.data()), f.Payload.size())
                                : f.Payload;
        };
        const TVantrelMessage reg = Decode(packetOf(frames[0]));
        EXPECT_EQ(reg.MsgType(), 91);
        EXPECT_EQ(reg.DispatchID(), id);
        EXPECT_EQ(reg.AppName(), "Remote VtDispatcher");
        EXPECT_EQ(reg.MsgText(), "File[Path=/r.vtl]");
        EXPECT_EQ(packetOf(frames[1]), one.AsTransportPacket());
        EXPECT_EQ(packetOf(frames[2]), two.AsTransportPacket());
        EXPECT_EQ(Decode(packetOf(frames[2])).MsgText(), "two \xE2\x82\xAC");

        // The wire carries exactly the three frames, nothing before, between or after.
        std::string expected;
        for (const auto& f : frames) expected += Frame(f.Code, f.Payload);
        EXPECT_EQ(server.Raw(), expected);
        if (c.Compressed) {
            EXPECT_EQ(frames[1].Payload, TVtTransporter::CompressPacket(one.AsTransportPacket()));
        }
        EXPECT_EQ(server.ConnectionCount(), 1u);
        EXPECT_TRUE(Host.Log().empty());
    }
}

TEST_F(TcpDestination, DestroyingSendsOneUnregistrationOnlyWhenRegistered) {
    struct TCase {
        std::string Options;
        bool Send;
        size_t FramesAtEnd;
        bool EmptyId;
    } cases[] = {
        {"", true, 3, false},                  // registration, message, unregistration
        {"", false, 0, false},                 // never sent: nothing at all
        {";Registered=True", true, 2, true},   // message and an unregistration, both with an empty ID
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Options + (c.Send ? " sent" : " not sent"));
        test::TTestStreamServer server(test::TReplyMode::One);
        auto tcp = Make<TVtTcpTransporter>("TCP", TcpOptions(server.Port(), c.Options));
        if (c.Send) {
            TVantrelMessage m = Entry("x");
            tcp->SendMessage(m);
        }
        const std::string id = tcp->RemoteDispatchID();
        tcp.reset();
        // The destructor waits for the reply, so every frame has arrived.
        const auto frames = server.Frames();
        ASSERT_EQ(frames.size(), c.FramesAtEnd);
        if (frames.empty()) continue;
        const TVantrelMessage first = Decode(frames.front().Payload);
        EXPECT_EQ(first.MsgType(), c.EmptyId ? 1 : 91);
        const TVantrelMessage last = Decode(frames.back().Payload);
        EXPECT_EQ(last.MsgType(), 92);
        EXPECT_EQ(last.DispatchID(), id);
        EXPECT_EQ(id.empty(), c.EmptyId);
        EXPECT_EQ(last.MsgText(), "");
        EXPECT_EQ(last.AppName(), "Remote VtDispatcher");
    }
    EXPECT_TRUE(Host.Log().empty());
}

class TcpDestinationToReceiver : public ::testing::Test, public test::TQueueFixture {
protected:
    void Listen(uint16_t port) {
        Receiver.SetPort(port);
        Receiver.SetActive(true);
        ASSERT_TRUE(Receiver.Listening());
    }
    TVtTcpReceiver Receiver{Queue};
};

TEST_F(TcpDestinationToReceiver, UnreachableRemoteLogsTwiceAndTheNextMessageGoesOnceItListens) {
    const uint16_t port = test::FreeTcpPort();
    auto tcp = Make<TVtTcpTransporter>("TCP", TcpOptions(port));
    TVantrelMessage lost = Entry("lost");
    tcp->SendMessage(lost);
    const auto errors = LinesWith(Host, "SendMessage");
    ASSERT_EQ(errors.size(), 2u) << "one for the registration, one for the message";
    for (const std::string& e : errors) EXPECT_TRUE(e.starts_with("TCP SendMessage Exception (")) << e;
    for (const test::TLogEntry& e : Host.Log()) EXPECT_EQ(e.Type, lmError);
    const std::string id = tcp->RemoteDispatchID();
    EXPECT_TRUE(tcp->Registered());

    // The registration that never arrived goes again, with the same ID,
    // before the next message: otherwise the remote would have nowhere to
    // put what it receives.
    Listen(port);
    TVantrelMessage later = Entry("later");
    tcp->SendMessage(later);
    const auto got = TakeMessages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->MsgType(), 91);
    EXPECT_EQ(got[0]->DispatchID(), id);
    EXPECT_EQ(got[1]->MsgText(), "later");
    EXPECT_EQ(got[1]->DispatchID(), id);
    EXPECT_EQ(LinesWith(Host, "SendMessage").size(), 2u);
}

TEST_F(TcpDestinationToReceiver, ARemoteThatRestartsBetweenMessagesLosesNothing) {
    Listen(0);
    const uint16_t port = Receiver.ListeningPort();
    auto tcp = Make<TVtTcpTransporter>("TCP", TcpOptions(port, ";Compressed=True"));
    TVantrelMessage one = Entry("one");
    tcp->SendMessage(one);
    ASSERT_EQ(TakeTexts(2), (std::vector<std::string>{"Viewer", "one"}));

    // The kept connection is closed by the remote side; the next message
    // must notice and connect again instead of writing into the dead one.
    Receiver.SetActive(false);
    ASSERT_TRUE(test::WaitUntil([&] { return Receiver.OpenConnections() == 0; }));
    Listen(port);
    TVantrelMessage two = Entry("two");
    tcp->SendMessage(two);
    EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"two"});
    EXPECT_TRUE(LinesWith(Host, "SendMessage").empty());
}

TEST_F(TcpDestination, ASilentRemoteCostsAtMostTheReplyBoundPerMessage) {
    test::TTestStreamServer server(test::TReplyMode::Silent);
    auto tcp = Make<TVtTcpTransporter>("TCP", TcpOptions(server.Port()));
    tcp->SetTimeouts(1s, 300ms);
    TVantrelMessage m = Entry("x");
    const auto start = Clock::now();
    tcp->SendMessage(m);
    const auto took = Clock::now() - start;
    // The registration's reply never came: the message fails with it, and is
    // not sent where it could not be placed.
    const auto errors = LinesWith(Host, "SendMessage");
    ASSERT_EQ(errors.size(), 2u);
    for (const std::string& e : errors) {
        EXPECT_TRUE(e.starts_with("TCP SendMessage Exception (")) << e;
        EXPECT_NE(e.find("No reply"), std::string::npos) << e;
    }
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_FALSE(tcp->HasConnection()) << "a timed-out connection is not reused";
    EXPECT_EQ(server.WaitFrames(1).size(), 1u);

    // The next message registers the same ID again first, and waits once
    // more: at most the reply bound per frame.
    TVantrelMessage next = Entry("y");
    tcp->SendMessage(next);
    const auto frames = server.WaitFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Decode(frames[1].Payload).MsgType(), 91);
}

TEST_F(TcpDestination, AGracefulCloseBeforeTheReplyIsNotLoggedAndTheNextMessageReconnects) {
    test::TTestStreamServer server(test::TReplyMode::CloseAtFirstFrame);
    auto tcp = Make<TVtTcpTransporter>("TCP", TcpOptions(server.Port()));
    TVantrelMessage m = Entry("x");
    tcp->SendMessage(m);
    EXPECT_EQ(server.WaitFrames(2).size(), 2u);
    EXPECT_EQ(server.ConnectionCount(), 2u);
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(TcpDestination, ReachesAnIpv6Remote) {
    std::unique_ptr<test::TTestStreamServer> server;
    try {
        server = std::make_unique<test::TTestStreamServer>(test::TReplyMode::One, true);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    auto tcp = Make<TVtTcpTransporter>("TCP", "Host=::1;Port=" + std::to_string(server->Port()));
    TVantrelMessage m = Entry("over IPv6");
    tcp->SendMessage(m);
    const auto frames = server->WaitFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Decode(frames[1].Payload).MsgText(), "over IPv6");
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(TcpDestination, AnInvalidPortIsASendError) {
    auto tcp = Make<TVtTcpTransporter>("TCP", "Host=127.0.0.1;Port=70000;Registered=True");
    TVantrelMessage m = Entry("x");
    tcp->SendMessage(m);
    EXPECT_EQ(LinesWith(Host, "SendMessage"), std::vector<std::string>{"TCP SendMessage Exception (Invalid port 70000 (1..65535))"});
}

// ---------------------------------------------------------------------------
// UDP

class UdpDestination : public ::testing::Test, public test::TQueueFixture {
protected:
    // Decodes a datagram the way the dispatcher's UDP receiver does.
    std::unique_ptr<TVantrelMessage> Receive(const std::string& datagram) {
        Receiver.HandleDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
        auto got = TakeMessages(1, 1s);
        return got.empty() ? nullptr : std::move(got[0]);
    }
    asio::io_context Io;
    TVtUdpReceiver Receiver{Queue, Io};
};

TEST_F(UdpDestination, SendsTheRegistrationAndThenTheDatagramText) {
    test::TTestUdpServer server;
    auto udp = Make<TVtUdpTransporter>("UDP", "Host=127.0.0.1;Port=" + std::to_string(server.Port()) +
                                                  ";RemoteDestinationDetails=File[Path=/u.vtl;MaxSize=5]");
    TVantrelMessage m = Entry("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    udp->SendMessage(m);
    const auto datagrams = server.WaitDatagrams(2);
    ASSERT_EQ(datagrams.size(), 2u);

    const std::string b64 = TVtTransporter::EncodeBase64(m.AsTransportPacket());
    EXPECT_EQ(datagrams[1], "<MSG>2130706436&" + std::to_string(b64.size()) + "<DTL>" + b64);

    const auto reg = Receive(datagrams[0]);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->MsgType(), 91);
    EXPECT_EQ(reg->DispatchID(), udp->RemoteDispatchID());
    EXPECT_EQ(reg->MsgText(), "File[Path=/u.vtl;MaxSize=5]");
    EXPECT_EQ(reg->AppName(), "Remote VtDispatcher");
    const auto msg = Receive(datagrams[1]);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->DispatchID(), udp->RemoteDispatchID());
    // Above U+00FF each UTF-16 code unit becomes "?".
    EXPECT_EQ(msg->MsgText(), "caf\xC3\xA9 ? ??");

    udp.reset();
    const auto all = server.WaitDatagrams(3);
    ASSERT_EQ(all.size(), 3u);
    const auto unreg = Receive(all[2]);
    ASSERT_NE(unreg, nullptr);
    EXPECT_EQ(unreg->MsgType(), 92);
    EXPECT_TRUE(Host.Log().empty());
}

// While nobody listens, the remote system answers each datagram with
// "port unreachable". No later datagram may be lost to that: neither one
// sent while the remote is down nor the first after it is back.
TEST_F(UdpDestination, ARemoteThatIsDownAndComesBackLosesNoMessageSentWhileItListens) {
    std::optional<test::TTestUdpServer> server(std::in_place);
    const uint16_t port = server->Port();
    auto udp = Make<TVtUdpTransporter>("UDP", "Host=127.0.0.1;Registered=True;Port=" + std::to_string(port));
    TVantrelMessage up = Entry("up");
    udp->SendMessage(up);
    ASSERT_EQ(server->WaitDatagrams(1).size(), 1u);

    server.reset();
    for (int i = 1; i <= 3; ++i) {
        TVantrelMessage down = Entry("down " + std::to_string(i));
        udp->SendMessage(down);
        // Gives the refusal time to come back before the next send.
        std::this_thread::sleep_for(50ms);
    }
    server.emplace(port);
    for (int i = 1; i <= 3; ++i) {
        TVantrelMessage back = Entry("back " + std::to_string(i));
        udp->SendMessage(back);
    }
    const auto datagrams = server->WaitDatagrams(3);
    ASSERT_EQ(datagrams.size(), 3u);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const auto msg = Receive(datagrams[i]);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->MsgText(), "back " + std::to_string(i + 1));
    }
    EXPECT_EQ(LinesWith(Host, "SendMessage"), std::vector<std::string>{});
}

TEST_F(UdpDestination, AMessageWhoseBase64Reaches65535CharactersIsDroppedSilently) {
    test::TTestUdpServer server;
    auto udp = Make<TVtUdpTransporter>("UDP", "Host=127.0.0.1;Registered=True;Port=" + std::to_string(server.Port()));
    // A packet of exactly `bytes` bytes (all ASCII, so one code unit each).
    const auto sized = [](size_t bytes) {
        TVantrelMessage m = Entry("");
        m.SetDispatchID("");
        const size_t base = m.AsTransportPacket().size();
        m.SetMsgText(std::string(bytes - base, 'x'));
        EXPECT_EQ(m.AsTransportPacket().size(), bytes);
        return m;
    };
    TVantrelMessage dropped = sized(49150);  // Base64: 65536 characters
    udp->SendMessage(dropped);
    TVantrelMessage small = sized(3000);
    udp->SendMessage(small);
    const auto datagrams = server.WaitDatagrams(2, 500ms);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_NE(datagrams[0].find("&4000<DTL>"), std::string::npos);
    EXPECT_TRUE(Host.Log().empty());

    // Just below the limit the datagram is still larger than UDP carries:
    // that is a send error, logged, not a silent drop.
    TVantrelMessage tooBig = sized(49149);  // Base64: 65532 characters
    udp->SendMessage(tooBig);
    const auto errors = LinesWith(Host, "SendMessage");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("UDP SendMessage Exception (")) << errors[0];
}

// ---------------------------------------------------------------------------
// Host names whose look-up hangs or is answered by the test

// Every remote destination: a name whose look-up hangs costs a message the
// bound, is reported as such, and the next message waits for the same
// look-up rather than starting another.
TEST(RemoteDestinationLookUps, AHungNameFailsWithinTheBoundAndTheNextMessageJoinsTheSameLookUp) {
    auto tcp = Make<TVtTcpTransporter>("TCP", "Host=tcp.hang.test;Port=3434;Registered=True");
    tcp->SetTimeouts(300ms, 1s);
    auto udp = Make<TVtUdpTransporter>("UDP", "Host=udp.hang.test;Port=3435;Registered=True");
    udp->SetResolveTimeout(300ms);
    auto web = Make<TVtHttpTransporter>("HTTP", "URL=http://web.hang.test:8080/in;Registered=True");
    web->SetRequestTimeout(300ms);
    auto proxied = Make<TVtHttpTransporter>(
        "HTTP", "URL=http://127.0.0.1:9/in;ProxyServer=proxy.hang.test;ProxyPort=3128;Registered=True");
    proxied->SetRequestTimeout(300ms);
    struct TCase {
        std::unique_ptr<TVtTransporter> Transporter;
        std::string Error;
    } cases[] = {
        {std::move(tcp), "TCP SendMessage Exception (Cannot reach the dispatcher at TCP tcp.hang.test:3434: the host "
                         "name could not be resolved within 300 ms)"},
        {std::move(udp), "UDP SendMessage Exception (Cannot reach the dispatcher at UDP udp.hang.test:3435: the host "
                         "name could not be resolved within 300 ms)"},
        {std::move(web),
         "HTTP SendMessage Exception (Cannot reach web.hang.test: the host name could not be resolved within 300 ms)"},
        {std::move(proxied),
         "HTTP SendMessage Exception (Cannot reach proxy.hang.test: the host name could not be resolved within 300 ms)"},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Error);
        test::TRecordingHost host;
        test::THostLookupStub stub;
        for (int i = 0; i < 2; ++i) {
            TVantrelMessage m;
            m.SetMsgText("message " + std::to_string(i));
            c.Transporter->SendMessage(m);
            // Returned although the look-up still hangs.
            EXPECT_EQ(stub.Hanging(), 1u);
        }
        EXPECT_EQ(stub.Asked().size(), 1u);
        std::vector<std::string> texts;
        for (const test::TLogEntry& e : host.Log()) texts.push_back(e.Text);
        EXPECT_EQ(texts, (std::vector<std::string>{c.Error, c.Error}));
        c.Transporter.reset();  // the TCP and UDP unregistration waits its bound too
    }
}

// The addresses the look-up found are the ones connected to.
TEST(RemoteDestinationLookUps, TheAddressesOfTheLookUpAreUsed) {
    test::TRecordingHost host;
    test::THostLookupStub stub;
    test::TTestStreamServer server(test::TReplyMode::One);
    auto tcp = Make<TVtTcpTransporter>(
        "TCP", "Host=dispatcher.loop.test;Registered=True;Port=" + std::to_string(server.Port()));
    TVantrelMessage m;
    m.SetMsgText("by name");
    tcp->SendMessage(m);
    EXPECT_EQ(server.WaitFrames(1).size(), 1u);
    EXPECT_EQ(stub.Asked(), std::vector<std::string>{"dispatcher.loop.test"});
    EXPECT_TRUE(host.Log().empty());
}

}  // namespace
}  // namespace vt
