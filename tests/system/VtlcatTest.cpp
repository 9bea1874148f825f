/*
 * Runs the vtlcat program on .vtl files built from plain, compressed or hand-made records, and
 * checks its exit status, stdout and stderr. The fixture writes each file into a temporary folder
 * and starts vtlcat with the given arguments; Msg and Entry build messages with fixed fields, and
 * Texts pulls the message texts out of the readable output. The tests cover the column output,
 * JSON, filters, last-N counts, logs in parts, standard input, and bad data. Status 0 is success,
 * 1 is unreadable files or bad records, and 2 is a usage error. Follow tests start vtlcat in the
 * background and end it with SIGINT, or let it end by itself at a corrupt record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// The readable line shows the time, type, dispatch ID ("-" when empty), category, application and
// text. ProcessID, ThreadName and ComputerName appear only in the JSON output.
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
    // The file is written under the fixture's temporary root, and its full path is returned for
    // the command line.
    std::string File(const std::string& name, const std::string& content) {
        const auto p = T.Root() / name;
        test::TTempFolders::WriteFile(p, content);
        return p.string();
    }
    test::TToolResult Run(std::vector<std::string> args) {
        // The program path goes first, so callers pass only vtlcat's own arguments.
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
    // A line break in the text is shown as \n to keep the record on one line. Details go on
    // following lines, each indented four spaces, and the trailing CRLF of "d1\r\nd2\r\n" adds no
    // empty line. Type 3 is right-aligned in three places.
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
    // An empty file prints nothing and is not an error, and the files come out in argument order.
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
    // With TZ set to UTC, LocalTime equals the stamp and Time carries +00:00.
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
    // Exactly two newlines: one line per record, since details stay inside the JSON string.
    EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 2);
}

TEST_F(Vtlcat, BadRecordsAreReportedWithTheirOffsetAndTheRestIsSkipped) {
    const std::string good = VtlPlainRecord(Msg("good"));
    const std::string after = VtlPlainRecord(Msg("after"));
    // The bad record starts right after the good one, so its reported offset is the good record's
    // size.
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
        // The truncated cases end the file; appending `after` would give the cut record more
        // bytes.
        const bool atEnd = c.Expected == "truncated record";
        const std::string f = File("bad.vtl", good + c.Bad + (atEnd ? "" : after));
        const std::string other = File("other.vtl", VtlPlainRecord(Msg("next file")));
        const test::TToolResult r = Run({f, other});
        EXPECT_EQ(r.Status, 1) << c.Name;
        EXPECT_EQ(r.Out,
                  "2024-03-05 14:07:09.123    0  -         Net       app.exe       good\n"
                  "2024-03-05 14:07:09.123    0  -         Net       app.exe       next file\n")
            << c.Name;
        // The error names the file and offset, reading that file stops, "after" is never printed,
        // and the next file is still read. This yields status 1 and exactly one error line.
        EXPECT_NE(r.Err.find(f + ": " + offset + c.Expected), std::string::npos) << c.Name << ": " << r.Err;
        EXPECT_NE(r.Err.find("the rest of the file is skipped"), std::string::npos) << r.Err;
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    }
}

// A message of the given fields at 2024-03-05 14:07:09 plus `seconds`.
TVantrelMessage Entry(const std::string& text, const std::string& id, const std::string& category, const std::string& app,
                      int32_t type = 0, int seconds = 0) {
    TVantrelMessage m = Msg(text, "", type);
    m.SetDispatchID(id);
    m.SetCategory(category);
    m.SetAppName(app);
    // The seconds are added to the time of day only, with no date carry. 3600 gives 15:07:09.123
    // on the same day.
    m.SetTimeStamp({kStamp.Time + seconds * 1000, kStamp.Date});
    return m;
}

// The message texts of readable output: what follows the last column.
std::vector<std::string> Texts(const std::string& out) {
    std::vector<std::string> texts;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // Lines starting with four spaces are detail lines and are skipped. The text is what
        // follows the last double space, so "...app.exe       one" yields "one". A last line
        // without a newline is still read.
        if (!line.starts_with("    ")) texts.push_back(line.substr(line.rfind("  ") + 2));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return texts;
}

TEST_F(Vtlcat, ColumnsLineUpWithTheDispatchIDAndWidenForLongerValues) {
    const std::string f = File("cols.vtl", VtlPlainRecord(Entry("one", "", "Net", "app", 1)) +
                                               VtlPlainRecord(Entry("two", "Build", "", "compiler.exe", 45)) +
                                               VtlPlainRecord(Entry("three", "A-much-longer-ID", "Disk", "", 23)) +
                                               VtlPlainRecord(Entry("four", "x", "é-ü", "app", 2)) +
                                               VtlPlainRecord(Entry("five", std::string(40, 'L'), "Net", "app", 0)) +
                                               VtlPlainRecord(Entry("six", "x", "Net", "app", 0)));
    const test::TToolResult r = Run({f});
    EXPECT_EQ(r.Status, 0) << r.Err;
    const std::string t = "2024-03-05 14:07:09.123  ";
    // A column keeps the width its longest value so far needed; a value
    // above 32 characters widens it to 32 and pushes only its own line.
    EXPECT_EQ(r.Out, t + "  1  -         Net       app           one\n" +
                         t + " 45  Build     -         compiler.exe  two\n" +
                         t + " 23  A-much-longer-ID  Disk      -             three\n" +
                         t + "  2  x                 é-ü       app           four\n" +
                         t + "  0  " + std::string(40, 'L') + "  Net       app           five\n" +
                         t + "  0  x                                 Net       app           six\n");
}

TEST_F(Vtlcat, LastNRecordsOfEachFileWithAllPartsOfALogAsOne) {
    std::string a;
    for (int i = 1; i <= 5; ++i) a += VtlPlainRecord(Msg("a" + std::to_string(i)));
    const std::string fa = File("a.vtl", a);
    // A log in parts: app_0001.vtl, app_0002.vtl, named by app.vtl.
    File("app_0001.vtl", VtlPlainRecord(Msg("p1")) + VtlPlainRecord(Msg("p2")));
    File("app_0002.vtl", VtlPlainRecord(Msg("p3")));
    File("app_0002_Incomplete.vtl", VtlPlainRecord(Msg("not a part")));
    const std::string parts = (T.Root() / "app.vtl").string();
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::string> Texts;
    };
    // -n keeps the last N records of each file or log. A larger N prints everything, 0 prints
    // nothing, and --lines is the long form.
    const Case cases[] = {
        {{fa}, {"a1", "a2", "a3", "a4", "a5"}},
        {{"-n", "2", fa}, {"a4", "a5"}},
        {{"-n", "9", fa}, {"a1", "a2", "a3", "a4", "a5"}},
        {{"-n", "0", fa}, {}},
        {{"--lines", "1", fa, parts}, {"a5", "p3"}},
        {{"-n", "2", parts}, {"p2", "p3"}},
        {{parts}, {"p1", "p2", "p3"}},
        // Counted after the filters.
        {{"-n", "2", "--app", "app.exe", parts, fa}, {"p2", "p3", "a4", "a5"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.Args) line += a + " ";
        SCOPED_TRACE(line);
        const test::TToolResult r = Run(c.Args);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(Texts(r.Out), c.Texts) << r.Out;
    }
}

TEST_F(Vtlcat, FiltersPickMessagesByIDCategoryTypeApplicationAndTime) {
    T.SetEnv("TZ", "UTC");
    // 14:07:09.123 plus 0, 60, 120 and 3600 seconds.
    const std::string f = File("mixed.vtl", VtlPlainRecord(Entry("m1", "Build", "Net", "make", 1, 0)) +
                                                VtlPlainRecord(Entry("m2", "build", "Disk", "cc", 2, 60)) +
                                                VtlPlainRecord(Entry("m3", "Test", "net", "Make", 45, 120)) +
                                                VtlPlainRecord(Entry("m4", "", "", "", 0, 3600)));
    TVantrelMessage noTime = Entry("m5", "Build", "Net", "make", 1);
    // A zero stamp is not a valid time. Such a message passes the other filters but never --since
    // or --until.
    noTime.SetTimeStamp({0, 0});
    // The file is written again with the new record appended to what it already holds.
    File("mixed.vtl", test::TTempFolders::ReadFile(f) + VtlPlainRecord(noTime));
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::string> Texts;
    };
    // --type also reads hex: 0x2D is 45. A date alone means its midnight, so --until with the same
    // day passes nothing. "20:30+05:30" is 15:00 UTC, which only m4 at 15:07:09 reaches.
    // "09:07:09.123-05:00" is exactly m1's time and includes it.
    const Case cases[] = {
        {{}, {"m1", "m2", "m3", "m4", "m5"}},
        // Text filters ignore letter case; repeated values are alternatives.
        {{"--id", "BUILD"}, {"m1", "m2", "m5"}},
        {{"--id", "Test", "--id", "build"}, {"m1", "m2", "m3", "m5"}},
        {{"--id", ""}, {"m4"}},
        {{"--category", "NET"}, {"m1", "m3", "m5"}},
        {{"--app", "make"}, {"m1", "m3", "m5"}},
        {{"--type", "1"}, {"m1", "m5"}},
        {{"--type", "0x2D", "--type", "2"}, {"m2", "m3"}},
        // Different kinds together must all match.
        {{"--id", "build", "--category", "disk"}, {"m2"}},
        {{"--id", "build", "--type", "45"}, {}},
        // Both ends are included; a message without a valid time never passes.
        {{"--since", "2024-03-05 14:08:09.123"}, {"m2", "m3", "m4"}},
        {{"--since", "2024-03-05 14:08:09.124"}, {"m3", "m4"}},
        {{"--until", "2024-03-05 14:09:09.123"}, {"m1", "m2", "m3"}},
        {{"--since", "2024-03-05 14:08", "--until", "2024-03-05 14:09:09"}, {"m2"}},
        {{"--since", "2024-03-05"}, {"m1", "m2", "m3", "m4"}},
        {{"--until", "2024-03-05"}, {}},
        {{"--since", "2024-03-05T15:00"}, {"m4"}},
        // A time of another zone is turned into local time (here UTC).
        {{"--since", "2024-03-05T20:30+05:30"}, {"m4"}},
        {{"--until", "2024-03-05T09:07:09.123-05:00"}, {"m1"}},
        {{"--since", "2024-03-05T14:07:09.5Z", "--until", "2024-03-05T14:10Z"}, {"m2", "m3"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.Args) line += a + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> args = c.Args;
        args.push_back(f);
        const test::TToolResult r = Run(args);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(Texts(r.Out), c.Texts) << r.Out;
    }
}

TEST_F(Vtlcat, TimesThatCannotBeReadAreUsageErrors) {
    const std::string f = File("t.vtl", VtlPlainRecord(Msg("x")));
    // These are an impossible date, 29 February in a non-leap year, hour 24, an hour without
    // minutes, unpadded fields, second 61, an offset beyond 24 hours, a zone on a date alone and
    // ten fraction digits. Each one gives status 2 and no output.
    for (const char* bad : {"yesterday", "2024-02-30", "2023-02-29", "2024-03-05 24:00", "2024-03-05 12", "2024-3-5",
                            "2024-03-05 12:00:61", "2024-03-05T12:00+25:00", "2024-03-05Z", "2024-03-05 12:00:00.1234567890"}) {
        SCOPED_TRACE(bad);
        const test::TToolResult r = Run({"--since", bad, f});
        EXPECT_EQ(r.Status, 2);
        EXPECT_NE(r.Err.find("not a time"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
    // 2024 is a leap year, so its 29 February is accepted.
    EXPECT_EQ(Run({"--since", "2024-02-29 23:59:59.999", f}).Status, 0);
    EXPECT_EQ(Run({"--type", "twelve", f}).Status, 2);
    EXPECT_EQ(Run({"-n", "-1", f}).Status, 2);
}

TEST_F(Vtlcat, ReadsStandardInput) {
    const std::string records = VtlPlainRecord(Msg("in 1")) + VtlCompressedRecord(Msg("in 2")) + VtlPlainRecord(Msg("in 3"));
    // "-" reads the records from standard input, and -n applies to it as to a file.
    test::TToolResult r = R.Run({VT_VTLCAT_PATH, "-n", "2", "-"}, records);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Texts(r.Out), (std::vector<std::string>{"in 2", "in 3"}));
    // With --follow, the end of the input ends it.
    r = R.Run({VT_VTLCAT_PATH, "--follow", "--json", "-"}, records);
    EXPECT_EQ(r.Status, 0) << r.Err;
    // Even with --follow, the end of standard input ends the run with status 0. JSON names the
    // input "-".
    EXPECT_EQ(r.Out.rfind("{\"File\":\"-\",\"Offset\":0,", 0), 0u) << r.Out;
    // A cut record at the end of the input is reported like one in a file.
    r = R.Run({VT_VTLCAT_PATH, "-"}, records + records.substr(0, 10));
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(Texts(r.Out), (std::vector<std::string>{"in 1", "in 2", "in 3"}));
    EXPECT_NE(r.Err.find("vtlcat: -: offset " + std::to_string(records.size()) + ": truncated record"), std::string::npos)
        << r.Err;
}

TEST_F(Vtlcat, JsonTimeCarriesTheOffsetOfTheTimeZoneAtThatTime) {
    TVantrelMessage winter = Msg("winter");
    TVantrelMessage summer = Msg("summer");
    // 120 days later falls in summer, so zones with daylight saving show a different offset.
    summer.SetTimeStamp({kStamp.Time, kStamp.Date + 120});  // 2024-07-03
    TVantrelMessage invalid = Msg("no time");
    // A time of -1 is invalid, so both LocalTime and Time are printed as null.
    invalid.SetTimeStamp({-1, kStamp.Date});
    const std::string f = File("tz.vtl", VtlPlainRecord(winter) + VtlPlainRecord(summer) + VtlPlainRecord(invalid));
    struct Case {
        const char* Zone;
        const char* Winter;
        const char* Summer;
    };
    const Case cases[] = {
        {"UTC", "2024-03-05T14:07:09.123+00:00", "2024-07-03T14:07:09.123+00:00"},
        {"Asia/Kolkata", "2024-03-05T14:07:09.123+05:30", "2024-07-03T14:07:09.123+05:30"},
        {"Europe/Berlin", "2024-03-05T14:07:09.123+01:00", "2024-07-03T14:07:09.123+02:00"},
        {"America/St_Johns", "2024-03-05T14:07:09.123-03:30", "2024-07-03T14:07:09.123-02:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Zone);
        // Each run gets its own zone from the fixture's environment. The stamp is local wall time,
        // so LocalTime never changes; only the offset in Time follows the zone's rule on that
        // date.
        T.SetEnv("TZ", c.Zone);
        const test::TToolResult r = Run({"--json", f});
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_NE(r.Out.find("\"LocalTime\":\"2024-03-05 14:07:09.123\""), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find(std::string(",\"Time\":\"") + c.Winter + "\"}\n"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find(std::string(",\"Time\":\"") + c.Summer + "\"}\n"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("\"LocalTime\":null,"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find(",\"Time\":null}\n"), std::string::npos) << r.Out;
    }
}

TEST_F(Vtlcat, MissingFileAndBadOptionsFail) {
    // A file that cannot be read is reported, and the other files are printed.
    const std::string missing = (T.Root() / "none.vtl").string();
    const test::TToolResult r = Run({missing, File("one.vtl", VtlPlainRecord(Msg("still printed")))});
    EXPECT_EQ(r.Status, 1);
    // The system's error text is reported for the missing file, the other file is still printed,
    // and the status is 1.
    EXPECT_EQ(r.Err, "vtlcat: " + missing + ": No such file or directory\n");
    EXPECT_EQ(r.Out, "2024-03-05 14:07:09.123    0  -         Net       app.exe       still printed\n");
    // No file argument at all is a usage error.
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
    // lines(n) builds a predicate that holds once the output has at least n newlines.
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
    // Only the first five bytes are appended. After half a second the partial record must still be
    // unprinted, and it is printed only once the rest arrives.
    append(two.substr(0, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(R.Out("follow"), "2024-03-05 14:07:09.123    0  -         Net       app.exe       one\n");
    append(two.substr(5));
    append(VtlPlainRecord(Msg("three")));
    ASSERT_TRUE(R.WaitForOutput("follow", lines(3)));

    // SIGINT ends following with status 0 and an empty stderr.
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
    // -f is the short form of --follow.
    const int32_t pid = R.Start({VT_VTLCAT_PATH, "-f", path.string()}, "follow");
    ASSERT_TRUE(R.WaitForOutput("follow", [](const std::string& o) { return !o.empty(); }));
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << VtlRecordBytes(0x12345678, "zz");
    }
    // Finish is called without any signal, because the corrupt record makes vtlcat stop by itself
    // with status 1.
    const test::TToolResult r = R.Finish(pid, "follow", std::chrono::seconds(10));
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("unknown record code 0x12345678"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace vt
