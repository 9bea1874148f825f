// The real vtdispatcher program over real sockets: the local channel, TCP
// frames, UDP datagrams, File destinations, blocked categories, reloads and
// restarts.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "base/VtText.h"
#include "client/VtClientChannels.h"
#include "client/VtClientMessage.h"
#include "codec/VantrelMessageUtils.h"
#include "config/VtIniFile.h"
#include "core/VantrelMessage.h"
#include "platform/VtOs.h"
#include "support/DispatcherProcess.h"
#include "support/ProcessInfo.h"
#include "support/SmallFileSystem.h"
#include "support/StreamTestClient.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"
#include "support/VtlRecords.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::WaitUntil;

// Low byte first: LE32(1) is 01 00 00 00. The local channel's header and its answer use this
// order.
std::string LE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}
// High byte first: BE32(1) is 00 00 00 01. TCP frame headers and their answers use this order
// here.
std::string BE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (3 - i)));
    return s;
}

// The fixed time stamp and sender fields make packets built from equal arguments identical.
// Category defaults to empty.
TVantrelMessage Entry(int32_t type, const std::string& id, const std::string& text, const std::string& category = {}) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetCategory(category);
    m.SetAppName("SystemTest");
    m.SetComputerName("HOST1");
    m.SetProcessID(4242);
    m.SetTimeStamp({3600000, 739000});
    return m;
}

// A binary message record: 243 fixed bytes, then text and details.
std::string BinaryRecord(int32_t type, const std::string& id, const std::string& text) {
    // Fields go at fixed offsets of a zeroed 243-byte block, so every byte not set stays zero. The
    // text length goes at offset 16 and the text itself follows the block.
    std::string r(243, '\0');
    const auto put32 = [&](size_t at, uint32_t v) { r.replace(at, 4, LE32(v)); };
    // Text longer than its field is cut to the field's size. Shorter text leaves the rest of the
    // field zero.
    const auto putText = [&](size_t at, size_t size, const std::string& s) { r.replace(at, std::min(size, s.size()), s.substr(0, size)); };
    put32(0, static_cast<uint32_t>(type));
    put32(4, 3600000);
    put32(8, 739000);
    put32(16, static_cast<uint32_t>(text.size()));
    put32(20, 0);
    put32(24, 77);
    putText(28, 26, "Main");
    putText(54, 42, id);
    putText(96, 16, "HOST2");
    putText(112, 41, "BinaryApp");
    put32(194, 0x00FFFFFF);
    return r + text;
}

std::string Utf16Xml(const std::string& id, const std::string& text) {
    const std::string xml = "<Message><MsgType>1</MsgType><DispatchID>" + id + "</DispatchID><MsgText>" + text +
                            "</MsgText><TimeStamp>2024-03-05 14:07:09.123</TimeStamp></Message>";
    // The XML becomes UTF-16, and each code unit is written low byte first. Two zero bytes then
    // end the string.
    const std::u16string u = Utf8ToUtf16(xml);
    std::string bytes;
    for (char16_t c : u) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes + std::string(2, '\0');
}

// One connection to the local channel.
class TLocalClient {
public:
    // FIo is declared before FSocket, so it already exists when the socket is built from it.
    // connect without an error_code throws, so a missing socket fails the test at once.
    explicit TLocalClient(const std::string& path) : FSocket(FIo) {
        FSocket.connect(asio::local::stream_protocol::endpoint(path));
    }
    // Sends the code and the payload length, both little-endian, then blocks for the four-byte
    // little-endian answer. The tests expect 1 for a packet that was taken and 0 for one that
    // failed.
    uint32_t Send(uint32_t dwData, const std::string& payload) {
        const std::string packet = LE32(dwData) + LE32(static_cast<uint32_t>(payload.size())) + payload;
        asio::write(FSocket, asio::buffer(packet));
        std::string reply(4, '\0');
        asio::read(FSocket, asio::buffer(reply.data(), 4));
        return test::LittleEndian32(reply, 0);
    }
    asio::local::stream_protocol::socket& Socket() { return FSocket; }

private:
    asio::io_context FIo;
    asio::local::stream_protocol::socket FSocket;
};

using test::TTcpClient;

// Nothing is read back, so a test sees a datagram only through the record it leaves in a file.
void SendUdp(uint16_t port, const std::string& datagram) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    s.send_to(asio::buffer(datagram), {asio::ip::make_address("127.0.0.1"), port});
}

// A TCP frame: format code and packet length, both big-endian, then the packet itself.
std::string PacketFrame(const TVantrelMessage& m) {
    const std::string p = m.AsTransportPacket();
    return BE32(vmfUTF8Packet) + BE32(static_cast<uint32_t>(p.size())) + p;
}

class DispatcherProgram : public ::testing::Test {
protected:
    // Starting in SetUp gives every TEST_F a running dispatcher. A failed start prints the
    // captured standard error.
    void SetUp() override { ASSERT_TRUE(Dispatcher.Start()) << Stderr(); }

    // Empty when the file does not exist, so it can be printed after any failure.
    std::string Stderr() const {
        const fs::path p = Folders.Root() / "stderr.txt";
        return fs::exists(p) ? test::TTempFolders::ReadFile(p) : std::string();
    }
    std::string LogPath(const std::string& name) const { return (Folders.Root() / name).string(); }
    std::string FileDest(const std::string& name) const { return "File[Path=" + LogPath(name) + "]"; }

    // Registers `id` to a File destination over the local channel and waits
    // for the registration line.
    void Register(const std::string& id, const std::string& dest) {
        // Opens a new connection each time. The answer must be 1, and the registration line must
        // appear, before the test goes on.
        TLocalClient c(Dispatcher.SocketPath());
        ASSERT_EQ(c.Send(vmfUTF8Packet, Entry(vmtRegister, id, dest).AsTransportPacket()), 1u);
        ASSERT_TRUE(Dispatcher.WaitForLog("Dispatch ID " + Utf16Prefix(id, 8) + " registered")) << Log();
    }
    // Polls until at least n records exist or WaitUntil gives up. Callers check the count, so a
    // timeout shows up as a size mismatch.
    std::vector<test::TVtlRecord> WaitForRecords(const std::string& name, size_t n) {
        std::vector<test::TVtlRecord> r;
        WaitUntil([&] {
            r = test::ReadVtlRecords(LogPath(name));
            return r.size() >= n;
        });
        return r;
    }
    std::string Log() const { return Dispatcher.LogText(); }

