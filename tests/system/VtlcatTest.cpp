#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "client/VtClientMessage.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"
#include "support/VtlTestFiles.h"

namespace vt {
namespace {

using namespace std::string_literals;
using test::VtlCompressedRecord;
using test::VtlPlainRecord;
using test::VtlRecordBytes;

// 2024-03-05 14:07:09.123
constexpr TTimeStamp kStamp{((14 * 60 + 7) * 60 + 9) * 1000 + 123, 45356 + VtTimeStampDateDelta};

TVantrelMessage Msg(const std::string& text, const std::string& details = "", int32_t type = 0) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetMsgText(text);
    m.SetDetails(details);
    m.SetTimeStamp(kStamp);
    m.SetProcessID(77);
    m.SetThreadName("Main");
    m.SetAppName("app.exe");
    m.SetComputerName("PC1");
    m.SetCategory("Net");
    return m;
}

class Vtlcat : public ::testing::Test {
protected:
    std::string File(const std::string& name, const std::string& content) {
        const auto p = T.Root() / name;
        test::TTempFolders::WriteFile(p, content);
        return p.string();
    }
    test::TToolResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), VT_VTLCAT_PATH);
        return R.Run(args);
    }

    test::TTempFolders T;
    test::TToolRunner R{T};
};

TEST_F(Vtlcat, PrintsPlainAndCompressedRecordsOneLineEach) {
    const std::string f = File("a.vtl", VtlPlainRecord(Msg("first")) +
                                            VtlCompressedRecord(Msg("second\r\nline", "d1\r\nd2\r\n", 3)) +
                                            VtlPlainRecord(Msg("third", "only")));
    const test::TToolResult r = Run({f});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out,
              "2024-03-05 14:07:09.123    0  -         Net       app.exe       first\n"
              "2024-03-05 14:07:09.123    3  -         Net       app.exe       second\\nline\n"
              "    d1\n"
              "    d2\n"
              "2024-03-05 14:07:09.123    0  -         Net       app.exe       third\n"
              "    only\n");
}

TEST_F(Vtlcat, ControlCharactersCannotReachTheTerminal) {
    TVantrelMessage m = Msg("\x1B[31mred\ttab\x07\x7F \xC2\x9B""6n é", "\x1B]0;title\x07\tindented");
    m.SetCategory("c\x1B");
    const test::TToolResult r = Run({File("c.vtl", VtlPlainRecord(m))});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out,
              "2024-03-05 14:07:09.123    0  -         c\\x1B     app.exe       \\x1B[31mred\\ttab\\x07\\x7F \\u009B6n é\n"
              "    \\x1B]0;title\\x07\tindented\n");
}

TEST_F(Vtlcat, PrintsSeveralFilesInOrder) {
    const std::string a = File("a.vtl", VtlPlainRecord(Msg("from a")));
    const std::string b = File("b.vtl", VtlCompressedRecord(Msg("from b")));
    const std::string empty = File("empty.vtl", "");
    const test::TToolResult r = Run({a, empty, b});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out,
              "2024-03-05 14:07:09.123    0  -         Net       app.exe       from a\n"
              "2024-03-05 14:07:09.123    0  -         Net       app.exe       from b\n");
}

TEST_F(Vtlcat, JsonHasEveryFieldWithProperEscaping) {
    TVantrelMessage m = Msg("quote \" backslash \\ tab \t bell \x07 é 😀", "line\r\n");
    m.SetDispatchID("ID");
    m.SetTypeName("TX");
    m.SetCategoryColor(0x00332211);
    m.SetMsgContent(1000);
    std::string packet = m.AsTransportPacket();
    // A byte that is not UTF-8 in the file becomes U+FFFD.
    packet.insert(packet.find("ThreadName=") + 11, "\xFF");
    const std::string f = File("j.vtl", VtlRecordBytes(0x7F000004, packet) + VtlCompressedRecord(Msg("two")));
    T.SetEnv("TZ", "UTC");
    const test::TToolResult r = Run({"--json", f});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    const size_t firstEnd = r.Out.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_EQ(r.Out.substr(0, firstEnd + 1),
              "{\"File\":\"" + f + "\",\"Offset\":0,\"Compressed\":false,\"MsgType\":0,\"MsgContent\":1000,"
              "\"DispatchID\":\"ID\",\"MsgText\":\"quote \\\" backslash \\\\ tab \\t bell \\u0007 é 😀\","
              "\"Details\":\"line\\r\\n\",\"TimeStamp\":{\"Date\":" + std::to_string(kStamp.Date) +
              ",\"Time\":" + std::to_string(kStamp.Time) + "},\"LocalTime\":\"2024-03-05 14:07:09.123\","
              "\"ProcessID\":77,\"ThreadName\":\"\xEF\xBF\xBDMain\",\"AppName\":\"app.exe\",\"ComputerName\":\"PC1\","
              "\"TypeName\":\"TX\",\"Category\":\"Net\",\"CategoryColor\":3351057,\"CategoryFontColor\":0,"
              "\"Time\":\"2024-03-05T14:07:09.123+00:00\"}\n");
    const std::string second = r.Out.substr(firstEnd + 1);
    EXPECT_NE(second.find("\"Compressed\":true,"), std::string::npos) << second;
    EXPECT_NE(second.find("\"MsgText\":\"two\""), std::string::npos) << second;
    EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 2);
}

