/*
 * Tests the copy-data receiver, which turns one packet, chosen by its format code, into a queued
 * message or a warning. In every case listed the call returns 1. TQueueFixture supplies the Queue
 * and the Host whose log the tests read. Each case clears the log, sends, takes the first queued
 * message, then checks that the queue is empty and what was logged. Decoding errors reach the
 * caller as EVtError and leave both queue and log untouched. Without a host, packets still queue
 * and log lines are dropped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "receivers/VtReceivers.h"
#include "support/ReceiverTestSupport.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

using test::Bytes;
using test::TLogEntry;

class CopyDataReceiver : public ::testing::Test, public test::TQueueFixture {
protected:
    // Hands one packet over as the host's local channel does.
    int32_t Send(uint32_t dwData, const Bytes& payload) {
        // An empty payload is passed as nullptr with size 0, so the receiver is also exercised
        // with no buffer at all.
        return Receiver.HandleWMCopyData(dwData, payload.empty() ? nullptr : payload.data(), payload.size());
    }
    // Base classes are built before members, so Queue exists when the receiver is given it.
    TVtCopyDataReceiver Receiver{Queue};
};

TEST_F(CopyDataReceiver, IsActiveFromBirthAndLogsEachChangeOnce) {
    EXPECT_TRUE(Receiver.Active());
    EXPECT_EQ(Receiver.Caption(), "Default");
    // Each state is set twice to show that only a change writes a line: four calls give exactly
    // two entries.
    Receiver.SetActive(true);
    Receiver.SetActive(true);
    Receiver.SetActive(false);
    Receiver.SetActive(false);
    EXPECT_FALSE(Receiver.Active());
    EXPECT_EQ(Host.Log(), (std::vector<TLogEntry>{{lmInfo, "Default Receiver Started"},
                                                  {lmInfo, "Default Receiver Stopped"}}));
}

TEST(ReceiverBase, StartsInactiveAndNamesItselfUnknown) {
    test::TQueueFixture f;
    {
        TVtReceiver r(f.Queue);
        EXPECT_FALSE(r.Active());
        r.SetActive(true);
        // A null message is accepted and queues nothing, as the empty-queue check below confirms.
        r.AddMessage(nullptr);
    }  // destroyed while active: no "Stopped" line
    EXPECT_EQ(f.Host.Log(), (std::vector<TLogEntry>{{lmInfo, "<Unknown> Receiver Started"}}));
    EXPECT_TRUE(f.Queue.IsEmpty());
}

struct TFormatCase {
    const char* Name;
    uint32_t Code;
    Bytes Payload;
    std::optional<std::string> Text;  // MsgText of the queued message; nullopt: nothing queued
    std::vector<std::string> Log;
};

// Each char16_t becomes its low byte, then its high byte; for example U+20AC gives 0xAC, 0x20.
// With nul set, a NUL pair and a trailing 'x',0 follow, and the receiver must stop at the NUL.
Bytes Utf16Le(std::u16string_view s, bool nul) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (nul) out.insert(out.end(), {0, 0, 'x', 0});  // nothing after the NUL is read
    return out;
}

// The euro sign checks conversion from UTF-16 to UTF-8: the expected text ends in E2 82 AC.
const char16_t* const kXml16 =
    u"<Message><MsgType>0</MsgType><MsgText>xml \u20AC</MsgText><DispatchID>D1</DispatchID>"
    u"<TimeStamp>2024-05-06 07:08:09.010</TimeStamp></Message>";

TEST_F(CopyDataReceiver, EveryFormatCodeIsQueuedOrWarnedAboutAndAnswered1) {
    const std::string packet = test::Packet("MsgText=hello|DispatchID=A");
    const std::string compressed = TVtTransporter::CompressPacket(test::Packet("MsgText=zipped"));
    // The text "hello!" decodes as "hello", because a packet without a closing '>' loses its last
    // byte. Code 0x7F000003 is only warned about here. Unsupported codes are logged in hex after a
    // '$', with no leading zeros.
    const TFormatCase cases[] = {
        {"packet", 0x7F000004, test::AsBytes(packet), "hello", {}},
        {"packet with its NUL", 0x7F000004, test::AsBytes(packet + std::string(1, '\0')), "hello", {}},
        {"packet without '>' loses its last byte", 0x7F000004, test::AsBytes("MsgText=hello!"), "hello", {}},
        {"empty packet", 0x7F000004, {}, "", {}},
        {"compressed packet", 0x7F000005, test::AsBytes(compressed), "zipped", {}},
        {"empty compressed packet", 0x7F000005, {}, "", {}},
        {"binary record A", 0x7F000000, test::BinaryRecord(91, "D1", "rec text", "det"), "rec text", {}},
        {"binary record B", 0x7F000001, test::BinaryRecord(0, "D2", "rec b", ""), "rec b", {}},
        {"UTF-16 XML up to its NUL", 0x7F000002, Utf16Le(kXml16, true), "xml \xE2\x82\xAC", {}},
        {"UTF-8 XML is not taken here", 0x7F000003, test::AsBytes("<MsgText>x</MsgText>"), std::nullopt,
         {"Received vmfVer4_UTF8Xml Message via CopyData"}},
        {"next code", 0x7F000006, {}, std::nullopt,
         {"Received unsupported Vantrel message format ($7F000006) via CopyData."}},
        {"control code", 0x7F000064, {}, std::nullopt,
         {"Received unsupported Vantrel message format ($7F000064) via CopyData."}},
        {"small code", 1, {}, std::nullopt, {"Received unsupported Vantrel message format ($1) via CopyData."}},
        {"top bit set", 0xFFFFFFFF, {}, std::nullopt,
         {"Received unsupported Vantrel message format ($FFFFFFFF) via CopyData."}},
    };
    for (const TFormatCase& c : cases) {
        // Clearing the log first means each case compares only the lines its own send produced.
        Host.ClearLog();
        EXPECT_EQ(Send(c.Code, c.Payload), 1) << c.Name;
        auto msg = Queue.TakeFirst();
        if (c.Text) {
            ASSERT_NE(msg, nullptr) << c.Name;
            EXPECT_EQ(msg->MsgText(), *c.Text) << c.Name;
        } else {
            EXPECT_EQ(msg, nullptr) << c.Name;
        }
        EXPECT_TRUE(Queue.IsEmpty()) << c.Name;
        EXPECT_EQ(LogTexts(), c.Log) << c.Name;
        // Any line a case logs must be a warning, never another level.
        for (const TLogEntry& e : Host.Log()) EXPECT_EQ(e.Type, lmWarning) << c.Name;
    }
}

TEST_F(CopyDataReceiver, BinaryRecordFillsEveryField) {
    ASSERT_EQ(Send(0x7F000000, test::BinaryRecord(91, "Disp", "text", "details")), 1);
    auto m = Queue.TakeFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->MsgType(), 91);
    EXPECT_EQ(m->DispatchID(), "Disp");
    EXPECT_EQ(m->MsgText(), "text");
    EXPECT_EQ(m->Details(), "details");
    EXPECT_EQ(m->TimeStamp(), (TTimeStamp{45296789, 738000}));
    EXPECT_EQ(m->ProcessID(), 4242u);
    EXPECT_EQ(m->ThreadName(), "worker");
    EXPECT_EQ(m->ComputerName(), "HOST1");
    EXPECT_EQ(m->AppName(), "app");
    EXPECT_EQ(m->Category(), "cat");
    EXPECT_EQ(m->TypeName(), "type");
    EXPECT_EQ(m->CategoryColor(), 0x00112233);
    EXPECT_EQ(m->CategoryFontColor(), 0x00445566);
}

TEST_F(CopyDataReceiver, EmptyPacketQueuesAMessageAtItsDefaults) {
    ASSERT_EQ(Send(0x7F000004, {}), 1);
    auto m = Queue.TakeFirst();
    ASSERT_NE(m, nullptr);
    // An empty packet yields a message equal in every field to a default-constructed one.
    EXPECT_EQ(*m, TVantrelMessage());
}

TEST_F(CopyDataReceiver, DecodingErrorsReachTheCallerAndQueueNothing) {
    Host.ClearLog();
    const Bytes badNumber = test::AsBytes(test::Packet("MsgType=abc"));
    EXPECT_THROW(Send(0x7F000004, badNumber), EVtError);
    const Bytes corrupt = test::AsBytes("\x78\x9C not zlib at all");
    EXPECT_THROW(Send(0x7F000005, corrupt), EVtError);
    const Bytes badTime = Utf16Le(u"<M><MsgText>t</MsgText><TimeStamp>garbage</TimeStamp></M>", false);
    EXPECT_THROW(Send(0x7F000002, badTime), EVtError);
    // None of the three throwing sends may leave a partial message queued or write a log line.
    EXPECT_TRUE(Queue.IsEmpty());
    EXPECT_TRUE(Host.Log().empty());

    // The receiver goes on as before.
    EXPECT_EQ(Send(0x7F000004, test::AsBytes(test::Packet("MsgText=after"))), 1);
    EXPECT_EQ(TakeTexts(1), std::vector<std::string>{"after"});
}

TEST(CopyDataReceiverWithoutHost, QueuesPacketsAndDropsLogLines) {
    TVtEvent event{VtMessageAvailableSignalName, true, false};
    TVantrelMessageQueue queue{&event};
    // This test owns its event and queue because no fixture host is installed, so VtHost() must be
    // null here.
    ASSERT_EQ(VtHost(), nullptr);
    TVtCopyDataReceiver receiver(queue);
    const std::string packet = test::Packet("MsgText=alone");
    EXPECT_EQ(receiver.HandleWMCopyData(0x7F000004, reinterpret_cast<const uint8_t*>(packet.data()), packet.size()),
              1);
    // The UTF-8 XML code still returns 1 with no host; its warning is dropped instead of logged.
    EXPECT_EQ(receiver.HandleWMCopyData(0x7F000003, nullptr, 0), 1);
    auto m = queue.TakeFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->MsgText(), "alone");
    EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
}  // namespace vt