    test::TTempFolders Folders;
    TDispatcherProcess Dispatcher{Folders};
};

TEST_F(DispatcherProgram, EveryLocalFormatReachesTheFile) {
    Register("local", FileDest("local.vtl"));
    TLocalClient c(Dispatcher.SocketPath());
    const TVantrelMessage plain = Entry(1, "local", "plain packet");
    const TVantrelMessage compressed = Entry(2, "local", "compressed packet");
    // A packet sent with a terminating NUL loses only the NUL.
    EXPECT_EQ(c.Send(vmfUTF8Packet, plain.AsTransportPacket() + std::string(1, '\0')), 1u);
    EXPECT_EQ(c.Send(vmfCompressedPacket, TVtTransporter::CompressPacket(compressed.AsTransportPacket())), 1u);
    EXPECT_EQ(c.Send(vmfBinaryRecordA, BinaryRecord(3, "local", "binary record")), 1u);
    EXPECT_EQ(c.Send(vmfVer4_UnicodeXml, Utf16Xml("local", "utf-16 xml")), 1u);
    // Refused on this channel, but answered.
    EXPECT_EQ(c.Send(vmfVer4_UTF8Xml, "<MsgText>x</MsgText>"), 1u);
    // A format code the dispatcher logs as unsupported. It is still answered with 1.
    EXPECT_EQ(c.Send(0x7F000006, "whatever"), 1u);

    // Exactly four records: the two refused payloads leave none.
    const auto records = WaitForRecords("local.vtl", 4);
    ASSERT_EQ(records.size(), 4u) << Log();
    // Plain and compressed packets are both stored as the uncompressed packet they were built
    // from.
    EXPECT_EQ(records[0].Payload, plain.AsTransportPacket());
    EXPECT_EQ(records[1].Payload, compressed.AsTransportPacket());
    // The binary record and the XML are converted on the way in, so only their fields can be
    // compared, not their bytes.
    TVantrelMessage m;
    m.SetAsTransportPacket(records[2].Payload);
    EXPECT_EQ(m.MsgText(), "binary record");
    EXPECT_EQ(m.AppName(), "BinaryApp");
    m.SetAsTransportPacket(records[3].Payload);
    EXPECT_EQ(m.MsgText(), "utf-16 xml");
    EXPECT_EQ(m.MsgType(), 1);
    EXPECT_TRUE(Dispatcher.WaitForLog("Warning\tReceived vmfVer4_UTF8Xml Message via CopyData"));
    EXPECT_TRUE(Dispatcher.WaitForLog("Warning\tReceived unsupported Vantrel message format ($7F000006) via CopyData."));
}

TEST_F(DispatcherProgram, BadLocalPacketIsAnsweredWithZeroAndTheConnectionStaysUsable) {
    Register("bad", FileDest("bad.vtl"));
    TLocalClient c(Dispatcher.SocketPath());
    // Data that will not decompress and a type that is not a number each get 0 back and one
    // exception line, as the count of 2 below shows.
    EXPECT_EQ(c.Send(vmfCompressedPacket, "not zlib at all"), 0u);
    EXPECT_EQ(c.Send(vmfUTF8Packet, "MsgType=abc"), 0u);
    // The same connection then has a good packet accepted, so a failed packet does not close the
    // connection.
    EXPECT_EQ(c.Send(vmfUTF8Packet, Entry(0, "bad", "after").AsTransportPacket()), 1u);
    EXPECT_EQ(WaitForRecords("bad.vtl", 1).size(), 1u);
    EXPECT_EQ(Dispatcher.CountLog("Error\tException in HandleWMCopyData"), 2u) << Log();
}

TEST_F(DispatcherProgram, OversizedLocalPacketClosesOnlyThatConnection) {
    {
        TLocalClient c(Dispatcher.SocketPath());
        // Declares a length of 0x7FFFFFFF. The dispatcher closes the connection instead of waiting
        // for that many bytes.
        const std::string header = LE32(vmfUTF8Packet) + LE32(0x7FFFFFFF);
        asio::write(c.Socket(), asio::buffer(header));
        char byte;
        asio::error_code ec;
        c.Socket().read_some(asio::buffer(&byte, 1), ec);
        // End of file or a reset are both accepted as signs that the dispatcher closed its side.
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    EXPECT_TRUE(Dispatcher.WaitForLog("Received invalid packet length (2147483647)"));
    // A registration afterwards shows the socket still serves new connections.
    Register("after", FileDest("after.vtl"));
}

// What a user reads (the log file and standard error) holds no part of a
// proxy password, whatever characters it has.
TEST_F(DispatcherProgram, AProxyPasswordIsMaskedWholeInTheLog) {
    // The password has a quote in it; the log must show only *** in its place.
    Register("proxied", "HTTP[URL=http://127.0.0.1:9/x;ProxyPassword=se\"cret42;ProxyPort=8080]");
    TLocalClient c(Dispatcher.SocketPath());
    // A quoted value with brackets and a semicolon. File takes no proxy password, so this
    // registration is refused, and the error must not show the value either.
    const std::string refused = "File[Path=" + LogPath("r.vtl") + ";ProxyPassword=\"se[;]cret42\"]";
    ASSERT_EQ(c.Send(vmfUTF8Packet, Entry(vmtRegister, "refused", refused).AsTransportPacket()), 1u);
    ASSERT_TRUE(Dispatcher.WaitForLog("Dispatch ID refused could not be registered")) << Log();
    // Both are checked because log entries reach the log file and standard error.
    for (const std::string& text : {Log(), Stderr()}) {
        // "cret" occurs in both passwords, so its absence shows that no part of either one was
        // written.
        EXPECT_EQ(text.find("cret"), std::string::npos) << text;
        EXPECT_NE(text.find("registered by HOST1/SystemTest (PID 4242, category ): "
                            "HTTP[URL=http://127.0.0.1:9/x;ProxyPassword=***;ProxyPort=8080]"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Invalid Destination: Unknown option \"ProxyPassword\" in destination \"File\""),
                  std::string::npos)
            << text;
    }
}

TEST_F(DispatcherProgram, TcpFramesAreAnsweredInOrder) {
    Register("tcp", FileDest("tcp.vtl"));
    TTcpClient c(Dispatcher.TcpPort());
    // Two frames in a single write. Both answers, big-endian 1s, must come back in order.
    c.Write(PacketFrame(Entry(0, "tcp", "first")) + PacketFrame(Entry(0, "tcp", "second")));
    EXPECT_EQ(c.Read(8), std::string("\0\0\0\1\0\0\0\1", 8));
    // An empty packet frame is a message with every field at its default.
    c.Write(BE32(vmfUTF8Packet) + BE32(0));
    EXPECT_EQ(c.Read(4), std::string("\0\0\0\1", 4));
    // An empty compressed frame is taken as well.
    c.Write(BE32(vmfCompressedPacket) + BE32(0));
    EXPECT_EQ(c.Read(4), std::string("\0\0\0\1", 4));
    // Only the two text frames make records. The empty frames have no dispatch ID, hence the NOT
    // FOUND line with an empty name.
    const auto records = WaitForRecords("tcp.vtl", 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].Payload.find("MsgText=first|"), std::string::npos);
    EXPECT_NE(records[1].Payload.find("MsgText=second|"), std::string::npos);
    EXPECT_TRUE(Dispatcher.WaitForLog("Transporter for  NOT FOUND"));
}