TEST_F(Vtlcat, BadRecordsAreReportedWithTheirOffsetAndTheRestIsSkipped) {
    const std::string good = VtlPlainRecord(Msg("good"));
    const std::string after = VtlPlainRecord(Msg("after"));
    const std::string offset = "offset " + std::to_string(good.size()) + ": ";
    struct Case {
        const char* Name;
        std::string Bad;
        std::string Expected;  // in the error text
    };
    const Case cases[] = {
        {"unknown code", VtlRecordBytes(0x7F000006, "x"), "unknown record code 0x7F000006"},
        {"huge length", VtlRecordBytes(0x7F000004, "", 0x7FFFFFFF), "record length 2147483647 is above the limit"},
        {"length beyond the file", VtlRecordBytes(0x7F000004, "<BOM>MsgText=x<EOM>", 500), "truncated record"},
        {"cut header", "\x04\x00\x00\x7F\x10"s, "truncated record"},
        {"bad zlib", VtlRecordBytes(0x7F000005, "garbage"), "the packet cannot be decoded"},
        {"bad value", VtlRecordBytes(0x7F000004, "<BOM>MsgType=abc<EOM>"), "the packet cannot be decoded"},
    };
    for (const Case& c : cases) {
        const bool atEnd = c.Expected == "truncated record";
        const std::string f = File("bad.vtl", good + c.Bad + (atEnd ? "" : after));
        const std::string other = File("other.vtl", VtlPlainRecord(Msg("next file")));
        const test::TToolResult r = Run({f, other});
        EXPECT_EQ(r.Status, 1) << c.Name;
        EXPECT_EQ(r.Out,
                  "2024-03-05 14:07:09.123    0  -         Net       app.exe       good\n"
                  "2024-03-05 14:07:09.123    0  -         Net       app.exe       next file\n")
            << c.Name;
        EXPECT_NE(r.Err.find(f + ": " + offset + c.Expected), std::string::npos) << c.Name << ": " << r.Err;
        EXPECT_NE(r.Err.find("the rest of the file is skipped"), std::string::npos) << r.Err;
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    }
}

TEST_F(Vtlcat, MissingFileAndBadOptionsFail) {
    // A file that cannot be read is reported, and the other files are printed.
    const std::string missing = (T.Root() / "none.vtl").string();
    const test::TToolResult r = Run({missing, File("one.vtl", VtlPlainRecord(Msg("still printed")))});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "vtlcat: " + missing + ": No such file or directory\n");
    EXPECT_EQ(r.Out, "2024-03-05 14:07:09.123    0  -         Net       app.exe       still printed\n");
    EXPECT_EQ(Run({}).Status, 2);
    const test::TToolResult help = Run({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("--follow"), std::string::npos);
    EXPECT_NE(help.Out.find("--json"), std::string::npos);
}

TEST_F(Vtlcat, FollowPrintsRecordsAsTheyAreAppendedUntilInterrupted) {
    const auto path = T.Root() / "live.vtl";
    test::TTempFolders::WriteFile(path, VtlPlainRecord(Msg("one")));
    const int32_t pid = R.Start({VT_VTLCAT_PATH, "--follow", path.string()}, "follow");
    const auto lines = [](size_t n) {
        return [n](const std::string& out) { return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= n; };
    };
    ASSERT_TRUE(R.WaitForOutput("follow", lines(1)));

    const auto append = [&](const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << bytes;
    };
    // A record written in two pieces is printed once it is whole.
    const std::string two = VtlCompressedRecord(Msg("two"));
    append(two.substr(0, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(R.Out("follow"), "2024-03-05 14:07:09.123    0  -         Net       app.exe       one\n");
    append(two.substr(5));
    append(VtlPlainRecord(Msg("three")));
    ASSERT_TRUE(R.WaitForOutput("follow", lines(3)));

    ASSERT_TRUE(os::SignalProcess(pid, "INT"));
    const test::TToolResult r = R.Finish(pid, "follow", std::chrono::seconds(10));
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out,
              "2024-03-05 14:07:09.123    0  -         Net       app.exe       one\n"
              "2024-03-05 14:07:09.123    0  -         Net       app.exe       two\n"
              "2024-03-05 14:07:09.123    0  -         Net       app.exe       three\n");
}

TEST_F(Vtlcat, FollowStopsAtACorruptRecord) {
    const auto path = T.Root() / "live.vtl";
    test::TTempFolders::WriteFile(path, VtlPlainRecord(Msg("one")));
    const int32_t pid = R.Start({VT_VTLCAT_PATH, "-f", path.string()}, "follow");
    ASSERT_TRUE(R.WaitForOutput("follow", [](const std::string& o) { return !o.empty(); }));
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << VtlRecordBytes(0x12345678, "zz");
    }
    const test::TToolResult r = R.Finish(pid, "follow", std::chrono::seconds(10));
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("unknown record code 0x12345678"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace vt
