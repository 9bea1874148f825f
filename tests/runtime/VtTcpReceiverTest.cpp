/*
 * Tests the TCP receiver over real loopback connections: each test starts it on a system-chosen
 * port, sends framed bytes from a test client, and checks the 4-byte replies read back, the
 * messages taken from the shared queue and the host's log. Good frames get one reply each, in
 * order. A frame that fails to decode gets no reply and is logged as an error, while an
 * unsupported code or an invalid length closes the connection with a warning. Other tests cover
 * moving the port, a port already taken, a full queue holding the sender back, concurrent
 * connections, and a stop that must end every connection promptly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/VtCommandLine.h"
#include "receivers/VtReceivers.h"
#include "support/ReceiverTestSupport.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

using test::Bytes;
using test::Concat;
using test::TcpFrame;
using test::TLogEntry;
using test::TTcpTestClient;
using namespace std::chrono_literals;

// Wraps the given items into a packet and then into a TCP packet frame, so tests can write just
// the message items.
Bytes PacketFrame(std::string_view items) { return test::PacketFrame(test::Packet(items)); }

// The text of the error that `decode` raises.
template <class F>
std::string ErrorOf(F decode) {
    // Runs the decoder directly, outside the receiver, to get the exact text the receiver is
    // expected to log; any std::exception counts, and only a normal return fails the test and
    // yields an empty string.
    try {
        decode();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "the payload decodes without an error";
    return {};
}

// Uses the system's own message for an address-in-use error, so the expected log text matches the
// platform's wording.
std::string InUseText() { return asio::error::make_error_code(asio::error::address_in_use).message(); }

// The fixture base supplies Queue, Host and the TakeTexts, TakeMessages and LogTexts helpers; base
// classes are built before members, so Receiver is built on a queue that already exists.
class TcpReceiver : public ::testing::Test, public test::TQueueFixture {
protected:
    void SetUp() override {
        // Port 0 lets the system choose; the chosen port is read back and kept because later
        // connects and the stale-port check use it.
        Receiver.SetPort(0);
        Receiver.SetActive(true);
        ASSERT_TRUE(Receiver.Listening());
        Port = Receiver.ListeningPort();
        ASSERT_NE(Port, 0);
        // Clears the start-up entries so each test sees only the log its own actions cause.
        Host.ClearLog();
    }

    std::unique_ptr<TTcpTestClient> Connect() {
        auto c = std::make_unique<TTcpTestClient>();
        EXPECT_TRUE(c->Connect(Port));
        return c;
    }
    bool AllConnectionsEnded() {
        // Polls OpenConnections() until it reaches zero, so the checks after a close see the
        // receiver's state once it has finished with that connection.
        return test::WaitUntil([&] { return Receiver.OpenConnections() == 0; });
    }

    TVtTcpReceiver Receiver{Queue};
    uint16_t Port = 0;
};

TEST_F(TcpReceiver, TwoPacketFramesOnOneConnectionAreQueuedInOrderAndBothAnswered) {
    auto c = Connect();
    // Both frames go in one write; the receiver must split them and send two replies, 8 bytes in
    // all.
    c->Send(Concat({PacketFrame("MsgText=one"), PacketFrame("MsgText=two")}));
    EXPECT_EQ(c->Read(8, 5s), test::Replies(2));
    EXPECT_EQ(TakeTexts(2), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(TcpReceiver, EveryMessageFormatIsQueuedAndAnswered) {
    const std::string xml =
        "<Message><MsgText>xml text</MsgText><TimeStamp>2024-05-06 07:08:09.010</TimeStamp></Message>";
    const auto record = [](std::string_view text) {
        // Builds a binary record whose message text is the given text, returned as a string so
        // that TcpFrame can wrap it.
        const Bytes r = test::BinaryRecord(91, "D", text, "");
        return std::string(r.begin(), r.end());
    };
    struct TCase {
        const char* Name;
        Bytes Frame;
        // The two empty cases, one written as raw frame bytes and one as an empty compressed
        // payload, must each yield a message equal to a default TVantrelMessage.
        std::optional<std::string> Text;  // nullopt: a message at its defaults
    } const cases[] = {
        {"empty packet", test::AsBytes(std::string("\x7F\x00\x00\x04\x00\x00\x00\x00", 8)), std::nullopt},
        {"empty compressed packet", TcpFrame(vmfCompressedPacket, ""), std::nullopt},
        {"packet", PacketFrame("MsgText=plain"), "plain"},
        {"compressed packet",
         TcpFrame(vmfCompressedPacket, TVtTransporter::CompressPacket(test::Packet("MsgText=zipped"))), "zipped"},
        {"binary record A", TcpFrame(vmfBinaryRecordA, record("rec a")), "rec a"},
        {"binary record B", TcpFrame(vmfBinaryRecordB, record("rec b")), "rec b"},
        {"UTF-8 XML", TcpFrame(vmfVer4_UTF8Xml, xml), "xml text"},
    };
    auto c = Connect();
    // Every format goes over one connection, one frame at a time, and each frame's single reply
    // and single queued message are checked before the next frame is sent.
    for (const auto& tc : cases) {
        c->Send(tc.Frame);
        EXPECT_EQ(c->Read(4, 5s), test::Replies(1)) << tc.Name;
        auto msgs = TakeMessages(1);
        ASSERT_EQ(msgs.size(), 1u) << tc.Name;
        if (tc.Text) {
            EXPECT_EQ(msgs[0]->MsgText(), *tc.Text) << tc.Name;
        } else {
            EXPECT_EQ(*msgs[0], TVantrelMessage()) << tc.Name;
        }
    }
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(TcpReceiver, UnsupportedCodeIsLoggedAndClosesTheConnectionWithoutReadingMore) {
    const struct {
        uint32_t Code;
        const char* Log;
    } cases[] = {
        {0x00000001, "Received unsupported Vantrel message format ($1) from 127.0.0.1 via TCP. Connection Closed."},
        {0x80000000,
         "Received unsupported Vantrel message format ($80000000) from 127.0.0.1 via TCP. Connection Closed."},
        {0xFFFFFFFF,
         "Received unsupported Vantrel message format ($FFFFFFFF) from 127.0.0.1 via TCP. Connection Closed."},
        {0x7EFFFFFF,
         "Received unsupported Vantrel message format ($7EFFFFFF) from 127.0.0.1 via TCP. Connection Closed."},
        {0x7F000006,
         "Received unsupported Vantrel message format ($7F000006) from 127.0.0.1 via TCP. Connection Closed."},
        {0x7F000066,
         "Received unsupported Vantrel message format ($7F000066) from 127.0.0.1 via TCP. Connection Closed."},
    };
    for (const auto& tc : cases) {
        Host.ClearLog();
        auto c = Connect();
        c->Send(PacketFrame("MsgText=before"));
        ASSERT_EQ(c->Read(4, 5s), test::Replies(1));
        // A valid frame follows the unsupported code in the same write; it must be neither queued
        // nor answered, which shows the receiver stops reading at the bad code.
        c->Send(Concat({test::CodeOnly(tc.Code), PacketFrame("MsgText=after")}));
        Bytes sent;
        // WaitClosed gathers whatever the receiver sent before closing; it must be empty, so no
        // reply went out after the code.
        EXPECT_TRUE(c->WaitClosed(5s, &sent)) << tc.Log;
        EXPECT_TRUE(sent.empty()) << tc.Log;
        ASSERT_TRUE(AllConnectionsEnded());
        EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"before"});
        EXPECT_TRUE(Queue.IsEmpty()) << tc.Log;
        EXPECT_EQ(Host.Log(), (std::vector<TLogEntry>{{lmWarning, tc.Log}}));
    }
}

TEST_F(TcpReceiver, InvalidLengthIsLoggedAndClosesTheConnection) {
    const struct {
        int32_t Code;
        uint32_t Length;
        const char* Log;
    } cases[] = {
        {vmfUTF8Packet, 64u * 1024 * 1024 + 1,
         "Received invalid message length (67108865) from 127.0.0.1 via TCP. Connection Closed."},
        {vmfCompressedPacket, 0xFFFFFFFF,
         "Received invalid message length (-1) from 127.0.0.1 via TCP. Connection Closed."},
        {vmfBinaryRecordA, 0x80000000,
         "Received invalid message length (-2147483648) from 127.0.0.1 via TCP. Connection Closed."},
    };
    for (const auto& tc : cases) {
        Host.ClearLog();
        auto c = Connect();
        Bytes frame;
        test::PutBE32(frame, static_cast<uint32_t>(tc.Code));
        // A binary record A frame carries one more 32-bit word, here 0, before its length.
        if (tc.Code == vmfBinaryRecordA) test::PutBE32(frame, 0);
        test::PutBE32(frame, tc.Length);
        // Far fewer bytes follow than announced, so a close within five seconds shows the receiver
        // rejects the frame on its length alone.
        test::PutText(frame, "some bytes that follow");
        c->Send(frame);
        Bytes sent;
        EXPECT_TRUE(c->WaitClosed(5s, &sent)) << tc.Log;
        EXPECT_TRUE(sent.empty()) << tc.Log;
        ASSERT_TRUE(AllConnectionsEnded());
        EXPECT_TRUE(Queue.IsEmpty());
        EXPECT_EQ(Host.Log(), (std::vector<TLogEntry>{{lmWarning, tc.Log}}));
    }
}

TEST_F(TcpReceiver, ControlFrame93PostsTheReloadMessageAndOthersAreOnlyAnswered) {
    auto c = Connect();
    // Control frame 93 must post exactly one message, 1106, to the host; frames 1 and 94 are only
    // answered, as the unchanged posted list shows.
    c->Send(test::ControlFrame(93));
    EXPECT_EQ(c->Read(4, 5s), test::Replies(1));
    EXPECT_EQ(Host.Posted(), std::vector<uint32_t>{1106});
    c->Send(Concat({test::ControlFrame(1), test::ControlFrame(94)}));
    EXPECT_EQ(c->Read(8, 5s), test::Replies(2));
    EXPECT_EQ(Host.Posted(), std::vector<uint32_t>{1106});
    EXPECT_TRUE(Queue.IsEmpty());
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(TcpReceiver, UnicodeXmlCodeWarnsWithoutReplyAndTheNextFrameFollowsRightAfterIt) {
    auto c = Connect();
    // The bare code is followed at once by a packet frame; the single reply and the queued text
    // show that the next frame is read straight after the code.
    c->Send(Concat({test::CodeOnly(0x7F000002), PacketFrame("MsgText=next")}));
    EXPECT_EQ(c->Read(4, 5s), test::Replies(1));
    EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"next"});
    // A 200 ms read that returns nothing confirms that the code itself got no reply.
    EXPECT_TRUE(c->Read(1, 200ms).empty()) << "one reply only";
    EXPECT_EQ(Host.Log(), (std::vector<TLogEntry>{{lmWarning, "Received vmfVer4_UnicodeXml Message via TCP"}}));
}

TEST_F(TcpReceiver, DecodingErrorsAreLoggedUnansweredAndTheNextFrameIsReadNormally) {
    // Three payloads that each fail in a different decoder: a number field holding letters, a
    // compressed payload that is not a valid stream, and an XML timestamp with an impossible month
    // and day.
    const std::string badNumber = test::Packet("MsgType=abc");
    const std::string corrupt = "\x78\x9C not a zlib stream";
    const std::string badTime = "<Message><MsgText>t</MsgText><TimeStamp>2024-13-45 99:00:00.000</TimeStamp></Message>";
    // The expected log texts come from running the same decoders directly and adding the
    // receiver's prefix, so the test does not hard-code each decoder's wording.
    const std::vector<std::string> expected = {
        "Exception in TcpServerExecute: " + ErrorOf([&] { TVantrelMessage().SetAsTransportPacket(badNumber); }),
        "Exception in TcpServerExecute: " + ErrorOf([&] {
            DecompressPacketText(reinterpret_cast<const uint8_t*>(corrupt.data()), corrupt.size());
        }),
        "Exception in TcpServerExecute: " + ErrorOf([&] {
            TVantrelMessage m;
            std::string w;
            MessageFromXml(m, vmfVer4_UTF8Xml, reinterpret_cast<const uint8_t*>(badTime.data()), badTime.size(), w);
        }),
    };

    auto c = Connect();
    c->Send(Concat({test::PacketFrame(badNumber), TcpFrame(vmfCompressedPacket, corrupt),
                    TcpFrame(vmfVer4_UTF8Xml, badTime), PacketFrame("MsgText=fine")}));
    // Of the four frames only the last is answered; the queue holds just its text and the log
    // holds one error per failed frame, in order.
    EXPECT_EQ(c->Read(4, 5s), test::Replies(1));
    EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"fine"});
    EXPECT_TRUE(c->Read(1, 200ms).empty()) << "no reply for a frame that failed";
    EXPECT_TRUE(Queue.IsEmpty());
    std::vector<TLogEntry> log;
    for (const std::string& t : expected) log.push_back({lmError, t});
    EXPECT_EQ(Host.Log(), log);

    // The connection is still served.
    c->Send(PacketFrame("MsgText=still"));
    EXPECT_EQ(c->Read(4, 5s), test::Replies(1));
    EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"still"});
}

TEST_F(TcpReceiver, PeerResetAndOrderlyCloseMidFrameLogNothing) {
    {
        // Three clients end in different ways: a reset after three bytes of a new frame, an
        // orderly close partway through a frame, and a reset while idle. None may leave a log
        // entry or a queued message beyond the whole frame sent first.
        auto c = Connect();
        c->Send(PacketFrame("MsgText=whole"));
        ASSERT_EQ(c->Read(4, 5s), test::Replies(1));
        c->Send(Bytes{0x7F, 0x00, 0x00});
        c->Reset();
    }
    {
        auto c = Connect();
        c->Send(Bytes{0x7F, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10, 'a'});
        c->Close();
    }
    {
        auto c = Connect();  // idle, then reset
        // The idle client waits until the receiver has taken its connection, so the reset lands on
        // a connection the receiver is serving.
        ASSERT_TRUE(test::WaitUntil([&] { return Receiver.OpenConnections() >= 1; }));
        c->Reset();
    }
    ASSERT_TRUE(AllConnectionsEnded());
    EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"whole"});
    EXPECT_TRUE(Queue.IsEmpty());
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(TcpReceiver, Ipv6LoopbackPeersAreServedAndNamed) {
    // Skipped where the host has no IPv6 loopback.
    if (!test::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
    TTcpTestClient c;
    ASSERT_TRUE(c.Connect(asio::ip::make_address("::1"), Port));
    c.Send(PacketFrame("MsgText=six"));
    EXPECT_EQ(c.Read(4, 5s), test::Replies(1));
    EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"six"});
    // The unsupported code makes the receiver log the peer's address, which is how the test checks
    // that an IPv6 peer is named as ::1.
    c.Send(test::CodeOnly(1));
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_EQ(Host.Log(),
              (std::vector<TLogEntry>{
                  {lmWarning, "Received unsupported Vantrel message format ($1) from ::1 via TCP. Connection Closed."}}));
}

TEST_F(TcpReceiver, LargeFrameArrivingInPiecesIsQueuedWhole) {
    const std::string text(1 << 20, 'x');
    const Bytes frame = PacketFrame("MsgText=" + text);
    auto c = Connect();
    // The frame, over a megabyte long, goes out in 100000-byte slices with a short pause after
    // each, so the receiver must join many partial reads into one message.
    for (size_t at = 0; at < frame.size(); at += 100000) {
        c->Send(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                      frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + 100000))));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(c->Read(4, 5s), test::Replies(1));
    auto msgs = TakeMessages(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->MsgText(), text);
}

TEST_F(TcpReceiver, ManyFramesInOneWriteAreAllQueuedInOrderAndAnswered) {
    constexpr int kCount = 20000;
    Bytes all;
    for (int i = 0; i < kCount; ++i) {
        const Bytes f = PacketFrame("MsgText=" + std::to_string(i));
        all.insert(all.end(), f.begin(), f.end());
    }
    auto c = Connect();
    // All 20000 frames go in one write while Exchange collects 4 bytes of reply per frame; the
    // texts must come out in the order sent.
    const Bytes replies = c->Exchange(all, kCount * 4, 10s);
    EXPECT_EQ(replies, test::Replies(kCount));
    const auto texts = TakeTexts(kCount);
    ASSERT_EQ(texts.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(texts[static_cast<size_t>(i)], std::to_string(i));
}

TEST_F(TcpReceiver, ASenderThatOutrunsTheDestinationsIsHeldBackAndLosesNothing) {
    // Sends 40000 more frames than the queue's default limit, so with nobody taking messages the
    // receiver has to stop reading at some point.
    const int count = static_cast<int>(VtDefaultQueueMessageLimit) + 40000;
    Bytes all;
    for (int i = 0; i < count; ++i) {
        const Bytes f = PacketFrame("MsgText=" + std::to_string(i));
        all.insert(all.end(), f.begin(), f.end());
    }
    // Nobody takes messages until the queue has been full for a while; then
    // everything is taken.
    int64_t heldAt = 0;
    std::vector<std::string> texts;
    // This thread plays the dispatcher: it waits for the backlog to reach the limit, lets it sit
    // for half a second, records the backlog, and only then drains everything.
    std::thread dispatcher([&] {
        test::WaitUntil([&] { return Queue.Backlog() >= VtDefaultQueueMessageLimit; }, 20s);
        std::this_thread::sleep_for(500ms);
        heldAt = Queue.Backlog();
        texts = TakeTexts(static_cast<size_t>(count), 30s);
    });
    auto c = Connect();
    const Bytes replies = c->Exchange(all, static_cast<size_t>(count) * 4, 40s);
    dispatcher.join();

    // The recorded backlog must have reached the limit yet stayed below the total, showing that
    // the receiver was held back instead of reading every frame.
    EXPECT_GE(heldAt, VtDefaultQueueMessageLimit);
    EXPECT_LT(heldAt, count) << "the receiver went on reading into a full queue";
    EXPECT_EQ(replies, test::Replies(static_cast<size_t>(count)));
    ASSERT_EQ(texts.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(texts[static_cast<size_t>(i)], std::to_string(i));
    EXPECT_EQ(Queue.Backlog(), 0);
}

TEST_F(TcpReceiver, SetPortWhileListeningMovesTheListenerAndItsConnections) {
    auto old = Connect();
    old->Send(PacketFrame("MsgText=old"));
    ASSERT_EQ(old->Read(4, 5s), test::Replies(1));

    const uint16_t next = test::FreeTcpPort();
    Receiver.SetPort(next);
    // The move, then each socket it listens on now.
    const std::vector<TLogEntry> moveLog = Host.Log();
    ASSERT_GE(moveLog.size(), 2u);
    // The first entry names the move from port 0, the port set in SetUp; each later entry must
    // name a socket now listening on the new port.
    EXPECT_EQ(moveLog[0], (TLogEntry{lmInfo, "TCP Receiver switching from port 0 to port " + std::to_string(next)}));
    for (size_t i = 1; i < moveLog.size(); ++i) {
        EXPECT_EQ(moveLog[i].Type, lmInfo);
        EXPECT_TRUE(test::NamesWildcard(moveLog[i].Text, "TCP Receiver listening on ", next)) << moveLog[i].Text;
    }
    EXPECT_EQ(Receiver.Port(), next);
    EXPECT_TRUE(Receiver.Listening());
    EXPECT_EQ(Receiver.ListeningPort(), next);
    EXPECT_TRUE(Receiver.Active());
    EXPECT_TRUE(old->WaitClosed(5s)) << "a restart closes the open connections";

    TTcpTestClient moved;
    ASSERT_TRUE(moved.Connect(next));
    moved.Send(PacketFrame("MsgText=moved"));
    EXPECT_EQ(moved.Read(4, 5s), test::Replies(1));
    // The old port no longer accepts connections once the listener has moved.
    TTcpTestClient stale;
    EXPECT_FALSE(stale.Connect(Port));

    Host.ClearLog();
    Receiver.SetPort(next);  // the same port: nothing at all
    EXPECT_TRUE(Host.Log().empty());
    // Out-of-range ports throw EVtRangeError and leave both the port and the log untouched.
    EXPECT_THROW(Receiver.SetPort(65536), EVtRangeError);
    EXPECT_THROW(Receiver.SetPort(-1), EVtRangeError);
    EXPECT_EQ(Receiver.Port(), next);
    EXPECT_TRUE(Host.Log().empty());
    // Messages from the connection before the move and the one after it reach the same queue in
    // order.
    EXPECT_EQ(TakeTexts(2), (std::vector<std::string>{"old", "moved"}));
}

TEST_F(TcpReceiver, SetPortWhileStoppedStaysStopped) {
    Receiver.SetActive(false);
    const uint16_t next = test::FreeTcpPort();
    Receiver.SetPort(next);
    EXPECT_FALSE(Receiver.Listening());
    EXPECT_EQ(Receiver.Port(), next);
    TTcpTestClient c;
    EXPECT_FALSE(c.Connect(next));
    // The stop is logged first; setting the port while stopped logs the move but starts no
    // listener.
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"TCP Receiver Stopped", "TCP Receiver switching from port 0 to port " +
                                                                                 std::to_string(next)}));
}

TEST_F(TcpReceiver, PortInUseIsLoggedAndLeavesTheReceiverMarkedActive) {
    asio::io_context io;
    // A plain acceptor holds a system-chosen port, so a second receiver set to that port cannot
    // bind it.
    asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    const uint16_t taken = busy.local_endpoint().port();

    TVtTcpReceiver other(Queue);
    other.SetPort(taken);
    Host.ClearLog();
    other.SetActive(true);
    // The address that could not be had is an error of its own.
    std::vector<TLogEntry> log = Host.Log();
    // Starting on the taken port gives four entries: started, a not-listening error naming the
    // port, a warning with the system's address-in-use text, and stopped. The error entry is
    // matched by pattern and removed so the rest can be compared exactly.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].Type, lmError);
    EXPECT_TRUE(test::NamesWildcard(log[1].Text, "TCP Receiver is not listening on ", taken)) << log[1].Text;
    log.erase(log.begin() + 1);
    EXPECT_EQ(log, (std::vector<TLogEntry>{{lmInfo, "TCP Receiver Started"},
                                           {lmWarning, "TCP Receiver could not allocate a socket (" + InUseText() + ")"},
                                           {lmInfo, "TCP Receiver Stopped"}}));
    // The receiver stays marked active though it is not listening, so a second SetActive(true)
    // logs nothing, while SetActive(false) still logs the stop.
    EXPECT_TRUE(other.Active());
    EXPECT_FALSE(other.Listening());
    Host.ClearLog();
    other.SetActive(true);
    EXPECT_TRUE(Host.Log().empty());
    other.SetActive(false);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"TCP Receiver Stopped"});

    // A listening receiver moved onto the taken port is left stopped there.
    Host.ClearLog();
    // Moving the listening receiver onto the taken port throws EVtSocketError, yet it keeps the
    // new port and its active mark and is left not listening.
    EXPECT_THROW(Receiver.SetPort(taken), EVtSocketError);
    EXPECT_EQ(Receiver.Port(), taken);
    EXPECT_FALSE(Receiver.Listening());
    EXPECT_TRUE(Receiver.Active());
    const std::vector<std::string> moveLog = LogTexts();
    ASSERT_EQ(moveLog.size(), 2u);
    EXPECT_EQ(moveLog[0], "TCP Receiver switching from port 0 to port " + std::to_string(taken));
    EXPECT_TRUE(test::NamesWildcard(moveLog[1], "TCP Receiver is not listening on ", taken)) << moveLog[1];
}

TEST_F(TcpReceiver, ConcurrentConnectionsDoNotWaitForEachOther) {
    // One connection stops in the middle of a frame...
    auto slow = Connect();
    const Bytes slowFrame = PacketFrame("MsgText=slow");
    // Only the first 6 bytes of the slow frame are sent, which leaves its connection partway
    // through a frame for the whole test.
    slow->Send(Bytes(slowFrame.begin(), slowFrame.begin() + 6));

    // ...while others send their frames and get every reply.
    constexpr int kClients = 4, kFrames = 300;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            TTcpTestClient c;
            if (!c.Connect(Port)) return;
            // Each client thread sends 300 frames in batches of 50 and reads all 50 replies before
            // the next batch; only a complete set of replies counts toward the total.
            for (int k = 0; k < kFrames; k += 50) {
                Bytes batch;
                for (int j = k; j < k + 50; ++j) {
                    const Bytes f = PacketFrame("MsgText=c" + std::to_string(i) + "-" + std::to_string(j));
                    batch.insert(batch.end(), f.begin(), f.end());
                }
                c.Send(batch);
                if (c.Read(50 * 4, 10s) == test::Replies(50)) answered += 50;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients * kFrames);

    // Sending the rest of the slow frame afterwards shows that the stalled connection was still
    // being served.
    slow->Send(Bytes(slowFrame.begin() + 6, slowFrame.end()));
    EXPECT_EQ(slow->Read(4, 5s), test::Replies(1));

    // Each connection's messages keep their order.
    std::map<std::string, std::vector<int>> perClient;
    // Texts are grouped by client prefix, and within each client their order must match the order
    // sent, however the clients' frames were interleaved.
    for (const std::string& t : TakeTexts(kClients * kFrames + 1)) {
        if (t == "slow") continue;
        const size_t dash = t.find('-');
        perClient[t.substr(0, dash)].push_back(std::stoi(t.substr(dash + 1)));
    }
    ASSERT_EQ(perClient.size(), static_cast<size_t>(kClients));
    for (const auto& [name, seq] : perClient) {
        ASSERT_EQ(seq.size(), static_cast<size_t>(kFrames)) << name;
        for (int j = 0; j < kFrames; ++j) EXPECT_EQ(seq[static_cast<size_t>(j)], j) << name;
    }
}

TEST_F(TcpReceiver, ConcurrentDeactivateClosesOpenConnectionsPromptly) {
    // Four kinds of open connection (idle, partway through a frame, already served, and blocked
    // writing replies) must all close on one SetActive(false) in under two seconds.
    auto idle = Connect();
    auto midFrame = Connect();
    midFrame->Send(Bytes{0x7F, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 'x'});
    auto served = Connect();
    served->Send(PacketFrame("MsgText=served"));
    ASSERT_EQ(served->Read(4, 5s), test::Replies(1));

    // One more that never reads its replies, so that its thread ends up
    // blocked writing them.
    std::atomic<size_t> sent{0};
    std::atomic<bool> senderDone{false};
    std::thread flooder([&] {
        TTcpTestClient c;
        if (!c.Connect(Port)) {
            senderDone = true;
            return;
        }
        Bytes chunk;
        // Each chunk holds 65536 control frames of code 1, which are answered without being
        // queued; writing up to 64 MiB without reading a reply fills the reply path.
        for (int i = 0; i < 65536; ++i) {
            const Bytes f = test::ControlFrame(1);
            chunk.insert(chunk.end(), f.begin(), f.end());
        }
        asio::error_code ec;
        while (!ec && sent < (64u << 20)) {
            asio::write(c.Socket(), asio::buffer(chunk), ec);
            if (!ec) sent += chunk.size();
        }
        senderDone = true;
    });
    // Until the flood stalls (both directions' buffers full) or has run long.
    size_t last = 0;
    // Polls every 50 ms for about five seconds at most, and stops early when the sent count stops
    // growing, a sign that both directions are blocked, or when the flooder has finished.
    for (int i = 0; i < 100 && !senderDone; ++i) {
        std::this_thread::sleep_for(50ms);
        if (sent == last && sent > 0) break;
        last = sent;
    }
    // The four connections are idle, midFrame, served and the flooder's.
    ASSERT_TRUE(test::WaitUntil([&] { return Receiver.OpenConnections() == 4; }));

    const auto start = std::chrono::steady_clock::now();
    Receiver.SetActive(false);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(Receiver.OpenConnections(), 0u);
    EXPECT_FALSE(Receiver.Listening());
    // The flooder's loop ends on a write error once its socket is closed, or at the 64 MiB cap.
    flooder.join();

    EXPECT_TRUE(idle->WaitClosed(2s));
    EXPECT_TRUE(midFrame->WaitClosed(2s));
    EXPECT_TRUE(served->WaitClosed(2s));
    TTcpTestClient late;
    EXPECT_FALSE(late.Connect(Port));
    // The stop is the only entry; connections ended by it are not logged as errors.
    EXPECT_EQ(Host.Log(), (std::vector<TLogEntry>{{lmInfo, "TCP Receiver Stopped"}}));
    EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"served"});
}

TEST(TcpReceiverPort, ComesFromTheCommandLineOr3434) {
    test::TQueueFixture f;
    const struct {
        std::vector<std::string> Args;
        int32_t Port;
    } cases[] = {
        {{}, 3434},
        {{"-TCPPort=4000"}, 4000},
        {{"/tcpport=$FA1"}, 4001},
        {{"-TCPPort=abc"}, 3434},
        {{"-TCPPort=70000"}, 3434},
        {{"-TCPPort=-5"}, 3434},
        {{"-UDPPort=4000"}, 3434},
    };
    for (const auto& tc : cases) {
        // Each case sets up the command line again and builds a fresh receiver. A valid -TCPPort
        // or /tcpport value sets the port, and a dollar-prefixed value is read as hex. Text,
        // out-of-range and negative values, and other switches, leave the port at 3434.
        InitVtCommandLine(tc.Args);
        TVtTcpReceiver r(f.Queue);
        EXPECT_EQ(r.Port(), tc.Port);
        // A new receiver starts inactive and not listening, whatever port it was given.
        EXPECT_FALSE(r.Active());
        EXPECT_FALSE(r.Listening());
    }
    // Resets the command line so that later tests see no switches; no case may log anything, not
    // even for a rejected value.
    InitVtCommandLine(std::vector<std::string>{});
    EXPECT_TRUE(f.Host.Log().empty());
}

}  // namespace
}  // namespace vt