TEST_F(DispatcherProgram, BadTcpInputCostsOnlyThatConnection) {
    struct Case {
        std::string Bytes;
        std::string LogText;
    };
    // Two unknown format codes and two oversized lengths. 0xFFFFFFFF is logged as -1, since the
    // length is read as signed.
    const Case cases[] = {
        {BE32(1), "Received unsupported Vantrel message format ($1) from 127.0.0.1 via TCP. Connection Closed."},
        {BE32(0x7F000007), "Received unsupported Vantrel message format ($7F000007) from 127.0.0.1 via TCP."},
        {BE32(vmfUTF8Packet) + BE32(0x7FFFFFFF), "Received invalid message length (2147483647) from 127.0.0.1"},
        {BE32(vmfUTF8Packet) + BE32(0xFFFFFFFF), "Received invalid message length (-1) from 127.0.0.1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.LogText);
        TTcpClient c(Dispatcher.TcpPort());
        c.Write(k.Bytes);
        EXPECT_EQ(c.Read(4), "");  // no reply: the connection is closed
        EXPECT_TRUE(c.Closed);
        EXPECT_TRUE(Dispatcher.WaitForLog(k.LogText)) << Log();
    }
    // The dispatcher still takes messages.
    Register("still", FileDest("still.vtl"));
}

// Only lines written after this point are checked below.
TEST_F(DispatcherProgram, ResetConnectionLeavesNoTrace) {
    const size_t before = Dispatcher.LogLines().size();
    {
        TTcpClient c(Dispatcher.TcpPort());
        c.Write(BE32(vmfUTF8Packet) + BE32(100) + "partial");
        // A zero linger time makes close send a reset instead of a normal close. It comes in the
        // middle of a frame that declared 100 bytes but sent 7.
        c.Socket().set_option(asio::socket_base::linger(true, 0));
        c.Socket().close();  // RST
    }
    // The registration waits for a log line, so anything the reset made the dispatcher log is
    // written before the scan below.
    Register("reset", FileDest("reset.vtl"));
    const auto lines = Dispatcher.LogLines();
    for (size_t i = before; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("Error"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("TcpServerExecute"), std::string::npos) << lines[i];
    }
}

TEST_F(DispatcherProgram, ControlFrame93ReloadsTheSettings) {
    TTcpClient c(Dispatcher.TcpPort());
    // The second word of a control frame selects the action. A 1 is answered but does not reload,
    // as the count of one reload below shows.
    c.Write(BE32(vmfControl) + BE32(1));
    EXPECT_EQ(c.Read(4), std::string("\0\0\0\1", 4));
    c.Write(BE32(vmfControl) + BE32(93));
    EXPECT_EQ(c.Read(4), std::string("\0\0\0\1", 4));
    EXPECT_TRUE(Dispatcher.WaitForLog("Setting\tSettings reloaded from")) << Log();
    EXPECT_EQ(Dispatcher.CountLog("Settings reloaded"), 1u);
}

TEST_F(DispatcherProgram, UdpDatagramsAreQueuedOrDroppedSilently) {
    Register("udp", FileDest("udp.vtl"));
    // Builds "<MSG>", the code as decimal text, "&", the Base64 length, "<DTL>" and then the
    // Base64 packet.
    const auto datagram = [](const std::string& packet, const std::string& code = "2130706436") {
        const std::string b64 = TVtTransporter::EncodeBase64(packet);
        return "<MSG>" + code + "&" + std::to_string(b64.size()) + "<DTL>" + b64;
    };
    SendUdp(Dispatcher.UdpPort(), datagram(Entry(0, "udp", "one").AsTransportPacket()));
    // Spaces before the datagram and a CRLF after it are accepted.
    SendUdp(Dispatcher.UdpPort(), "  " + datagram(Entry(0, "udp", "two").AsTransportPacket()) + "\r\n");
    SendUdp(Dispatcher.UdpPort(), datagram(Entry(0, "udp", "compressed code").AsTransportPacket(), "2130706437"));
    // Bad Base64 and text without the layout get no answer, since UDP has none; they simply leave
    // no record.
    SendUdp(Dispatcher.UdpPort(), "<MSG>2130706436&4<DTL>!!!!");  // bad base64
    SendUdp(Dispatcher.UdpPort(), "garbage");
    SendUdp(Dispatcher.UdpPort(), datagram(Entry(0, "udp", "three").AsTransportPacket()));
    // Three records, the third being "three". The two bad datagrams leave nothing, and of the
    // three well-formed ones sent before, only two are written.
    const auto records = WaitForRecords("udp.vtl", 3);
    ASSERT_EQ(records.size(), 3u) << Log();
    EXPECT_NE(records[2].Payload.find("MsgText=three|"), std::string::npos);
    // The pause and a second read show that no late record comes in after the third.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::ReadVtlRecords(LogPath("udp.vtl")).size(), 3u);
}

TEST_F(DispatcherProgram, BlockedCategoryIsDroppedAfterAReload) {
    Register("cat", FileDest("cat.vtl"));
    // Blocked categories are matched without regard to letter case: "noise" below is blocked by
    // the key Noise.
    test::TTempFolders::WriteFile(Dispatcher.SettingsFile(), "[Categories]\r\nNoise=1\r\n");
    const size_t before = Dispatcher.LogLines().size();
    Dispatcher.Signal("HUP");
    ASSERT_TRUE(Dispatcher.WaitForLog("Category Noise blocked", 10s, before)) << Log();
    TLocalClient c(Dispatcher.SocketPath());
    // The answers are not checked; only the file shows which message was kept.
    c.Send(vmfUTF8Packet, Entry(0, "cat", "dropped", "noise").AsTransportPacket());
    c.Send(vmfUTF8Packet, Entry(0, "cat", "kept", "Other").AsTransportPacket());
    const auto records = WaitForRecords("cat.vtl", 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].Payload.find("MsgText=kept|"), std::string::npos);
}

