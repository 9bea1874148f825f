/*
 * Tests the channels that send messages to the dispatcher: one over the local socket, one over TCP
 * and one over UDP. Each runs against a test server that records the frames it gets and replies as
 * its TReplyMode says. The tests check ParseHostPort, and the frame heads byte by byte: the local
 * channel writes the format code and length little-endian, TCP writes them big-endian. They also
 * check which payload formats each channel takes, the error texts for an absent or misbehaving
 * dispatcher, that a channel stays failed after an error, pipelined sending over one connection,
 * IPv6, and one datagram per UDP message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/VtClientChannels.h"
#include "support/ClientTestServers.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::TReceivedFrame;
using test::TReplyMode;
using test::TTestStreamServer;

// The fixed time stamp makes every call for the same text encode to the same bytes, so frames can
// be compared with payloads encoded again in the test.
TVantrelMessage Msg(const std::string& text) {
    TVantrelMessage m;
    m.SetMsgText(text);
    m.SetTimeStamp({1000, 738950});
    return m;
}

// The directory is created before the server binds the socket inside it.
std::string LocalSocketPath(const test::TTempFolders& t) {
    std::filesystem::create_directories(t.Runtime());
    return (t.Runtime() / "VtDispatcher.sock").string();
}

// With no port, the default passed in (3434) is used. A bare IPv6 address with colons, such as
// "fe80::1:2", is all host, so a port with IPv6 needs brackets. Port 0, ports above 65535,
// non-digits, an empty host or empty brackets, and text after the closing bracket are all refused.
TEST(ClientAddress, ParsesHostAndPort) {
    struct Case {
        const char* Text;
        const char* Host;
        uint16_t Port;
    };
    const Case cases[] = {
        {"localhost", "localhost", 3434},     {"localhost:4000", "localhost", 4000},
        {"10.0.0.1:1", "10.0.0.1", 1},        {"[::1]:3500", "::1", 3500},
        {"[::1]", "::1", 3434},               {"::1", "::1", 3434},
        {"fe80::1:2", "fe80::1:2", 3434},     {"host:65535", "host", 65535},
    };
    for (const Case& c : cases) {
        const TVtHostPort hp = ParseHostPort(c.Text, 3434);
        EXPECT_EQ(hp.Host, c.Host) << c.Text;
        EXPECT_EQ(hp.Port, c.Port) << c.Text;
    }
    for (const char* bad : {"", ":3434", "host:", "host:0", "host:65536", "host:12a", "host:-1", "[::1", "[::1]x",
                            "[]:3434", "[::1]:", "host:99999999999"}) {
        EXPECT_THROW(ParseHostPort(bad, 3434), EVtClientError) << bad;
    }
}

TEST(ClientChannels, LocalPacketsAreLittleEndianAndWaitForEachReplyConcurrent) {
    test::TTempFolders t;
    TTestStreamServer server(LocalSocketPath(t), TReplyMode::One);
    TVtLocalChannel channel;  // finds the socket through the runtime folder
    channel.SendMessage(Msg("one"), TVtPayloadFormat::Packet);
    // Acknowledged counts the replies received. In TReplyMode::One the server answers each frame,
    // and SendMessage waits for that answer.
    EXPECT_EQ(channel.Acknowledged(), 1u);
    channel.SendMessage(Msg("two"), TVtPayloadFormat::Xml16);
    EXPECT_EQ(channel.Acknowledged(), 2u);

    const std::string packet = Msg("one").AsTransportPacket();
    const std::string raw = server.Raw();
    ASSERT_GE(raw.size(), 8 + packet.size());
    // The bytes 04 00 00 7F are 0x7F000004 in little-endian order. The length follows as one low
    // byte and three zeros, which matches only because this packet is shorter than 256 bytes.
    EXPECT_EQ(raw.substr(0, 8), std::string("\x04\x00\x00\x7F", 4) + std::string(1, static_cast<char>(packet.size())) +
                                    std::string(3, '\0'));
    EXPECT_EQ(raw.substr(8, packet.size()), packet);
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].Code, 0x7F000002);
    EXPECT_EQ(frames[1].Payload, EncodeXmlMessage(Msg("two"), true));
}

TEST(ClientChannels, LocalChannelRefusesUtf8Xml) {
    test::TTempFolders t;
    TTestStreamServer server(LocalSocketPath(t), TReplyMode::One);
    TVtLocalChannel channel;
    EXPECT_FALSE(channel.Accepts(TVtPayloadFormat::Xml));
    // The refusal happens before anything is written, so the server records no frame.
    EXPECT_THROW(channel.SendMessage(Msg("x"), TVtPayloadFormat::Xml), EVtClientError);
    EXPECT_TRUE(server.Frames().empty());
}

TEST(ClientChannels, NobodyListeningIsAClearError) {
    test::TTempFolders t;
    try {
        TVtLocalChannel channel;
        FAIL() << "connected to nothing";
    } catch (const EVtClientError& e) {
        const std::string what = e.what();
        // The message names both the failure and the socket file it tried.
        EXPECT_NE(what.find("Cannot reach the dispatcher"), std::string::npos) << what;
        EXPECT_NE(what.find("VtDispatcher.sock"), std::string::npos) << what;
    }
    // A free TCP port: bind one, then let it go.
    uint16_t port = 0;
    {
        TTestStreamServer s(TReplyMode::One);
        port = s.Port();
    }
    try {
        TVtTcpChannel channel("127.0.0.1", port);
        FAIL() << "connected to nothing";
    } catch (const EVtClientError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot reach the dispatcher at TCP 127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << e.what();
    }
}

TEST(ClientChannels, WrongOrMissingRepliesAreErrorsConcurrent) {
    struct Case {
        TReplyMode Mode;
        const char* Expected;
    };
    const Case cases[] = {
        {TReplyMode::Zero, "answered packet 1 with 0 instead of 1"},
        {TReplyMode::Silent, "No reply from the dispatcher"},
        {TReplyMode::CloseAtFirstFrame, "closed the connection before answering packet 1"},
    };
    for (const Case& c : cases) {
        for (const bool tcp : {false, true}) {
            test::TTempFolders t;
            // Each failure mode runs once over the local socket and once over TCP, each with a 300
            // ms reply timeout.
            std::unique_ptr<TTestStreamServer> server = tcp ? std::make_unique<TTestStreamServer>(c.Mode)
                                                            : std::make_unique<TTestStreamServer>(LocalSocketPath(t), c.Mode);
            std::unique_ptr<TVtChannel> channel;
            if (tcp)
                channel = std::make_unique<TVtTcpChannel>("127.0.0.1", server->Port(), 300ms);
            else
                channel = std::make_unique<TVtLocalChannel>(std::string(), 300ms);
            const auto start = std::chrono::steady_clock::now();
            try {
                channel->SendMessage(Msg("x"), TVtPayloadFormat::Packet);
                ADD_FAILURE() << "no error for " << c.Expected;
            } catch (const EVtClientError& e) {
                EXPECT_NE(std::string(e.what()).find(c.Expected), std::string::npos) << e.what();
            }
            // The bound shows the timeout ends the wait when the server stays silent.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
            // The channel stays failed.
            EXPECT_THROW(channel->SendMessage(Msg("y"), TVtPayloadFormat::Packet), EVtClientError);
        }
    }
}

TEST(ClientChannels, TcpFramesAreBigEndianWithTheIgnoredWordConcurrent) {
    TTestStreamServer server(TReplyMode::One);
    TVtTcpChannel channel("127.0.0.1", server.Port());
    const TVantrelMessage m = Msg("tcp");
    for (const TVtPayloadFormat f :
         {TVtPayloadFormat::Packet, TVtPayloadFormat::Compressed, TVtPayloadFormat::Binary, TVtPayloadFormat::Xml})
        channel.SendMessage(m, f);
    // TCP takes Packet, Compressed, Binary and UTF-8 Xml, but not Xml16.
    EXPECT_EQ(channel.Acknowledged(), 4u);
    EXPECT_FALSE(channel.Accepts(TVtPayloadFormat::Xml16));
    EXPECT_THROW(channel.SendMessage(m, TVtPayloadFormat::Xml16), EVtClientError);

    const std::string packet = m.AsTransportPacket();
    const std::string raw = server.Raw();
    // The length is written explicitly as 7 because the literal holds zero bytes. The head is
    // 0x7F000004 big-endian, then a length whose last byte is the packet size.
    const std::string head = std::string("\x7F\x00\x00\x04\x00\x00\x00", 7) + static_cast<char>(packet.size());
    EXPECT_EQ(raw.substr(0, 8), head);
    EXPECT_EQ(raw.substr(8, packet.size()), packet);
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].Payload, packet);
    EXPECT_EQ(frames[1].Code, 0x7F000005);
    EXPECT_EQ(frames[1].Payload, EncodeCompressedPacket(m));
    EXPECT_EQ(frames[2].Code, 0x7F000000);
    // The Binary frame carries an extra word, which is written as zero.
    EXPECT_EQ(frames[2].Ignored, 0u);
    EXPECT_EQ(frames[2].Payload, EncodeBinaryRecord(m));
    EXPECT_EQ(frames[3].Code, 0x7F000003);
    EXPECT_EQ(frames[3].Payload, EncodeXmlMessage(m, false));
}

TEST(ClientChannels, TcpPipelinesManyMessagesConcurrent) {
    TTestStreamServer server(TReplyMode::One);
    TVtTcpChannel channel("127.0.0.1", server.Port());
    constexpr size_t kCount = 20000;
    // PostMessage does not wait for each reply. Flush then returns once all 20000 are
    // acknowledged.
    for (size_t i = 0; i < kCount; ++i) channel.PostMessage(Msg("message " + std::to_string(i)), TVtPayloadFormat::Packet);
    channel.Flush();
    EXPECT_EQ(channel.Acknowledged(), kCount);
    const auto frames = server.WaitFrames(kCount);
    ASSERT_EQ(frames.size(), kCount);
    TVantrelMessage back;
    back.SetAsTransportPacket(frames[12345].Payload);
    // Frame 12345 decodes back to its own text, which shows the order was kept. The count of one
    // connection shows it was all sent on a single stream.
    EXPECT_EQ(back.MsgText(), "message 12345");
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(ClientChannels, TcpOverIpv6Concurrent) {
    std::unique_ptr<TTestStreamServer> server;
    try {
        server = std::make_unique<TTestStreamServer>(TReplyMode::One, true);
    } catch (const std::exception&) {
        // Hosts without an IPv6 loopback skip this test rather than fail it.
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const TVtHostPort hp = ParseHostPort("[::1]:" + std::to_string(server->Port()), 3434);
    TVtTcpChannel channel(hp.Host, hp.Port);
    channel.SendMessage(Msg("six"), TVtPayloadFormat::Packet);
    EXPECT_EQ(server->Frames().size(), 1u);
}

TEST(ClientChannels, UdpSendsOneDatagramPerPacketConcurrent) {
    test::TTestUdpServer server;
    TVtUdpChannel channel("127.0.0.1", server.Port());
    channel.SendMessage(Msg("abc"), TVtPayloadFormat::Packet);
    // Over UDP only the plain packet format is taken.
    EXPECT_THROW(channel.SendMessage(Msg("abc"), TVtPayloadFormat::Compressed), EVtClientError);
    const auto got = server.WaitDatagrams(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], EncodeUdpDatagram(Msg("abc")));
}

}  // namespace
}  // namespace vt
