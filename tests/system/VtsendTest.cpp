/*
 * Runs the vtsend tool as a child process against in-process test servers and checks the frames
 * each server receives, down to the exact bytes of the framing. Each test gets a fresh fixture: T
 * supplies the temporary folders and environment, R launches the tool with them, and LocalServer
 * listens on VtDispatcher.sock inside T.Runtime(), the socket the tool connects to by default.
 * Payloads are decoded with the codec's own parsers (text packet, binary record, XML), so these
 * tests check the tool against the codec rather than against hand-written expectations. Exit
 * status 0 means sent, 1 means a delivery failure and 2 means a usage error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "codec/VantrelMessageUtils.h"
#include "codec/VtClientFormats.h"
#include "config/VantrelPlatform.h"
#include "platform/VtOs.h"
#include "support/ClientTestServers.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

using test::TReceivedFrame;
using test::TReplyMode;
using test::TTestStreamServer;

// Parses a payload in the text transport packet format, the one vtsend sends unless --format or
// --udp chooses another.
TVantrelMessage FromPacket(const std::string& payload) {
    TVantrelMessage m;
    m.SetAsTransportPacket(payload);
    return m;
}

class Vtsend : public ::testing::Test {
protected:
    // args is taken by value, so prepending the tool path as argv[0] leaves the caller's vector
    // alone; a null input passes no text on standard input.
    test::TToolResult Run(std::vector<std::string> args, const std::string* input = nullptr) {
        args.insert(args.begin(), VT_VTSEND_PATH);
        return R.Run(args, input);
    }
    // The runtime folder must exist before the server can bind its socket there; mode sets how the
    // server answers each frame, one reply per frame by default.
    std::unique_ptr<TTestStreamServer> LocalServer(TReplyMode mode = TReplyMode::One) {
        std::filesystem::create_directories(T.Runtime());
        return std::make_unique<TTestStreamServer>(T.Runtime() / "VtDispatcher.sock", mode);
    }
    // Lets the system pick a TCP port, then returns it after the server has been destroyed, so
    // nothing in this process listens on it any more.
    static uint16_t FreeTcpPort() {
        TTestStreamServer s(TReplyMode::One);
        return s.Port();
    }

    // R is constructed from T, so T must stay declared first: members are initialised in
    // declaration order.
    test::TTempFolders T;
    test::TToolRunner R{T};
};

TEST_F(Vtsend, SendsOneMessageOverTheLocalSocketConcurrent) {
    auto server = LocalServer();
    const test::TToolResult r = Run({"--id", "MyID", "--type", "2", "--category", "Net", "--details", "more",
                                     "--app", "tester", "hello world"});
    // Streaming r.Err shows the tool's error text if the status check fails.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    const auto frames = server->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Code, vmfUTF8Packet);
    // The exact bytes: code and length little-endian, then the packet.
    const std::string raw = server->Raw();
    // The length is the payload length; the head splits it into a low and a high byte with the
    // upper two bytes zero, which holds only for payloads under 65536 bytes, e.g. n = 300 gives
    // 0x2C, 0x01, 0, 0.
    const uint32_t n = static_cast<uint32_t>(frames[0].Payload.size());
    const std::string head{'\x04', '\x00', '\x00', '\x7F', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                           '\x00', '\x00'};
    EXPECT_EQ(raw, head + frames[0].Payload);
    // Only the prefix is compared, since the time stamp differs on every run; the fields appear in
    // this fixed order with the text field quoted.
    EXPECT_TRUE(frames[0].Payload.starts_with("<BOM>MsgType=2|MsgContent=7|DispatchID=MyID|\"MsgText=hello world\"|"
                                              "Details=more|TimeStamp="))
        << frames[0].Payload;
    const TVantrelMessage m = FromPacket(frames[0].Payload);
    EXPECT_EQ(m.MsgText(), "hello world");
    EXPECT_EQ(m.Category(), "Net");
    EXPECT_EQ(m.AppName(), "tester");
    EXPECT_EQ(m.ThreadName(), "Main");
    EXPECT_EQ(m.ComputerName(), GetLocalComputerName());
    // A process ID that is non-zero and not the test's own must be the child tool's.
    EXPECT_NE(m.ProcessID(), 0u);
    EXPECT_NE(m.ProcessID(), os::CurrentProcessId());
    EXPECT_GT(m.TimeStamp().Date, 738000);  // a date of this century
}

// Without VANTREL_RUNTIME_DIR the user's own dispatcher in the usual runtime
// folder is found, whether or not the system service runs too.
TEST_F(Vtsend, FindsTheUsersOwnDispatcherWithoutTheEnvironmentVariable) {
    // A fake XDG_RUNTIME_DIR under the test root holds the user's dispatcher folder, so the test
    // never touches the real runtime folder.
    const std::filesystem::path own = T.Root() / "xdg" / "vantrel";
    std::filesystem::create_directories(own);
    // Unsetting the variable makes the tool fall back to XDG_RUNTIME_DIR.
    T.SetEnv("VANTREL_RUNTIME_DIR", std::nullopt);
    T.SetEnv("XDG_RUNTIME_DIR", (T.Root() / "xdg").string());
    TTestStreamServer server(own / "VtDispatcher.sock", TReplyMode::One);
    const test::TToolResult r = Run({"--id", "MyID", "to my own"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(FromPacket(frames[0].Payload).MsgText(), "to my own");
}

// Colours are given as RRGGBB and stored as the message keeps them, 0x00BBGGRR;
// without the options the category has none.
TEST_F(Vtsend, SetsTheCategoryColoursAsRgb) {
    struct TCase {
        std::vector<std::string> Args;
        int32_t Back, Font;
    };
    // Worked example: "2060C0" is red 0x20, green 0x60, blue 0xC0, stored as 0x00C06020; "#ffff00"
    // shows that a leading # and lower-case digits are accepted and gives 0x0000FFFF. Without the
    // options the background is 0x00FFFFFF and the font colour 0.
    const TCase cases[] = {
        {{"--category", "Net", "--category-color", "2060C0", "--category-font-color", "#ffff00", "x"}, 0x00C06020,
         0x0000FFFF},
        {{"--category", "Net", "x"}, static_cast<int32_t>(0x00FFFFFF), 0},
    };
    // One server serves every case and keeps every frame it received, so after the i-th run there
    // are i + 1 frames and the newest is frames[i].
    auto server = LocalServer();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        const test::TToolResult r = Run(c.Args);
        EXPECT_EQ(r.Status, 0) << r.Err;
        const auto frames = server->Frames();
        ASSERT_EQ(frames.size(), i + 1);
        const TVantrelMessage m = FromPacket(frames[i].Payload);
        EXPECT_EQ(m.CategoryColor(), c.Back);
        EXPECT_EQ(m.CategoryFontColor(), c.Font);
    }
}

TEST_F(Vtsend, ReadsOneMessagePerLineOfStandardInputConcurrent) {
    auto server = LocalServer();
    // Three line endings in one input: LF, CR LF with the CR dropped, and a last line with no
    // newline, which is still sent; the UTF-8 bytes must pass through unchanged.
    const std::string input = "first line\nsecond, with CR LF\r\n\xC3\xA9 third without newline";
    const test::TToolResult r = Run({"--format", "binary", "-"}, &input);
    EXPECT_EQ(r.Status, 0) << r.Err;
    const auto frames = server->Frames();
    ASSERT_EQ(frames.size(), 3u);
    const char* texts[] = {"first line", "second, with CR LF", "\xC3\xA9 third without newline"};
    for (size_t i = 0; i < 3; ++i) {
        // --format binary changes the frame code to the binary record, which needs
        // MessageFromBinaryRecord rather than FromPacket.
        EXPECT_EQ(frames[i].Code, vmfBinaryRecordA);
        TVantrelMessage m;
        MessageFromBinaryRecord(m, reinterpret_cast<const uint8_t*>(frames[i].Payload.data()), frames[i].Payload.size());
        EXPECT_EQ(m.MsgText(), texts[i]);
        // Without --app the application name is the tool's own.
        EXPECT_EQ(m.AppName(), "vtsend");
    }
}

// What is sent for loose words and standard input: words are joined with one
// blank; standard input is read for "-", or when there is no text and
// nothing else to do; a registration or unregistration alone leaves it alone.
TEST_F(Vtsend, LooseWordsAndStandardInputConcurrent) {
    struct Case {
        std::vector<std::string> Args;
        std::optional<std::string> Input;  // none: /dev/null
        std::vector<std::string> Sent;      // type and text of each message
    };
    // The cases show that an empty word is kept, so two blanks appear in "build  done"; that loose
    // words prevent standard input from being read; that no words and empty input send nothing;
    // and that --replace sends an unregistration, then a registration, then the text.
    const Case cases[] = {
        {{"a", "b"}, std::nullopt, {"0 a b"}},
        {{"build", "", "done"}, std::nullopt, {"0 build  done"}},
        {{"one", "two"}, "not read\n", {"0 one two"}},
        {{"x"}, "not read\n", {"0 x"}},
        {{}, "l1\nl2\n", {"0 l1", "0 l2"}},
        {{}, std::nullopt, {}},
        {{"-"}, "dash\n", {"0 dash"}},
        {{"--id", "R", "--register", "Viewer"}, "not read\n", {"91 Viewer"}},
        {{"--id", "R", "--unregister"}, "not read\n", {"92 "}},
        {{"--id", "R", "--register", "Viewer", "w1", "w2"}, "not read\n", {"91 Viewer", "0 w1 w2"}},
        {{"--id", "R", "--replace", "Viewer", "-"}, "line\n", {"92 ", "91 Viewer", "0 line"}},
    };
    for (const Case& c : cases) {
        // Each case gets its own server, so its frames hold only that case's messages.
        auto server = LocalServer();
        // &*c.Input points into the optional, which outlives the call.
        const test::TToolResult r = c.Input ? Run(c.Args, &*c.Input) : Run(c.Args);
        std::string args;
        // Brackets keep empty arguments visible in failure messages.
        for (const std::string& a : c.Args) args += "[" + a + "]";
        EXPECT_EQ(r.Status, 0) << args << ": " << r.Err;
        std::vector<std::string> sent;
        for (const TReceivedFrame& f : server->Frames()) {
            const TVantrelMessage m = FromPacket(f.Payload);
            sent.push_back(std::to_string(m.MsgType()) + " " + m.MsgText());
        }
        EXPECT_EQ(sent, c.Sent) << args;
        // The server is destroyed before its socket file is removed, so the next case's
        // LocalServer binds a fresh path.
        server.reset();
        std::filesystem::remove(T.Runtime() / "VtDispatcher.sock");
    }
}

TEST_F(Vtsend, RegisterFailsAtOnceWhenTheDispatcherDoesNotKnowTheQuestionConcurrent) {
    // In OneToAll mode the server also answers 1 to the registration question, which the tool
    // takes as a dispatcher that does not know it, and stops with status 1 before the text goes
    // out.
    auto server = LocalServer(TReplyMode::OneToAll);
    const test::TToolResult r = Run({"--id", "Old", "--register", "Viewer", "text"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("does not report registration results (it answered 1)"), std::string::npos) << r.Err;
    // The registration and the question went out, the text did not.
    const auto frames = server->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(FromPacket(frames[0].Payload).MsgType(), 91);
    // The second frame is the question, and its payload is the dispatch ID alone.
    EXPECT_EQ(frames[1].Code, 0x7F000065);
    EXPECT_EQ(frames[1].Payload, "Old");
}

TEST_F(Vtsend, ReadsStandardInputOverTcpConcurrent) {
    // A server built without a socket path listens on TCP at a port the system chose.
    TTestStreamServer server(TReplyMode::One);
    const std::string input = "a\nb\nc\n";
    const test::TToolResult r = Run({"--tcp", "127.0.0.1:" + std::to_string(server.Port()), "-"}, &input);
    EXPECT_EQ(r.Status, 0) << r.Err;
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(FromPacket(frames[0].Payload).MsgText(), "a");
    EXPECT_EQ(FromPacket(frames[2].Payload).MsgText(), "c");
}

TEST_F(Vtsend, RegistersSendsManyAndUnregistersOverTcpConcurrent) {
    TTestStreamServer server(TReplyMode::One);
    // 502 frames: one registration, 500 copies of "bulk" from --count, and one unregistration at
    // the end, all as binary records.
    const test::TToolResult r = Run({"--tcp", "127.0.0.1:" + std::to_string(server.Port()), "--id", "App1",
                                     "--register", "File[Path=$(Logs)/a.vtl]", "--unregister", "--count", "500",
                                     "--format", "binary", "bulk"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 502u);
    TVantrelMessage m;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].Code, vmfBinaryRecordA);
        // On TCP each frame carries an extra word, which vtsend must send as zero.
        EXPECT_EQ(frames[i].Ignored, 0u);
        MessageFromBinaryRecord(m, reinterpret_cast<const uint8_t*>(frames[i].Payload.data()), frames[i].Payload.size());
        EXPECT_EQ(m.DispatchID(), "App1");
        if (i == 0) {
            EXPECT_EQ(m.MsgType(), 91);
            EXPECT_EQ(m.MsgText(), "File[Path=$(Logs)/a.vtl]");
        } else if (i == frames.size() - 1) {
            EXPECT_EQ(m.MsgType(), 92);
        } else {
            EXPECT_EQ(m.MsgType(), 0);
            EXPECT_EQ(m.MsgText(), "bulk");
        }
    }
    // The exact bytes of the first frame: code, ignored word, length, big-endian.
    const std::string raw = server.Raw();
    const uint32_t n = static_cast<uint32_t>(frames[0].Payload.size());
    // The TCP head is 12 bytes: the code, the ignored word and the length, each big-endian; only
    // the two low length bytes are filled, so again n must stay under 65536, e.g. n = 300 gives
    // 0x01, 0x2C.
    const std::string head{'\x7F', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00',
                           '\x00', '\x00', static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    EXPECT_EQ(raw.substr(0, 12), head);
    EXPECT_EQ(raw.substr(12, n), frames[0].Payload);
}

TEST_F(Vtsend, SendsXmlOverTcpAndUtf16XmlOverTheLocalSocketConcurrent) {
    TTestStreamServer tcp(TReplyMode::One);
    EXPECT_EQ(Run({"--tcp", "127.0.0.1:" + std::to_string(tcp.Port()), "--format", "xml", "a < b"}).Status, 0);
    auto local = LocalServer();
    EXPECT_EQ(Run({"--format", "xml16", "a < b"}).Status, 0);
    // One loop checks both frames: UTF-8 XML from TCP and UTF-16 XML from the local socket, told
    // apart by the frame code.
    for (const auto& [frame, utf16] : {std::pair{tcp.Frames().at(0), false}, std::pair{local->Frames().at(0), true}}) {
        EXPECT_EQ(frame.Code, utf16 ? vmfVer4_UnicodeXml : vmfVer4_UTF8Xml);
        TVantrelMessage m;
        std::string warnings;
        MessageFromXml(m, frame.Code, reinterpret_cast<const uint8_t*>(frame.Payload.data()), frame.Payload.size(),
                       warnings);
        // After parsing, the text still reads "a &lt; b", not "a < b".
        EXPECT_EQ(m.MsgText(), "a &lt; b");
        EXPECT_EQ(m.AppName(), "vtsend");
    }
}

TEST_F(Vtsend, SendsUdpDatagramsConcurrent) {
    test::TTestUdpServer server;
    const test::TToolResult r =
        Run({"--udp", "127.0.0.1:" + std::to_string(server.Port()), "--count", "2", "--id", "U", "über"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    const auto got = server.WaitDatagrams(2);
    ASSERT_EQ(got.size(), 2u);
    // A datagram is this prefix, the decimal length of the Base64 part, "<DTL>", and then the
    // Base64-encoded text packet.
    const std::string prefix = "<MSG>2130706436&";
    ASSERT_TRUE(got[0].starts_with(prefix)) << got[0];
    const size_t dtl = got[0].find("<DTL>");
    ASSERT_NE(dtl, std::string::npos);
    const std::string base64 = got[0].substr(dtl + 5);
    // The number between the prefix and "<DTL>" must equal the length of the Base64 text, e.g.
    // "12<DTL>" followed by 12 characters.
    EXPECT_EQ(got[0].substr(prefix.size(), dtl - prefix.size()), std::to_string(base64.size()));
    const TVantrelMessage m = FromPacket(DecodeBase64Packet(base64));
    EXPECT_EQ(m.MsgText(), "über");
    EXPECT_EQ(m.DispatchID(), "U");
}

TEST_F(Vtsend, FailsClearlyWhenNobodyListens) {
    struct Case {
        std::vector<std::string> Args;
        std::string Expected;
    };
    // The port comes from FreeTcpPort, so the connection is refused; the local case relies on no
    // socket file existing in the fresh runtime folder.
    const std::string port = std::to_string(FreeTcpPort());
    const Case cases[] = {
        {{"hello"}, "Cannot reach the dispatcher at local socket " + (T.Runtime() / "VtDispatcher.sock").string()},
        {{"--tcp", "127.0.0.1:" + port, "hello"}, "Cannot reach the dispatcher at TCP 127.0.0.1:" + port},
    };
    for (const Case& c : cases) {
        const test::TToolResult r = Run(c.Args);
        EXPECT_EQ(r.Status, 1);
        // The message names the target it tried, and nothing at all is written to standard output.
        EXPECT_TRUE(r.Err.starts_with("vtsend: " + c.Expected)) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
}

TEST_F(Vtsend, FailsWhenTheDispatcherRefusesOrDoesNotAnswerConcurrent) {
    {
        // The Zero server answers 0 where the tool expects 1 for the first packet.
        auto server = LocalServer(TReplyMode::Zero);
        const test::TToolResult r = Run({"x"});
        EXPECT_EQ(r.Status, 1);
        EXPECT_NE(r.Err.find("answered packet 1 with 0 instead of 1"), std::string::npos) << r.Err;
    }
    {
        TTestStreamServer server(TReplyMode::Silent);
        // The Silent server never answers; a --timeout of 0.3 seconds keeps the wait short.
        const test::TToolResult r = Run({"--tcp", "127.0.0.1:" + std::to_string(server.Port()), "--timeout", "0.3", "x"});
        EXPECT_EQ(r.Status, 1);
        EXPECT_NE(r.Err.find("No reply from the dispatcher"), std::string::npos) << r.Err;
    }
}

TEST_F(Vtsend, RefusesUsageErrors) {
    struct Case {
        std::vector<std::string> Args;
        const char* Expected;
    };
    // Without words and with standard input not a terminal, vtsend reads
    // standard input (/dev/null here): LooseWordsAndStandardInput.
    const Case cases[] = {
        {{"--register", "Viewer"}, "need the dispatch ID"},
        {{"--replace", "Viewer"}, "need the dispatch ID"},
        {{"--id", "X", "--register", "Viewer", "--replace", "Viewer"}, "cannot be used together"},
        {{"--udp", "127.0.0.1", "--id", "X", "--register", "Viewer"}, "UDP has no answers"},
        {{"--udp", "127.0.0.1", "--id", "X", "--replace", "Viewer"}, "UDP has no answers"},
        {{"--count", "2"}, "--count cannot be used with standard input"},
        {{"--count", "3", "-"}, "--count cannot be used"},
        {{"--udp", "127.0.0.1", "--format", "binary", "x"}, "UDP carries only the packet format"},
        {{"--type", "abc", "x"}, "--type needs a 32-bit integer"},
        {{"--tcp", "host:99999", "x"}, "Invalid port"},
        {{"--category-color", "12345", "x"}, "is no colour"},
        {{"--category-font-color", "#12345G", "x"}, "is no colour"},
    };
    // Usage errors must exit with 2, apart from the 1 of delivery failures, and name the problem
    // on standard error.
    for (const Case& c : cases) {
        const test::TToolResult r = Run(c.Args);
        EXPECT_EQ(r.Status, 2) << c.Expected;
        EXPECT_NE(r.Err.find(c.Expected), std::string::npos) << r.Err;
    }
    // What the option library itself refuses: CommandLineUsageTest.cpp.
}

// Help goes to standard output with status 0 and must mention each listed option and standard
// input.
TEST_F(Vtsend, HelpDescribesEveryOption) {
    const test::TToolResult r = Run({"--help"});
    EXPECT_EQ(r.Status, 0);
    for (const char* option : {"--id", "--type", "--category", "--details", "--app", "--count", "--register",
                               "--replace", "--unregister", "--format", "--local", "--tcp", "--udp", "--timeout", "standard input"})
        EXPECT_NE(r.Out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace vt