TEST_F(DispatcherProgram, StopSavesBindingsAndARestartReloadsThem) {
    Register("{AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111}", FileDest("saved.vtl"));
    // Brackets in an ID are written as they are and read back the same.
    Register("App[1]", FileDest("bracket.vtl"));
    EXPECT_EQ(Dispatcher.Stop(), 0);
    EXPECT_TRUE(Dispatcher.WaitForLog("Vantrel Dispatcher stopped"));
    EXPECT_FALSE(fs::exists(Dispatcher.SocketPath()));
    // The IDs file is an INI file with one section per ID, in the order the IDs were registered,
    // brackets and braces included.
    TVtIniFile ini(Dispatcher.IDsFile().string());
    EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"{AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111}", "App[1]"}));
    // Only the owner may read and write the saved bindings.
    EXPECT_EQ(fs::status(Dispatcher.IDsFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(Dispatcher.Start());
    EXPECT_TRUE(Dispatcher.WaitForLog("Loading Saved Dispatch IDs (2)"));
    TLocalClient c(Dispatcher.SocketPath());
    // After the restart, IDs are matched without regard to letter case, for the braced ID and for
    // the bracketed one.
    c.Send(vmfUTF8Packet, Entry(0, "{aaaabbbb-cccc-dddd-eeee-ffff00001111}", "after restart").AsTransportPacket());
    c.Send(vmfUTF8Packet, Entry(0, "app[1]", "after restart").AsTransportPacket());
    EXPECT_EQ(WaitForRecords("saved.vtl", 1).size(), 1u);
    EXPECT_EQ(WaitForRecords("bracket.vtl", 1).size(), 1u);
}

// A burst of registrations neither stalls dispatching (the bindings are
// written a few times, not once per registration) nor loses any at the stop.
TEST_F(DispatcherProgram, ABurstOfRegistrationsIsDispatchedAndSavedByTheStop) {
    constexpr int kIDs = 1000;
    {
        TLocalClient c(Dispatcher.SocketPath());
        // Each registration must be answered with 1 before the next one is sent.
        for (int i = 0; i < kIDs; ++i)
            ASSERT_EQ(c.Send(vmfUTF8Packet, Entry(vmtRegister, "burst-" + std::to_string(i), FileDest("burst.vtl"))
                                                .AsTransportPacket()),
                      1u);
        // A message to one of the IDs right after the burst. Its record shows that dispatching was
        // not held up.
        c.Send(vmfUTF8Packet, Entry(0, "burst-7", "after the burst").AsTransportPacket());
    }
    EXPECT_EQ(WaitForRecords("burst.vtl", 1).size(), 1u) << Log();
    EXPECT_EQ(Dispatcher.Stop(), 0);
    // All 1000 sections are present after the stop, so none of the registrations was lost.
    EXPECT_EQ(TVtIniFile(Dispatcher.IDsFile().string()).Sections().size(), static_cast<size_t>(kIDs));
    ASSERT_TRUE(Dispatcher.Start());
    EXPECT_TRUE(Dispatcher.WaitForLog("Loading Saved Dispatch IDs (" + std::to_string(kIDs) + ")")) << Log();
}

// Control characters that senders put into IDs, names and texts reach the dispatcher log (its
// file and standard error) escaped, so each entry stays one printable line.
TEST_F(DispatcherProgram, SendersControlCharactersAreEscapedInTheLog) {
    TLocalClient c(Dispatcher.SocketPath());
    // The ID holds terminal control sequences and a BEL, and the message is sent to that
    // unregistered ID.
    TVantrelMessage entry = Entry(0, "\x1b[2J\x1b]0;owned\x07", "text");
    ASSERT_EQ(c.Send(vmfUTF8Packet, entry.AsTransportPacket()), 1u);
    // The registration text mixes ESC, CR, LF, tab, DEL, a UTF-8 encoded C1 control and a euro
    // sign. The app name carries ESC as well.
    TVantrelMessage reg = Entry(vmtRegister, "Esc\x1b[31m", "Nowhere\x1b[0m\r\nnext\tline\x7f\xc2\x9b" "1m\xe2\x82\xac");
    reg.SetAppName("App\x1b[1m");
    ASSERT_EQ(c.Send(vmfUTF8Packet, reg.AsTransportPacket()), 1u);

    const std::string refused = R"(Dispatch ID Esc\x1B[31m could not be registered by HOST1/App\x1B[1m (PID 4242, )"
                                R"(category ): Nowhere\x1B[0m\nnext\tline\x7F\u009B1m€)";
    ASSERT_TRUE(Dispatcher.WaitForLog(refused)) << Log();
    EXPECT_TRUE(Dispatcher.WaitForLog(R"(Transporter for \x1B[2J\x1B]0;owned\x07 NOT FOUND)")) << Log();

    // Nothing but the two column tabs and the line ends is a control
    // character, in the file or on standard error.
    const auto printable = [](const std::string& all) {
        std::istringstream in(all);
        std::string line;
        size_t lines = 0;
        while (std::getline(in, line)) {
            ++lines;
            // Exactly two tabs on each line: the column separators. A tab from a sender must
            // appear as \t.
            EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
            for (size_t i = 0; i < line.size(); ++i) {
                const auto b = static_cast<unsigned char>(line[i]);
                EXPECT_TRUE(b == '\t' || (b >= 0x20 && b != 0x7F)) << "byte " << int(b) << " in " << line;
                // In UTF-8, 0xC2 followed by a byte up to 0x9F encodes a C1 control, so any such
                // pair fails.
                if (b == 0xC2 && i + 1 < line.size()) {
                    EXPECT_FALSE(static_cast<unsigned char>(line[i + 1]) <= 0x9F) << "C1 control in " << line;
                }
            }
        }
        return lines;
    };
    // More than three lines, so the check ran over real output and not an empty file.
    EXPECT_GT(printable(test::TTempFolders::ReadFile(Dispatcher.LogFile())), 3u);
    const std::string err = Stderr();
    EXPECT_NE(err.find(refused), std::string::npos) << err;
    EXPECT_GT(printable(err), 3u);
}

TEST(DispatcherProgramPorts, SighupMovesTheReceiversToTheNewPorts) {
    test::TTempFolders folders;
    const uint16_t first = test::FreeTcpPort(), udp = test::FreeUdpPort();
    test::TTempFolders::WriteFile(folders.CommonData() / "VtDispatcher.ini",
                                  "[Ports]\r\nTCPPort=" + std::to_string(first) + "\r\nUDPPort=" + std::to_string(udp) + "\r\n");
    // The ports come from the settings file written above; usePortSwitches is false, so no port
    // switches are passed.
    TDispatcherProcess d(folders, {}, /*usePortSwitches=*/false);
    ASSERT_TRUE(d.Start());
    { TTcpClient c(first); }

    const uint16_t second = test::FreeTcpPort();
    test::TTempFolders::WriteFile(folders.CommonData() / "VtDispatcher.ini",
                                  "[Ports]\r\nTCPPort=" + std::to_string(second) + "\r\nUDPPort=" + std::to_string(udp) + "\r\n");
    d.Signal("HUP");
    EXPECT_TRUE(d.WaitForLog("TCP port changed from " + std::to_string(first) + " to " + std::to_string(second)));
    EXPECT_TRUE(d.WaitForLog("TCP Receiver switching from port " + std::to_string(first)));
    // TTcpClient throws when the connection is refused, so this polls until the new port accepts.
    EXPECT_TRUE(WaitUntil([&] {
        try {
            TTcpClient c(second);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    // The old port no longer accepts connections.
    EXPECT_THROW(TTcpClient c(first), std::exception);

    // MonitorPorts=0 switches both receivers off.
    test::TTempFolders::WriteFile(folders.CommonData() / "VtDispatcher.ini", "[Ports]\r\nMonitorPorts=0\r\n");
    d.Signal("HUP");
    EXPECT_TRUE(d.WaitForLog("TCP Receiver Stopped"));
    EXPECT_TRUE(d.WaitForLog("UDP Receiver Stopped"));
    EXPECT_EQ(d.Stop(), 0);
}

// A receiver whose start failed (its port in use) listens after the next
// SIGHUP, whether the settings moved it to a free port or its own port came
// free; it then takes messages.
TEST(DispatcherProgramPorts, SighupStartsTheReceiversWhoseStartFailed) {
    struct TCase {
        const char* Name;
        bool MoveTcp;  // else it stays on its port, which came free
        bool MoveUdp;
    };
    const TCase cases[] = {{"TCP moved, UDP port freed", true, false}, {"TCP port freed, UDP moved", false, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Another dispatcher holds both ports. (It is a process of its own:
        // sockets of this one would be inherited by the one under test.)
        test::TTempFolders blockerFolders;
        // Held in a unique_ptr so the blocker can be stopped and destroyed partway through, which
        // frees its ports.
        auto blocker = std::make_unique<TDispatcherProcess>(blockerFolders);
        ASSERT_TRUE(blocker->Start());
        uint16_t tcp = blocker->TcpPort(), udp = blocker->UdpPort();

        test::TTempFolders folders;
        // Captures tcp and udp by reference, so each call writes the ports as they are at that
        // moment.
        const auto writeSettings = [&] {
            test::TTempFolders::WriteFile(folders.CommonData() / "VtDispatcher.ini",
                                          "[Ports]\r\nTCPPort=" + std::to_string(tcp) + "\r\nUDPPort=" + std::to_string(udp) + "\r\n");
        };
        writeSettings();
        TDispatcherProcess d(folders, {}, /*usePortSwitches=*/false);
        ASSERT_TRUE(d.Start());
        ASSERT_TRUE(d.WaitForLog("TCP Receiver could not allocate a socket"));
        ASSERT_TRUE(d.WaitForLog("UDP Receiver could not allocate a socket"));

        // Both ports come free; one receiver is moved to another port as well.
        EXPECT_EQ(blocker->Stop(), 0);
        blocker.reset();
        // One receiver gets a new free port. The other keeps the blocker's port, which is now
        // free.
        if (c.MoveTcp) tcp = test::FreeTcpPort();
        if (c.MoveUdp) udp = test::FreeUdpPort();
        writeSettings();
        const size_t before = d.LogLines().size();
        d.Signal("HUP");
        ASSERT_TRUE(d.WaitForLog("Settings reloaded", 10s, before));
        EXPECT_TRUE(d.WaitForLog("TCP Receiver Started", 10s, before)) << test::TTempFolders::ReadFile(d.LogFile());
        EXPECT_TRUE(d.WaitForLog("UDP Receiver Started", 10s, before));
        // Still two failures in all: the ones from the start, none from the reload.
        EXPECT_EQ(d.CountLog("could not allocate a socket"), 2u) << test::TTempFolders::ReadFile(d.LogFile());

        const std::string file = (folders.Root() / "ports.vtl").string();
        TLocalClient local(d.SocketPath());
        ASSERT_EQ(local.Send(vmfUTF8Packet, Entry(vmtRegister, "ports", "File[Path=" + file + "]").AsTransportPacket()), 1u);
        ASSERT_TRUE(d.WaitForLog("Dispatch ID ports registered"));
        // A message over TCP and one over UDP, both on the current ports, must reach the file, so
        // each receiver serves after its late start.
        TTcpClient client(tcp);
        client.Write(PacketFrame(Entry(0, "ports", "over tcp")));
        EXPECT_EQ(client.Read(4), std::string("\0\0\0\1", 4));
        const std::string b64 = TVtTransporter::EncodeBase64(Entry(0, "ports", "over udp").AsTransportPacket());
        SendUdp(udp, "<MSG>2130706436&" + std::to_string(b64.size()) + "<DTL>" + b64);
        std::vector<test::TVtlRecord> records;
        EXPECT_TRUE(WaitUntil([&] {
            records = test::ReadVtlRecords(file);
            return records.size() >= 2;
        }));
        EXPECT_EQ(records.size(), 2u);
        EXPECT_EQ(d.Stop(), 0);
    }
}

// A listening receiver that a reload could not move (the new port in use)
// starts there on a later reload, once the port is free.
TEST(DispatcherProgramPorts, SighupStartsAgainAReceiverWhoseMoveFailed) {
    test::TTempFolders blockerFolders;
    auto blocker = std::make_unique<TDispatcherProcess>(blockerFolders);
    ASSERT_TRUE(blocker->Start());
    const uint16_t busy = blocker->TcpPort();

    test::TTempFolders folders;
    // The UDP port is fixed on the command line, so only the TCP port moves with the settings.
    TDispatcherProcess d(folders, {"-UDPPort=" + std::to_string(test::FreeUdpPort())}, /*usePortSwitches=*/false);
    test::TTempFolders::WriteFile(d.SettingsFile(), "[Ports]\r\nTCPPort=" + std::to_string(test::FreeTcpPort()) + "\r\n");
    ASSERT_TRUE(d.Start());
    // The reload tries to move the TCP receiver onto the port the blocker holds.
    test::TTempFolders::WriteFile(d.SettingsFile(), "[Ports]\r\nTCPPort=" + std::to_string(busy) + "\r\n");
    d.Signal("HUP");
    ASSERT_TRUE(d.WaitForLog("TCP Receiver could not be moved to port " + std::to_string(busy)));

    EXPECT_EQ(blocker->Stop(), 0);
    blocker.reset();
    const size_t before = d.LogLines().size();
    d.Signal("HUP");
    ASSERT_TRUE(d.WaitForLog("TCP Receiver Started", 10s, before)) << test::TTempFolders::ReadFile(d.LogFile());
    TTcpClient client(busy);
    // "nobody" is not registered. The answer of 1 alone shows the receiver on the new port serves.
    client.Write(PacketFrame(Entry(0, "nobody", "after the move")));
    EXPECT_EQ(client.Read(4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(d.Stop(), 0);
}

TEST(DispatcherProgramStart, SecondInstanceOnTheSameSocketRefusesToStart) {
    test::TTempFolders folders;
    TDispatcherProcess first(folders);
    ASSERT_TRUE(first.Start());
    TDispatcherProcess second(folders);
    // The second start fails while the first keeps the socket, and the first one logs the attempt.
    EXPECT_FALSE(second.Start());
    EXPECT_TRUE(first.WaitForLog("Another dispatcher is listening on"));
    // The first one is unharmed.
    TLocalClient c(first.SocketPath());
    EXPECT_EQ(c.Send(vmfUTF8Packet, Entry(0, "x", "y").AsTransportPacket()), 1u);
}

// ---------------------------------------------------------------------------
// File destinations kept open

// The texts of the records of a file, cut at the first ":".
std::vector<std::string> RecordTexts(const std::string& path) {
    std::vector<std::string> out;
    for (const test::TVtlRecord& r : test::ReadVtlRecords(path)) {
        TVantrelMessage m;
        m.SetAsTransportPacket(r.Payload);
        // A text without ':' is kept whole, since find returns npos and substr takes everything.
        out.push_back(m.MsgText().substr(0, m.MsgText().find(':')));
    }
    return out;
}

std::string Numbered(std::string prefix, int n) {
    // Numbered("m", 3) gives "m3".
    prefix += std::to_string(n);
    return prefix;
}

TEST_F(DispatcherProgram, InstancesSharingAKeptFileRotateItAsOne) {
    // Two instances of an application: two IDs, one destination string.
    const std::string dest = "File[Path=" + LogPath("app.vtl") + ";MaxSize=2;MaxParts=2;KeepOpen=True]";
    Register("instance1", dest);
    Register("instance2", dest);
    TLocalClient c(Dispatcher.SocketPath());
    for (int n = 1; n <= 8; ++n) {
        const std::string id = n % 2 ? "instance1" : "instance2";
        ASSERT_EQ(c.Send(vmfUTF8Packet, Entry(1, id, Numbered("m", n) + ":" + std::string(1000, 'x')).AsTransportPacket()),
                  1u);
    }
    // The parts pass through the same sizes on the way (m3 and m4 fill the
    // second part before they move down), so the wait is for the last state.
    const std::vector<std::string> last{"m7", "m8"};
    EXPECT_TRUE(WaitUntil([&] { return RecordTexts(LogPath("app_2.vtl")) == last; })) << Log();
    // The older pair lies in the first part.
    EXPECT_EQ(RecordTexts(LogPath("app_1.vtl")), (std::vector<std::string>{"m5", "m6"}));
    EXPECT_EQ(RecordTexts(LogPath("app_2.vtl")), last);
    // No Error line means the two IDs did not get in each other's way on the shared file.
    EXPECT_EQ(Dispatcher.CountLog("\tError\t"), 0u) << Log();
}

TEST_F(DispatcherProgram, KeptFileRotatedByMvLosesNothing) {
    Register("rotated", "File[Path=" + LogPath("app.vtl") + ";KeepOpen=True]");
    TLocalClient c(Dispatcher.SocketPath());
    int sent = 0;
    // sent numbers the messages r1, r2 and so on, in the order they are sent.
    const auto send = [&] {
        ASSERT_EQ(c.Send(vmfUTF8Packet, Entry(1, "rotated", Numbered("r", ++sent)).AsTransportPacket()), 1u);
    };
    send();
    ASSERT_TRUE(WaitForRecords("app.vtl", 1).size() == 1) << Log();
    test::TToolRunner tools(Folders);
    // mv renames the file while the dispatcher keeps it open.
    ASSERT_EQ(tools.Run({"/bin/mv", LogPath("app.vtl"), LogPath("app.vtl.1")}).Status, 0);
    // Messages go on; within a second or so they reach a new app.vtl.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Keeps sending while polling, so a new file appears only once a message is written
            // after the rename.
            send();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return fs::exists(LogPath("app.vtl")) && !RecordTexts(LogPath("app.vtl")).empty();
        },
        std::chrono::seconds(20)))
        << Log();
    send();
    std::vector<std::string> expected;
    // Every message sent, r1 to the last, must appear exactly once across the renamed file and the
    // new one, in order.
    for (int n = 1; n <= sent; ++n) expected.push_back(Numbered("r", n));
    std::vector<std::string> all;
    EXPECT_TRUE(WaitUntil([&] {
        all = RecordTexts(LogPath("app.vtl.1"));
        const std::vector<std::string> now = RecordTexts(LogPath("app.vtl"));
        all.insert(all.end(), now.begin(), now.end());
        return all.size() >= expected.size();
    }));
    EXPECT_EQ(all, expected);
    // The renamed file keeps what was written before the move, at least r1.
    EXPECT_FALSE(RecordTexts(LogPath("app.vtl.1")).empty());
}

TEST(DispatcherProgramFullDisk, FullDiskIsReportedOnceAndWritingResumesWhenThereIsRoom) {
    // The same checks run with the file reopened for each write and with it kept open.
    for (const bool keepOpen : {false, true}) {
        SCOPED_TRACE(keepOpen ? "KeepOpen" : "default");
        test::TTempFolders folders;
        const fs::path small = folders.Root() / "small";
        const test::TSmallFileSystem mounted(small);
        if (!mounted.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        // A 256 KiB filler shares the small file system with app.vtl. Removing it below makes room
        // again.
        test::TTempFolders::WriteFile(small / "other", std::string(256 * 1024, 'x'));
        TDispatcherProcess d(folders);
        ASSERT_TRUE(d.Start());
        const std::string path = (small / "app.vtl").string();
        {
            TLocalClient c(d.SocketPath());
            ASSERT_EQ(c.Send(vmfUTF8Packet, Entry(vmtRegister, "full",
                                                  "File[Path=" + path + (keepOpen ? ";KeepOpen=True]" : "]"))
                                                .AsTransportPacket()),
                      1u);
        }
        ASSERT_TRUE(d.WaitForLog("Dispatch ID full registered"));
        TTcpClient c(d.TcpPort());
        const int count = 3000;
        std::string frames;
        // 3000 frames of about 300 bytes of text each, sent in one write, are enough to fill the
        // small file system.
        for (int n = 1; n <= count; ++n)
            frames += PacketFrame(Entry(1, "full", Numbered("m", n) + ":" + std::string(300, 'x')));
        c.Write(frames);
        // Every frame is answered, so all of them were taken even though only some can be written.
        c.Read(4 * static_cast<size_t>(count));
        const std::string why = "Log File Write Error (" + os::ErrorText(ENOSPC) + "): " + path;
        EXPECT_TRUE(d.WaitForLog(why));
        // A write that fails may show its first bytes until it is cut back,
        // so the file is read only once every message has been handled: a
        // marker of another ID behind them is written after they were, and
        // a second one after the flush that the first one's empty queue
        // brought about.
        const std::string markers = (folders.Root() / "markers.vtl").string();
        c.Write(PacketFrame(Entry(vmtRegister, "marker", "File[Path=" + markers + "]")));
        for (const char* marker : {"first", "second"}) {
            c.Write(PacketFrame(Entry(1, "marker", marker)));
            EXPECT_TRUE(WaitUntil([&] {
                const std::vector<std::string> seen = RecordTexts(markers);
                return !seen.empty() && seen.back() == marker;
            }));
        }
        // Reads the answers to the marker registration and to the two markers.
        c.Read(4 * 3);
        // Whole records only, in order, as many as there was room for.
        const std::vector<std::string> texts = RecordTexts(path);
        bool whole = false;
        // whole is false if the file ends part way through a record.
        test::ReadVtlRecords(path, &whole);
        EXPECT_TRUE(whole);
        // More than 1000 records, numbered from m1 upward with no gap or repeat.
        EXPECT_GT(texts.size(), 1000u);
        for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], Numbered("m", static_cast<int>(i) + 1));

        // Removing the filler frees room, so the next write can succeed.
        fs::remove(small / "other");
        c.Write(PacketFrame(Entry(1, "full", "after")));
        c.Read(4);
        EXPECT_TRUE(d.WaitForLog("Info\tLog file written again (lost messages: "));
        EXPECT_TRUE(WaitUntil([&] { return RecordTexts(path).back() == "after"; }));
        // The full-disk error is logged once across all the failed writes.
        EXPECT_EQ(d.CountLog(why), 1u);
        EXPECT_EQ(d.Stop(), 0);
    }
}

// A dispatcher that has run out of descriptors cannot accept the connections
// that wait in its queue. It rests between attempts instead of spinning on a
// core, says so once, and serves senders again once descriptors are free.
TEST(DispatcherProgramDescriptors, OutOfDescriptorsAServerRestsSaysSoOnceAndRecovers) {
    if (test::VtBuiltWithSanitizers) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
    struct TCase {
        const char* Server;
        std::function<asio::generic::stream_protocol::endpoint(const TDispatcherProcess&)> Endpoint;
        std::function<std::unique_ptr<TVtChannel>(const TDispatcherProcess&)> Sender;
    };
    const TCase cases[] = {
        {"Local channel",
         [](const TDispatcherProcess& d) { return asio::local::stream_protocol::endpoint(d.SocketPath()); },
         [](const TDispatcherProcess& d) { return std::make_unique<TVtLocalChannel>(d.SocketPath(), 10s); }},
        {"TCP Receiver",
         [](const TDispatcherProcess& d) {
             return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), d.TcpPort());
         },
         [](const TDispatcherProcess& d) { return std::make_unique<TVtTcpChannel>("127.0.0.1", d.TcpPort(), 10s); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Server);
        test::TTempFolders folders;
        TDispatcherProcess d(folders);
        // About 15 descriptors are in use once it has started.
        d.SetLauncher({"prlimit", "--nofile=40:40"});
        ASSERT_TRUE(d.Start());
        const std::string paused =
            std::string(c.Server) + " cannot accept connections (Too many open files); trying again every 100 ms";
        {
            asio::io_context io;
            // 60 connections are more than the 40-descriptor limit allows, so some wait in the
            // queue and cannot be accepted.
            const auto connections = test::OpenConnections(io, c.Endpoint(d), 60);
            EXPECT_TRUE(d.WaitForLog(paused));
            // Spinning takes most of a core, resting next to nothing.
            const double share = test::CoreShare(d.Pid(), 2s);
            EXPECT_LT(share, 0.25);
            // Retrying every 100 ms still logs the pause line only once.
            EXPECT_EQ(d.CountLog("\tError\t" + paused), 1u);
        }
        TVtMessageBuilder builder;
        builder.SetDispatchID("App");
        // The connections were closed at the end of the block above, freeing descriptors, so this
        // send must succeed.
        EXPECT_NO_THROW(c.Sender(d)->SendMessage(builder.LogEntry(1, "served again"), TVtPayloadFormat::Packet));
        EXPECT_TRUE(d.WaitForLog(std::string(c.Server) + " accepts connections again"));
        EXPECT_EQ(d.Stop(), 0);
    }
}

TEST_F(DispatcherProgram, ConnectionsBeyondMaxConnectionsAreClosedAndTheOpenOnesGoOn) {
    Register("many", FileDest("many.vtl"));
    // Raises nothing but the connection cap, to 2, through a reload.
    test::TTempFolders::WriteFile(Dispatcher.SettingsFile(), "[Ports]\r\nMaxConnections=2\r\n");
    const size_t before = Dispatcher.LogLines().size();
    Dispatcher.Signal("HUP");
    ASSERT_TRUE(Dispatcher.WaitForLog("Settings reloaded", 10s, before)) << Log();

    // False when the connection was closed (the write may fail then).
    const auto send = [](TTcpClient& c, const std::string& text) {
        try {
            c.Write(PacketFrame(Entry(0, "many", text)));
        } catch (const std::exception&) {
            return false;
        }
        // True only when the big-endian answer 1 comes back.
        return c.Read(4) == std::string("\0\0\0\1", 4);
    };
    // A refused connection is closed without a word.
    const auto refused = [&] {
        TTcpClient extra(Dispatcher.TcpPort());
        return extra.Read(4).empty() && extra.Closed;
    };
    // a is held in a unique_ptr so it can be closed partway through.
    auto a = std::make_unique<TTcpClient>(Dispatcher.TcpPort());
    TTcpClient b(Dispatcher.TcpPort());
    ASSERT_TRUE(send(*a, "a1"));
    ASSERT_TRUE(send(b, "b1"));
    const std::string warning = "TCP Receiver closes new connections: 2 are open, the most [Ports] MaxConnections allows";
    // Two more are closed at once, with one warning for both.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(refused());
    EXPECT_TRUE(Dispatcher.WaitForLog(warning)) << Log();
    EXPECT_EQ(Dispatcher.CountLog(warning), 1u) << Log();
    // The open ones are not touched.
    ASSERT_TRUE(send(*a, "a2"));
    ASSERT_TRUE(send(b, "b2"));

    // One goes: a new connection is served, and the next refusal is a new
    // episode with its own warning.
    a.reset();
    std::unique_ptr<TTcpClient> c;
    // Until the receiver has seen the first one go, a new one is refused.
    EXPECT_TRUE(WaitUntil([&] {
        c = std::make_unique<TTcpClient>(Dispatcher.TcpPort());
        return send(*c, "c1");
    })) << Log();
    // With two open again, the next connection is refused, and the warning is logged a second
    // time.
    EXPECT_TRUE(refused());
    EXPECT_TRUE(WaitUntil([&] { return Dispatcher.CountLog(warning) == 2; })) << Log();

    const auto records = WaitForRecords("many.vtl", 5);
    std::vector<std::string> texts;
    for (const auto& r : records) {
        TVantrelMessage m;
        m.SetAsTransportPacket(r.Payload);
        texts.push_back(m.MsgText());
    }
    // Five records, in the order sent; the refused connections added none.
    EXPECT_EQ(texts, (std::vector<std::string>{"a1", "b1", "a2", "b2", "c1"}));
}

TEST(DispatcherProgramLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    // A login shell's soft limit of 1024 would cap the connections served.
    test::TTempFolders folders;
    TDispatcherProcess d(folders);
    // prlimit starts the dispatcher with a soft limit of 64 and a hard limit of 4096.
    d.SetLauncher({"prlimit", "--nofile=64:4096"});
    ASSERT_TRUE(d.Start());
    const std::string limits = test::TTempFolders::ReadFile("/proc/" + std::to_string(d.Pid()) + "/limits");
    const size_t at = limits.find("Max open files");
    ASSERT_NE(at, std::string::npos) << limits;
    // In /proc/PID/limits the "Max open files" row gives the soft and then the hard limit after
    // the label, so two reads take them in that order.
    std::istringstream line(limits.substr(at + std::string("Max open files").size()));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "4096") << limits;
    EXPECT_EQ(hard, "4096") << limits;
}

}  // namespace
}  // namespace vt
