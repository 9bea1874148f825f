/*
 * Checks the log file destination end to end: how its options and path are read, what records it
 * writes, how failures are reported, how parts rotate, how KeepOpen batches and shared writers
 * behave, and how restricted folders are enforced. Each check reads the written files back.
 * LogFileTest gives every case a temporary logs folder, a settings object and a recording host
 * whose log is compared entry for entry. Make builds a destination from an option string, and
 * Records and Texts parse a file as 8-byte headers (code, then payload length, both little-endian)
 * followed by payloads, inflating compressed ones. The parameterized fixtures run the rotation and
 * fault cases once in the default mode and once with KeepOpen, which must give the same files. The
 * clock, the write fault and the openat2 switch are process-wide overrides, and each is reset
 * after the cases that set it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/VtFormat.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtPathRules.h"
#include "core/VtClock.h"
#include "platform/VtOs.h"
#include "platform/VtOsLogFile.h"
#include "support/RecordingHost.h"
#include "support/SmallFileSystem.h"
#include "support/TempFolders.h"
#include "transporters/VtLogFileTransporter.h"
#include "transporters/VtLogFileWriter.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TLogEntry;
using test::TRecordingHost;
using test::TTempFolders;

// The code in a record's first four bytes. Texts inflates a payload only when its record carries
// kCompressed, and the cases compare codes read back with these two values.
constexpr uint32_t kPlain = 0x7F000004;
constexpr uint32_t kCompressed = 0x7F000005;

// 2024-01-15 and 2024-01-16, 12:00 UTC: the same calendar day in every time
// zone within eleven hours of UTC.
constexpr int64_t kJan15Noon = 1705320000000;
// One day later, as 86400000 ms = 24 × 60 × 60 × 1000, so a date in a file name moves on by
// exactly one day.
constexpr int64_t kJan16Noon = kJan15Noon + 86400000;

// One record as read back: Code from the first four bytes, Payload from the bytes after the 8-byte
// header. The defaulted == lets whole vectors of records be compared in one expectation.
struct TRecord {
    uint32_t Code;
    std::string Payload;
    bool operator==(const TRecord&) const = default;
};

// Folds the four bytes from the highest address down, so bytes 04 03 02 01 at `at` give
// 0x01020304. The caller must make sure four bytes exist; Records checks this before every call.
uint32_t LE32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// The output buffer is fixed at 1 MiB. zlib's uncompress fails with Z_BUF_ERROR when a record
// inflates to more than that, and that counts as a failure here. On any failure the result is
// empty, so the parse that follows sees no packet.
std::string Inflate(const std::string& z) {
    std::string out(1 << 20, '\0');
    uLongf size = out.size();
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(z.data()),
                              static_cast<uLong>(z.size()));
    EXPECT_EQ(rc, Z_OK);
    out.resize(rc == Z_OK ? size : 0);
    return out;
}

// The app name and process id are fixed, so only text and type differ between messages. The
// default type 1 is one that IsWrittenType accepts (0..11 or 16..45), so messages made with it
// reach the file.
TVantrelMessage Msg(const std::string& text, int32_t type = 1) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetMsgText(text);
    m.SetAppName("app");
    m.SetProcessID(4711);
    return m;
}

// "f7" and the like (built up, as one expression of a literal and a number
// sets off a false warning of the compiler).
std::string Numbered(std::string prefix, int n) {
    // Appending the number to a copy of the prefix gives "f7" for ("f", 7), and the copy is
    // returned.
    prefix += std::to_string(n);
    return prefix;
}

// A message whose record is a little over 1 KiB: two fill a 2 KiB part.
TVantrelMessage KiloMsg(int n) { return Msg("m" + std::to_string(n) + ":" + std::string(1000, 'x')); }

class LogFileTest : public ::testing::Test {
protected:
    // The logs folder has to exist before any case runs: the destination never creates folders
    // (see MissingFolderIsReportedForEveryMessage), so without it every write would fail.
    LogFileTest() { fs::create_directories(FDir); }
    // SetVtNowForTesting changes the clock for the whole process. Resetting it here keeps one
    // case's fixed time out of the next case.
    ~LogFileTest() override { SetVtNowForTesting(std::nullopt); }

    // Every destination gets the details "File", which is the name quoted in the "Invalid
    // Destination ... in destination \"File\"" entries. Its path checks happen inside SetOptions,
    // so those entries are already in FHost's log when Make returns.
    std::unique_ptr<TVtLogFileTransporter> Make(const std::string& options) {
        auto t = std::make_unique<TVtLogFileTransporter>();
        t->SetDestinationDetails("File");
        t->SetOptions(options);
        return t;
    }
    std::string Dir() const { return FDir.string(); }
    std::string In(const std::string& name) const { return (FDir / name).string(); }

    // The records of a file; the file must hold whole records and nothing else.
    static std::vector<TRecord> Records(const std::string& path) {
        // Walks the file header by header. A header or payload cut short fails an expectation and
        // stops the walk, so a torn record is reported and is never read past the end of the data.
        const std::string data = TTempFolders::ReadFile(path);
        std::vector<TRecord> out;
        size_t at = 0;
        while (at < data.size()) {
            EXPECT_LE(at + 8, data.size()) << "partial header in " << path;
            if (at + 8 > data.size()) break;
            // The length sits in the second four bytes of the header. The next record starts at at
            // + 8 + len; for example, a 1010-byte packet at offset 0 puts the next header at 1018.
            const uint32_t len = LE32(data, at + 4);
            EXPECT_LE(at + 8 + len, data.size()) << "partial payload in " << path;
            if (at + 8 + len > data.size()) break;
            out.push_back({LE32(data, at), data.substr(at + 8, len)});
            at += 8 + len;
        }
        return out;
    }
    // The message texts in a file, in order.
    static std::vector<std::string> Texts(const std::string& path) {
        // Only the text before the first ':' is kept, so KiloMsg(7) comes back as "m7". A text
        // without ':' comes back whole, because find yields npos and substr then takes the rest.
        std::vector<std::string> out;
        for (const TRecord& r : Records(path)) {
            TVantrelMessage m;
            m.SetAsTransportPacket(r.Code == kCompressed ? Inflate(r.Payload) : r.Payload);
            out.push_back(m.MsgText().substr(0, m.MsgText().find(':')));
        }
        return out;
    }
    std::vector<std::string> Files() const {
        // The names are sorted so that comparisons do not depend on the order of the directory
        // listing. The sort is by character, so "app_10000.vtl" comes before "app_9999.vtl".
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(FDir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<TLogEntry> Errors() const {
        // Keeps only lmError entries, so warnings and info lines do not affect the cases that ask
        // for errors alone.
        std::vector<TLogEntry> out;
        for (const TLogEntry& e : FHost.Log())
            if (e.Type == lmError) out.push_back(e);
        return out;
    }
    void SetFolderVariables(std::vector<std::string> lines) { FSettings.SetFolderVariables(std::move(lines)); }
    // A device where app.vtl should be: it opens, takes the first 10 bytes of
    // a record and cannot be cut back. Sends one message to it.
    std::unique_ptr<TVtLogFileTransporter> SendTornRecordToADevice() {
        // The link sends the open to /dev/null, so the destination finds an existing target that
        // accepts the torn bytes but cannot be truncated back to the last whole record.
        fs::create_symlink("/dev/null", FDir / "app.vtl");
        auto t = Make("Path=" + In("app.vtl"));
        // The fault lets 10 bytes through and then fails with ENOSPC. It is cleared right after
        // this one send, so later sends in the same case write normally.
        os::SetLogFileWriteFaultForTesting(os::TLogFileWriteFault{10, ENOSPC});
        TVantrelMessage m = Msg("lost");
        t->SendMessage(m);
        os::SetLogFileWriteFaultForTesting(std::nullopt);
        return t;
    }

    // The members are initialised in the order they are declared. FTmp must come first because
    // FDir and FSettings are built from its root, and FHost takes FSettings' address, so it comes
    // after it.
    TTempFolders FTmp;
    fs::path FDir = FTmp.Root() / "logs";
    TVtDispatcherSettings FSettings{(FTmp.Root() / "VtDispatcher.ini").string()};
    TRecordingHost FHost{&FSettings};
};

// ---------------------------------------------------------------------------
// Options and the path

TEST_F(LogFileTest, ClassCreatesFileDestinationsWithTheirOptions) {
    // The class registry entry must create destinations of the same name it advertises; the
    // created object is then checked as a log file destination through its getters.
    const TVtTransporterClass& c = TVtLogFileTransporter::Class();
    EXPECT_EQ(c.DestinationName, "File");
    const std::unique_ptr<TVtTransporter> t = c.Create();
    EXPECT_EQ(t->DestinationName(), "File");
    t->SetDestinationDetails("File");
    // Option names and boolean words are matched ignoring case (path, MAXPARTS, TRUE, False). A
    // MaxSize that is not a number ("ten") reads as 0. DataFormat keeps its surrounding spaces as
    // given.
    t->SetOptions("path=" + In("a.vtl") +
                  ";maxsize=ten;MAXPARTS=3;logbydate=TRUE;Compressed=true;KeepOpen=False;"
                  "DataFormat= x ;LogByDateFormat=yyyy");
    EXPECT_FALSE(t->InvalidDestinationDetails());
    const auto& f = static_cast<const TVtLogFileTransporter&>(*t);
    EXPECT_EQ(f.Path(), In("a.vtl"));
    EXPECT_EQ(f.MaxSize(), 0);
    EXPECT_EQ(f.MaxParts(), 3);
    EXPECT_TRUE(f.LogByDate());
    EXPECT_TRUE(f.Compressed());
    EXPECT_FALSE(f.KeepOpen());
    EXPECT_EQ(f.DataFormat(), " x ");
    EXPECT_EQ(f.LogByDateFormat(), "yyyy");
    // Every option the destination declares as its own must carry help text; the name is printed
    // with any that lacks it.
    for (const TVtOptionDef& d : TVtLogFileTransporter::Options().Own) EXPECT_FALSE(d.Help.empty()) << d.Name;
}

TEST_F(LogFileTest, OptionsWithoutPathMakeTheDestinationInvalid) {
    // Each of these option strings lacks Path, so each must mark the destination invalid and log
    // exactly this one error.
    const std::string missing = "Invalid Destination: Path option not specified in destination \"File\"";
    for (const std::string options : {"", "MaxSize=10", "Compressed=True"}) {
        FHost.ClearLog();
        const auto t = Make(options);
        EXPECT_TRUE(t->InvalidDestinationDetails()) << options;
        EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{{lmError, missing}})) << options;
    }
    // Only the word is looked for: this passes without setting a path.
    FHost.ClearLog();
    // "PATH" appears here only as the value of another option. The destination still counts as
    // valid, its Path stays empty, and nothing is logged.
    const auto t = Make("LogByDateFormat=PATH");
    EXPECT_FALSE(t->InvalidDestinationDetails());
    EXPECT_EQ(t->Path(), "");
    EXPECT_TRUE(FHost.Log().empty());
}

// The clock is fixed so that the LogByDate cases can expect one fixed date in the name.
TEST_F(LogFileTest, FileNameFollowsPathAndOptions) {
    SetVtNowForTesting(kJan15Noon);
    const std::string d = Dir();
    struct Case {
        std::string Options;
        std::string Expected;
    };
    // The last extension is replaced by .vtl (app.tar.gz gives app.tar.vtl). MaxSize=1 keeps the
    // plain name while MaxSize=2 adds a four-digit part number. With MaxParts the number is padded
    // to as many digits as MaxParts has: 5 gives "_1" and 12 gives "_01". A date comes before the
    // part number.
    const std::vector<Case> cases = {
        {"Path=" + d + "/app.log", d + "/app.vtl"},
        {"Path=" + d + "/app", d + "/app.vtl"},
        {"Path=" + d + "/app.vtl", d + "/app.vtl"},
        {"Path=" + d + "/my.logs/app", d + "/my.logs/app.vtl"},  // a dot in a folder is no extension
        {"Path=" + d + "/app.tar.gz", d + "/app.tar.vtl"},
        {"Path=\"" + d + "/my logs.log\"", d + "/my logs.vtl"},
        {"Path=\"" + d + "/a.log", "\"" + d + "/a.vtl"},  // one quote only: kept
        {"Path=" + d + "/app.log;MaxSize=1", d + "/app.vtl"},
        {"Path=" + d + "/app.log;MaxSize=2", d + "/app_0001.vtl"},
        {"Path=" + d + "/app.log;MaxSize=1024;MaxParts=5", d + "/app_1.vtl"},
        {"Path=" + d + "/app.log;MaxSize=1024;MaxParts=12", d + "/app_01.vtl"},
        {"Path=" + d + "/app.log;LogByDate=True", d + "/app_20240115.vtl"},
        {"Path=" + d + "/app.log;LogByDate=True;LogByDateFormat=yyyy-mm", d + "/app_2024-01.vtl"},
        {"Path=" + d + "/app.log;LogByDate=True;MaxSize=1024", d + "/app_20240115_0001.vtl"},
    };
    for (const Case& c : cases) {
        const auto t = Make(c.Options);
        EXPECT_FALSE(t->InvalidDestinationDetails()) << c.Options;
        EXPECT_EQ(t->GetLogFileName(), c.Expected) << c.Options;
    }
}

TEST_F(LogFileTest, PartNamesInTheHelpAreTheNamesWritten) {
    // The help (and the destinations page made from it) gives examples of
    // part names; each must be what the destination really writes.
    std::string help;
    for (const TVtOptionDef& d : TVtLogFileTransporter::Options().Own)
        if (d.Name == "MaxSize") help = d.Help;
    // Each example reads "name_<digits>.vtl for MaxParts=<n>" or
    // "name_<digits>.vtl without MaxParts".
    const auto digitsAt = [&](size_t pos) {
        size_t end = pos;
        while (end < help.size() && help[end] >= '0' && help[end] <= '9') ++end;
        return end - pos;
    };
    int examples = 0;
    // Each "name_" occurrence followed by digits and ".vtl" is one example. For instance,
    // "name_01.vtl for MaxParts=12" gives the name "name_01.vtl" and the options ";MaxParts=12".
    // The 14 is the length of " for MaxParts=". Occurrences followed by neither phrase are
    // skipped.
    for (size_t at = help.find("name_"); at != std::string::npos; at = help.find("name_", at + 1)) {
        const size_t numberDigits = digitsAt(at + 5);
        if (numberDigits == 0 || help.compare(at + 5 + numberDigits, 4, ".vtl") != 0) continue;
        const std::string name = help.substr(at, 5 + numberDigits + 4);
        const std::string rest = help.substr(at + name.size());
        std::string maxParts;
        if (rest.starts_with(" for MaxParts=") && digitsAt(at + name.size() + 14) > 0)
            maxParts = ";MaxParts=" + rest.substr(14, digitsAt(at + name.size() + 14));
        else if (!rest.starts_with(" without MaxParts"))
            continue;
        SCOPED_TRACE(name + maxParts);
        // MaxSize=2 turns part numbering on, so the name the destination computes must equal the
        // example in the help.
        EXPECT_EQ(Make("Path=" + In("name.log") + ";MaxSize=2" + maxParts)->GetLogFileName(), In(name));
        ++examples;
    }
    // At least three examples must be found, so a help text reworded into another shape fails here
    // instead of passing with nothing checked.
    EXPECT_GE(examples, 3) << help;
}

TEST_F(LogFileTest, QuotedPathIsWrittenWithoutQuotes) {
    // The folder name holds a space, which is why the path is quoted. The quotes must be stripped
    // before the file is opened.
    fs::create_directories(FDir / "my logs");
    const auto t = Make("Path=\"" + In("my logs/app.vtl") + "\"");
    TVantrelMessage m = Msg("hello");
    t->SendMessage(m);
    EXPECT_EQ(Texts(In("my logs/app.vtl")), (std::vector<std::string>{"hello"}));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(LogFileTest, FolderVariablesAreExpanded) {
    std::string windowsDir = Dir();
    std::replace(windowsDir.begin(), windowsDir.end(), '/', '\\');
    // Variable names are matched ignoring case and the first matching entry wins, so the "logs="
    // entry is never used for $(Logs). Nested references are expanded, and values may use
    // backslashes.
    SetFolderVariables({"Other=/nowhere", "Logs=" + Dir(), "logs=/second/match", "Nested=$(LOGS)/sub", "Empty=",
                        "Windows=" + windowsDir + "\\sub", "WinNested=$(Logs)\\sub"});
    fs::create_directories(FDir / "sub");
    struct Case {
        std::string Path;
        std::string Expected;
    };
    // Each occurrence of a variable is replaced, even twice in one path. Backslashes, both in the
    // path and in variable values, become folder separators.
    const std::vector<Case> cases = {
        {"$(Logs)/app.vtl", Dir() + "/app.vtl"},
        {"$(lOgS)/app.vtl", Dir() + "/app.vtl"},  // names ignore case; the first entry wins
        {"$(Nested)/app.vtl", Dir() + "/sub/app.vtl"},
        {"$(Logs)/$(Logs).vtl", Dir() + "/" + Dir() + ".vtl"},
        // A backslash separates folders, in the path and in folder variables.
        {"$(Logs)\\app.vtl", Dir() + "/app.vtl"},
        {"\"$(Logs)\\sub\\app.vtl\"", Dir() + "/sub/app.vtl"},
        {"$(Windows)\\app.vtl", Dir() + "/sub/app.vtl"},
        {"$(WinNested)/app.vtl", Dir() + "/sub/app.vtl"},
    };
    for (const Case& c : cases) {
        const auto t = Make("Path=" + c.Path);
        EXPECT_FALSE(t->InvalidDestinationDetails()) << c.Path;
        EXPECT_EQ(t->Path(), c.Expected) << c.Path;
    }
    EXPECT_TRUE(FHost.Log().empty());
    // The host is asked about the expanded path.
    EXPECT_EQ(FHost.CheckedPaths().front(), Dir() + "/app.vtl");

    const auto t = Make("Path=$(Logs)/app.vtl");
    TVantrelMessage m = Msg("via variable");
    t->SendMessage(m);
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"via variable"}));

    // No file with a backslash in its name appears beside the folder.
    const auto back = Make("Path=$(Windows)\\app.vtl;MaxSize=1024");
    TVantrelMessage b = Msg("via backslash");
    back->SendMessage(b);
    EXPECT_EQ(Texts(In("sub/app_0001.vtl")), (std::vector<std::string>{"via backslash"}));
    // The file written through backslashes went into sub, and the logs folder holds only app.vtl
    // and sub, with no file whose name contains a backslash.
    EXPECT_EQ(Files(), (std::vector<std::string>{"app.vtl", "sub"}));
}

TEST_F(LogFileTest, BadFolderVariablesMakeTheDestinationInvalid) {
    // Empty, Self and the Loop pair are the bad definitions. Logs is a working one, so it can be
    // mixed with a broken reference in the same path.
    SetFolderVariables({"Empty=", "Self=$(Self)x", "Loop1=$(Loop2)", "Loop2=$(Loop1)", "Logs=" + Dir()});
    const TLogEntry unknown{lmError, "Invalid Destination: Unknown Folder variable in destination \"File\""};
    const TLogEntry invalid{lmError, "Invalid Destination: Invalid Folder variable in destination \"File\""};
    struct Case {
        std::string Path;
        std::vector<TLogEntry> Log;
        std::optional<std::string> Expanded;  // checked when set
    };
    // An unknown variable expands to nothing, which leaves "/app.vtl". An empty value counts as
    // unknown. A "$(" without ")" loses only those two characters, and its name stays as plain
    // text. Definitions that refer to themselves are not shown expanded; only their log entry is
    // checked.
    const std::vector<Case> cases = {
        {"$(Missing)/app.vtl", {unknown}, "/app.vtl"},
        {"$(Empty)/app.vtl", {unknown}, "/app.vtl"},
        // A "$(" without ")" is reported twice and removed from the path.
        {"/tmp/$(Logs/app.vtl", {invalid, unknown}, "/tmp/Logs/app.vtl"},
        {"$(Logs)/a$(b.vtl", {invalid, unknown}, Dir() + "/ab.vtl"},
        // Values that lead back to themselves end as unknown variables.
        {"$(Self)/app.vtl", {unknown}, std::nullopt},
        {"$(Loop1)/app.vtl", {unknown}, std::nullopt},
    };
    for (const Case& c : cases) {
        FHost.ClearLog();
        const auto t = Make("Path=" + c.Path);
        EXPECT_TRUE(t->InvalidDestinationDetails()) << c.Path;
        EXPECT_EQ(FHost.Log(), c.Log) << c.Path;
        if (c.Expanded) {
            EXPECT_EQ(t->Path(), *c.Expanded) << c.Path;
        }
    }
}

TEST_F(LogFileTest, ManyUnclosedFolderVariablesReportABoundedNumberOfErrors) {
    std::string path = "/tmp/";
    // Ten thousand "$(" without a ")": the number of log entries must stay at 70 or fewer, so the
    // reports are capped and do not grow with every occurrence.
    for (int i = 0; i < 10000; ++i) path += "$(";
    const auto t = Make("Path=" + path);
    EXPECT_TRUE(t->InvalidDestinationDetails());
    EXPECT_LE(FHost.Log().size(), 70u);
}

TEST_F(LogFileTest, PathNotAllowedByTheHostMakesTheDestinationInvalid) {
    SetFolderVariables({"Logs=" + Dir()});
    // The rule allows only paths that start with /allowed/. The expanded logs path does not, so
    // registration must fail, and the host must have been asked about the expanded path exactly
    // once.
    FHost.SetPathRule([](const std::string& p) { return p.rfind("/allowed/", 0) == 0; });
    const auto t = Make("Path=$(Logs)/app.vtl");
    EXPECT_TRUE(t->InvalidDestinationDetails());
    EXPECT_EQ(FHost.Log(),
              (std::vector<TLogEntry>{{lmError, "Invalid Destination: Path not allowed in destination \"File\""}}));
    EXPECT_EQ(FHost.CheckedPaths(), (std::vector<std::string>{Dir() + "/app.vtl"}));

    FHost.ClearLog();
    EXPECT_FALSE(Make("Path=/allowed/app.vtl")->InvalidDestinationDetails());
    EXPECT_TRUE(FHost.Log().empty());
}

// ---------------------------------------------------------------------------
// Records

TEST_F(LogFileTest, PlainRecordsHoldCodeLengthAndPacketText) {
    // A .log path is written as .vtl. The first text holds UTF-8 bytes, a '|' and quotes, which
    // must pass into the packet unchanged. The expected file is exactly the two records back to
    // back.
    const auto t = Make("Path=" + In("app.log"));
    TVantrelMessage a = Msg("first \xC3\xA4 | \"quoted\"");
    TVantrelMessage b = Msg("second", 3);
    t->SendMessage(a);
    t->SendMessage(b);
    const std::string pa = a.AsTransportPacket();
    const std::string pb = b.AsTransportPacket();
    // Builds the four bytes lowest first, the same order as the header in the file, so the
    // expected data can be built here without the file's own parser.
    const auto le = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    EXPECT_EQ(TTempFolders::ReadFile(In("app.vtl")), le(kPlain) + le(static_cast<uint32_t>(pa.size())) + pa +
                                                         le(kPlain) + le(static_cast<uint32_t>(pb.size())) + pb);
    EXPECT_EQ(t->CurrLogFileName(), In("app.vtl"));
    EXPECT_TRUE(FHost.Log().empty());
}

TEST_F(LogFileTest, CompressedRecordsInflateToThePacketText) {
    // Every record carries kCompressed, the short one too. Only the kilobyte message's repeated
    // 'x' is expected to shrink below its packet size.
    const auto t = Make("Path=" + In("app.vtl") + ";Compressed=True");
    TVantrelMessage a = KiloMsg(1);
    TVantrelMessage b = Msg("short");
    t->SendMessage(a);
    t->SendMessage(b);
    const std::vector<TRecord> records = Records(In("app.vtl"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Code, kCompressed);
    EXPECT_EQ(records[1].Code, kCompressed);
    EXPECT_LT(records[0].Payload.size(), a.AsTransportPacket().size());
    EXPECT_EQ(Inflate(records[0].Payload), a.AsTransportPacket());
    EXPECT_EQ(Inflate(records[1].Payload), b.AsTransportPacket());
}

TEST_F(LogFileTest, OnlyLogEntryTypesAreWritten) {
    const auto t = Make("Path=" + In("app.vtl"));
    // Types 12–14 and 91–93 are dropped, and the file is not even created when nothing has been
    // written to it.
    for (const int32_t type : {12, 13, 14, 91, 92, 93}) {
        TVantrelMessage m = Msg("skipped", type);
        ASSERT_EQ(m.MsgType(), type);
        t->SendMessage(m);
    }
    EXPECT_FALSE(fs::exists(In("app.vtl")));  // not even created
    for (const int32_t type : {0, 11, 45}) {
        TVantrelMessage m = Msg("type " + std::to_string(type), type);
        ASSERT_EQ(m.MsgType(), type);
        t->SendMessage(m);
    }
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"type 0", "type 11", "type 45"}));
    EXPECT_TRUE(FHost.Log().empty());
    // The full rule over -1..100: types 0..11 and 16..45 are written; negative types, 12..15 and
    // anything above 45 are not.
    for (int32_t type = -1; type <= 100; ++type)
        EXPECT_EQ(TVtLogFileTransporter::IsWrittenType(type), (type >= 0 && type <= 11) || (type >= 16 && type <= 45))
            << type;
}

// ---------------------------------------------------------------------------
// Failures while writing

TEST_F(LogFileTest, MissingFolderIsReportedForEveryMessage) {
    // The destination registers without error, but each message that cannot be written gives its
    // own error entry, not one per spell.
    const auto t = Make("Path=" + In("missing/app.vtl"));
    EXPECT_FALSE(t->InvalidDestinationDetails());
    TVantrelMessage m = Msg("lost");
    t->SendMessage(m);
    t->SendMessage(m);
    const TLogEntry e{lmError, "Log file path is invalid: " + In("missing/app.vtl")};
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{e, e}));
    EXPECT_FALSE(fs::exists(FDir / "missing"));  // folders are never created
}

TEST_F(LogFileTest, EmptyPathPassesRegistrationButCannotWrite) {
    // With an empty path the file name is just the extension, ".vtl", and the send reports it as
    // an invalid path.
    const auto t = Make("Path=");
    EXPECT_FALSE(t->InvalidDestinationDetails());
    EXPECT_TRUE(FHost.CheckedPaths().empty());  // the value equals the initial path: no check
    TVantrelMessage m = Msg("lost");
    t->SendMessage(m);
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{{lmError, "Log file path is invalid: .vtl"}}));
}

TEST_F(LogFileTest, FileThatCannotBeOpenedIsTriedFiveTimes) {
    // A folder at the file's name makes every open fail with EISDIR. The attempts are counted:
    // four numbered warnings, then one error without a number, and the message is lost.
    fs::create_directories(FDir / "app.vtl");  // a folder where the file should be
    const auto t = Make("Path=" + In("app.vtl"));
    TVantrelMessage m = Msg("lost");
    t->SendMessage(m);
    const std::string err = os::ErrorText(EISDIR);
    std::vector<TLogEntry> expected;
    for (int i = 1; i <= 4; ++i)
        expected.push_back(
            {lmWarning, "Attempt " + std::to_string(i) + " - Log File Open Error (" + err + "): " + In("app.vtl")});
    expected.push_back({lmError, "Log File Open Error (" + err + "): " + In("app.vtl")});
    EXPECT_EQ(FHost.Log(), expected);
}

TEST_F(LogFileTest, FileLockedByAnotherWriterIsTriedFiveTimes) {
    const auto t = Make("Path=" + In("app.vtl"));
    TVantrelMessage first = Msg("first");
    t->SendMessage(first);

    // The second opener holds app.vtl, so the destination's open fails with EWOULDBLOCK on every
    // attempt.
    os::TLogFile other;
    int err = 0;
    ASSERT_EQ(other.OpenExisting(In("app.vtl"), true, err), os::TLogFile::TOpenResult::Ok);
    TVantrelMessage lost = Msg("lost");
    t->SendMessage(lost);
    const std::vector<TLogEntry> log = FHost.Log();
    ASSERT_EQ(log.size(), 5u);
    const std::string why = "(" + os::ErrorText(EWOULDBLOCK) + "): " + In("app.vtl");
    EXPECT_EQ(log[0], (TLogEntry{lmWarning, "Attempt 1 - Log File Open Error " + why}));
    EXPECT_EQ(log[3], (TLogEntry{lmWarning, "Attempt 4 - Log File Open Error " + why}));
    EXPECT_EQ(log[4], (TLogEntry{lmError, "Log File Open Error " + why}));

    // Once the other writer lets go, the next message is appended after "first". "lost" is not in
    // the file, and no entry follows this recovery.
    other.Close();
    FHost.ClearLog();
    TVantrelMessage after = Msg("after");
    t->SendMessage(after);
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"first", "after"}));
    EXPECT_TRUE(FHost.Log().empty());
}

TEST_F(LogFileTest, FileThatCannotBeCreatedIsReported) {
    // A link to a file in a missing folder: the name is free, creating fails.
    fs::create_symlink(FDir / "missing" / "target.vtl", FDir / "app.vtl");
    // Creating the file fails with ENOENT. Unlike a failed open, this gives a single error and no
    // warnings for attempts.
    const auto t = Make("Path=" + In("app.vtl"));
    TVantrelMessage m = Msg("lost");
    t->SendMessage(m);
    EXPECT_EQ(
        FHost.Log(),
        (std::vector<TLogEntry>{{lmError, "Log File Create Error (" + os::ErrorText(ENOENT) + "): " + In("app.vtl")}}));
}

TEST_F(LogFileTest, TornRecordThatCannotBeCutOffIsSetAside) {
    // The torn file is set aside, and writing goes on in a new file.
    const auto t = SendTornRecordToADevice();
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{
                               {lmError, "Log File Write Error (" + os::ErrorText(ENOSPC) + "): " + In("app.vtl")},
                               {lmError, "Incomplete message written to log file: " + In("app.vtl") +
                                             ". Incomplete log file saved. New log file created."}}));
    EXPECT_TRUE(fs::is_symlink(FDir / "app_Incomplete.vtl"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(FDir / "app.vtl")));

    FHost.ClearLog();
    TVantrelMessage next = Msg("next");
    t->SendMessage(next);
    // The next message starts a new app.vtl and reports the recovery, counting the one message
    // lost to the torn write.
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"next"}));
    EXPECT_EQ(FHost.Log(),
              (std::vector<TLogEntry>{{lmInfo, "Log file written again (lost messages: 1): " + In("app.vtl")}}));
}

TEST_F(LogFileTest, EarlierIncompleteFileIsNeverReplaced) {
    // An app_Incomplete.vtl already exists, so the torn file cannot be set aside. The earlier file
    // keeps its content and the link stays at app.vtl.
    TTempFolders::WriteFile(In("app_Incomplete.vtl"), "earlier");
    const auto t = SendTornRecordToADevice();
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(TTempFolders::ReadFile(In("app_Incomplete.vtl")), "earlier");
    EXPECT_TRUE(fs::is_symlink(FDir / "app.vtl"));
}

// ---------------------------------------------------------------------------
// Rotation and dates, in both modes: KeepOpen must give the same files.

class LogFileModes : public LogFileTest, public ::testing::WithParamInterface<bool> {
protected:
    std::unique_ptr<TVtLogFileTransporter> MakeMode(const std::string& options) {
        // The same option string, with ";KeepOpen=True" added for the true parameter, so every
        // LogFileModes case checks both modes.
        return Make(options + (GetParam() ? ";KeepOpen=True" : ""));
    }
    // Sends messages n = from..to (KiloMsg).
    static void Send(TVtLogFileTransporter& t, int from, int to) {
        // Send ends with QueueEmptied, which in KeepOpen mode writes the gathered batch, so the
        // files can be read right after it returns.
        for (int n = from; n <= to; ++n) {
            TVantrelMessage m = KiloMsg(n);
            t.SendMessage(m);
        }
        t.QueueEmptied();
    }
    // Builds the names Texts gives back for KiloMsg, e.g. {1, 2} gives {"m1", "m2"}.
    static std::vector<std::string> Names(std::initializer_list<int> ns) {
        std::vector<std::string> out;
        for (const int n : ns) {
            std::string name = "m";
            name += std::to_string(n);
            out.push_back(std::move(name));
        }
        return out;
    }
};

// The empty prefix leaves the suite name as is, and the two instances are named Default and
// KeepOpen.
INSTANTIATE_TEST_SUITE_P(, LogFileModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeepOpen" : "Default"; });

TEST_F(LogFileTest, KiloMessagesFitTwiceIntoTwoKilobytes) {
    // A record is the 8-byte header plus the packet. Being between 1 KiB and 2 KiB, one record
    // leaves a 2048-byte part below its limit and two go past it, so each part holds exactly two.
    const size_t record = 8 + KiloMsg(10).AsTransportPacket().size();
    ASSERT_GT(record, 1024u);
    ASSERT_LT(record, 2048u);
}

TEST_P(LogFileModes, WriteToAFullDeviceLosesTheMessageAndSaysWhyOnce) {
    // Every write to this file fails: the device is always full.
    SetVtNowForTesting(kJan15Noon);
    // Every write through this link fails with ENOSPC. Three messages are lost across two spells
    // of sends, yet there is only one error, and the name stays a link since nothing was torn.
    fs::create_symlink("/dev/full", FDir / "app.vtl");
    const auto t = MakeMode("Path=" + In("app.vtl"));
    Send(*t, 1, 2);
    Send(*t, 3, 3);
    const std::string why = "Log File Write Error (" + os::ErrorText(ENOSPC) + "): " + In("app.vtl");
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{{lmError, why}}));
    EXPECT_TRUE(fs::is_symlink(FDir / "app.vtl"));  // nothing torn: nothing set aside

    // Another file of that name: the kept one is given up at the next look.
    fs::remove(FDir / "app.vtl");
    FHost.ClearLog();
    // The clock moves 2000 ms so that a kept file's once-a-second look at its name happens. The
    // recovery entry counts messages 1 to 3 as lost.
    SetVtNowForTesting(kJan15Noon + 2000);
    Send(*t, 4, 4);
    EXPECT_EQ(Texts(In("app.vtl")), Names({4}));
    EXPECT_EQ(FHost.Log(),
              (std::vector<TLogEntry>{{lmInfo, "Log file written again (lost messages: 3): " + In("app.vtl")}}));
}

TEST_P(LogFileModes, APipeAtTheNameTakesNoRecordAndSaysWhy) {
    // Nothing reads the pipe: a record written to it would be lost when the
    // file is closed, or a big one would wait for a reader for ever.
    ASSERT_EQ(::mkfifo(In("app.vtl").c_str(), 0600), 0);
    const auto t = MakeMode("Path=" + In("app.vtl"));
    Send(*t, 1, 80);  // more than a pipe holds
    const std::vector<TLogEntry> log = FHost.Log();
    ASSERT_FALSE(log.empty());
    for (const TLogEntry& e : log)
        EXPECT_EQ(e, (TLogEntry{lmError, "Log File Open Error (a pipe, not a file): " + In("app.vtl")}));

    // A file at the name again: written as usual.
    fs::remove(FDir / "app.vtl");
    FHost.ClearLog();
    // More than a second after the last look, so a kept file checks its name again and finds the
    // regular file.
    SetVtNowForTesting(VtNowUnixMs() + 2000);  // past a kept file's look at its name
    Send(*t, 81, 82);
    EXPECT_EQ(Texts(In("app.vtl")), Names({81, 82}));

    // And a pipe again, looked at no later than a second on.
    fs::remove(FDir / "app.vtl");
    ASSERT_EQ(::mkfifo(In("app.vtl").c_str(), 0600), 0);
    FHost.ClearLog();
    SetVtNowForTesting(VtNowUnixMs() + 2000);
    Send(*t, 83, 83);
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{
                               {lmError, "Log File Open Error (a pipe, not a file): " + In("app.vtl")}}));
}

TEST_P(LogFileModes, RecordsAreTheSameInBothModes) {
    // The same five messages, kilobyte and short ones mixed, go to a reference file in the default
    // mode. The two files must be equal byte for byte, compressed payloads included.
    const auto reference = Make("Path=" + In("reference.vtl") + ";Compressed=True");
    const auto t = MakeMode("Path=" + In("app.vtl") + ";Compressed=True");
    for (int n = 1; n <= 5; ++n) {
        TVantrelMessage m = n % 2 ? KiloMsg(n) : Msg(VtFormat("m%d", n));
        reference->SendMessage(m);
        t->SendMessage(m);
    }
    t->QueueEmptied();
    EXPECT_EQ(TTempFolders::ReadFile(In("app.vtl")), TTempFolders::ReadFile(In("reference.vtl")));
}

TEST_P(LogFileModes, PartRotatesWhenItHasReachedMaxSize) {
    // MaxSize=2: a part takes records while it is smaller than 2048 bytes.
    for (const auto& [existing, expected] :
         std::vector<std::pair<size_t, std::string>>{{2047, "app_0001.vtl"}, {2048, "app_0002.vtl"}}) {
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        TTempFolders::WriteFile(In("app_0001.vtl"), std::string(existing, '\0'));
        const auto t = MakeMode("Path=" + In("app.vtl") + ";MaxSize=2");
        TVantrelMessage m = Msg("new");
        t->SendMessage(m);
        t->QueueEmptied();
        // In the first case app_0001 must have grown past 2047 bytes. In the second, app_0002 must
        // be non-empty while app_0001 keeps its 2048.
        EXPECT_GT(fs::file_size(In(expected)), expected == "app_0001.vtl" ? existing : 0) << existing;
        EXPECT_EQ(fs::file_size(In("app_0001.vtl")),
                  expected == "app_0001.vtl" ? fs::file_size(In(expected)) : existing);
    }
}

TEST_P(LogFileModes, UnlimitedPartsCountOnWithFourDigits) {
    const auto t = MakeMode("Path=" + In("app.log") + ";MaxSize=2");
    // Two records per part: messages 1 and 2, then 3 and 4, then 5 alone in a third part.
    Send(*t, 1, 5);
    EXPECT_EQ(Files(), (std::vector<std::string>{"app_0001.vtl", "app_0002.vtl", "app_0003.vtl"}));
    EXPECT_EQ(Texts(In("app_0001.vtl")), Names({1, 2}));
    EXPECT_EQ(Texts(In("app_0002.vtl")), Names({3, 4}));
    EXPECT_EQ(Texts(In("app_0003.vtl")), Names({5}));
}

TEST_P(LogFileModes, FullLastPartShiftsThePartsDown) {
    const auto t = MakeMode("Path=" + In("app.log") + ";MaxSize=2;MaxParts=3");
    // After six messages all three parts are full. Each part after that first drops app_1 and
    // renames app_2 to app_1 and app_3 to app_2: message 7 starts a new app_3, and message 9
    // shifts again, leaving {5,6}, {7,8}, {9,10}.
    Send(*t, 1, 6);
    EXPECT_EQ(Files(), (std::vector<std::string>{"app_1.vtl", "app_2.vtl", "app_3.vtl"}));
    Send(*t, 7, 10);
    EXPECT_EQ(Files(), (std::vector<std::string>{"app_1.vtl", "app_2.vtl", "app_3.vtl"}));
    EXPECT_EQ(Texts(In("app_1.vtl")), Names({5, 6}));
    EXPECT_EQ(Texts(In("app_2.vtl")), Names({7, 8}));
    EXPECT_EQ(Texts(In("app_3.vtl")), Names({9, 10}));
}

TEST_P(LogFileModes, SinglePartGrowsPastTheLimit) {
    // With one part there is nothing to shift to, so the single part takes every record past its
    // limit.
    const auto t = MakeMode("Path=" + In("app.log") + ";MaxSize=2;MaxParts=1");
    Send(*t, 1, 5);
    EXPECT_EQ(Files(), (std::vector<std::string>{"app_1.vtl"}));
    EXPECT_EQ(Texts(In("app_1.vtl")), Names({1, 2, 3, 4, 5}));
}

TEST_P(LogFileModes, PartSearchSkipsIncompleteFilesAndCountsPastFourDigits) {
    // The search skips the _Incomplete file and files of another base name. app_0001 is below its
    // limit, so the record is appended to its 10 bytes.
    TTempFolders::WriteFile(In("app_0001.vtl"), std::string(10, '\0'));
    TTempFolders::WriteFile(In("app_0002_Incomplete.vtl"), std::string(10, '\0'));
    TTempFolders::WriteFile(In("other_0005.vtl"), "");
    auto t = MakeMode("Path=" + In("app.vtl") + ";MaxSize=2");
    Send(*t, 1, 1);
    EXPECT_EQ(fs::file_size(In("app_0001.vtl")), 10 + 8 + KiloMsg(1).AsTransportPacket().size());

    fs::remove_all(FDir);
    fs::create_directories(FDir);
    // app_9999 is full and app_10000 has room, so numbering goes on past four digits: the record
    // lands in app_10000 and no new part is made.
    TTempFolders::WriteFile(In("app_9999.vtl"), std::string(2048, '\0'));
    TTempFolders::WriteFile(In("app_10000.vtl"), std::string(10, '\0'));
    t = MakeMode("Path=" + In("app.vtl") + ";MaxSize=2");
    Send(*t, 1, 1);
    EXPECT_EQ(Files(), (std::vector<std::string>{"app_10000.vtl", "app_9999.vtl"}));
    EXPECT_EQ(fs::file_size(In("app_10000.vtl")), 10 + 8 + KiloMsg(1).AsTransportPacket().size());
}

TEST_P(LogFileModes, DateInTheNameFollowsTheClock) {
    SetVtNowForTesting(kJan15Noon);
    const auto t = MakeMode("Path=" + In("app.log") + ";LogByDate=True");
    // The clock moves one day between sends, so the third message goes to a file with the new date
    // and the first file keeps messages 1 and 2.
    Send(*t, 1, 2);
    SetVtNowForTesting(kJan16Noon);
    Send(*t, 3, 3);
    EXPECT_EQ(Files(), (std::vector<std::string>{"app_20240115.vtl", "app_20240116.vtl"}));
    EXPECT_EQ(Texts(In("app_20240115.vtl")), Names({1, 2}));
    EXPECT_EQ(Texts(In("app_20240116.vtl")), Names({3}));
}

TEST_P(LogFileModes, DateAndSizeRotationTogether) {
    SetVtNowForTesting(kJan15Noon);
    const auto t = MakeMode("Path=" + In("app.log") + ";LogByDate=True;MaxSize=2");
    // Three messages on the first day fill part 0001 and start 0002. On the next day the part
    // number starts again at 0001 under the new date.
    Send(*t, 1, 3);
    SetVtNowForTesting(kJan16Noon);
    Send(*t, 4, 4);
    EXPECT_EQ(Files(),
              (std::vector<std::string>{"app_20240115_0001.vtl", "app_20240115_0002.vtl", "app_20240116_0001.vtl"}));
    EXPECT_EQ(Texts(In("app_20240115_0002.vtl")), Names({3}));
    EXPECT_EQ(Texts(In("app_20240116_0001.vtl")), Names({4}));
}

// ---------------------------------------------------------------------------
// KeepOpen

TEST_F(LogFileTest, KeepOpenWritesWhenTheBatchPassesSixtyFourKilobytes) {
    // Each loop adds header plus packet to total. The file stays empty until the send that brings
    // total to 64 KiB or more; that send writes all n records at once.
    const auto t = Make("Path=" + In("app.vtl") + ";KeepOpen=True");
    size_t total = 0;
    int n = 0;
    while (true) {
        TVantrelMessage m = KiloMsg(++n);
        total += 8 + m.AsTransportPacket().size();
        t->SendMessage(m);
        if (total >= 64 * 1024) break;
        ASSERT_EQ(fs::file_size(In("app.vtl")), 0u) << n;
    }
    EXPECT_EQ(fs::file_size(In("app.vtl")), total);
    EXPECT_EQ(Texts(In("app.vtl")).size(), static_cast<size_t>(n));
    EXPECT_TRUE(FHost.Log().empty());
}

TEST_F(LogFileTest, KeepOpenWritesWhenIdleClosedOrDestroyed) {
    // A single message stays gathered until the queue empties. A second QueueEmptied with nothing
    // new must not write it twice.
    auto t = Make("Path=" + In("app.vtl") + ";KeepOpen=True");
    TVantrelMessage m = Msg("m1");
    t->SendMessage(m);
    EXPECT_EQ(fs::file_size(In("app.vtl")), 0u);
    t->QueueEmptied();
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"m1"}));
    t->QueueEmptied();  // nothing new: nothing written again
    EXPECT_EQ(Texts(In("app.vtl")).size(), 1u);

    m = Msg("m2");
    t->SendMessage(m);
    // CloseFiles writes the batch and closes the file, so the file can then be removed. Later,
    // destroying the destination writes its gathered record into a newly created file.
    t->CloseFiles();
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"m1", "m2"}));
    // Closed, the file may be removed; the next message makes a new one.
    fs::remove(In("app.vtl"));
    m = Msg("m3");
    t->SendMessage(m);
    t.reset();
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"m3"}));
}

TEST_F(LogFileTest, KeepOpenDateChangeWritesTheOldFileAndOpensANewOne) {
    SetVtNowForTesting(kJan15Noon);
    // The first send creates the day's file empty, because its record waits in the batch. The next
    // day's send writes that batch to the old file and creates the new day's file, again empty
    // until QueueEmptied.
    const auto t = Make("Path=" + In("app.vtl") + ";KeepOpen=True;LogByDate=True");
    TVantrelMessage m = Msg("day1");
    t->SendMessage(m);
    EXPECT_EQ(fs::file_size(In("app_20240115.vtl")), 0u);
    SetVtNowForTesting(kJan16Noon);
    m = Msg("day2");
    t->SendMessage(m);
    EXPECT_EQ(Texts(In("app_20240115.vtl")), (std::vector<std::string>{"day1"}));
    EXPECT_EQ(fs::file_size(In("app_20240116.vtl")), 0u);
    t->QueueEmptied();
    EXPECT_EQ(Texts(In("app_20240116.vtl")), (std::vector<std::string>{"day2"}));
}

TEST_F(LogFileTest, KeepOpenDestinationsMayShareAFile) {
    // a and b keep the file open, while c writes each message itself. c's record must still come
    // after the gathered a1 and b1, so the shared writer keeps message order.
    const auto a = Make("Path=" + In("app.vtl") + ";KeepOpen=True");
    const auto b = Make("Path=" + In("app.vtl") + ";KeepOpen=True");
    const auto c = Make("Path=" + In("app.vtl"));
    TVantrelMessage m = Msg("a1");
    a->SendMessage(m);
    m = Msg("b1");
    b->SendMessage(m);
    m = Msg("c1");
    c->SendMessage(m);
    a->QueueEmptied();
    b->QueueEmptied();
    // One writer for the path: the records are in message order.
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"a1", "b1", "c1"}));
    EXPECT_TRUE(FHost.Log().empty());
}

TEST_F(LogFileTest, KeepOpenBatchIsLostWhenAnotherWriterKeepsTheFile) {
    // The gathered record is written only at QueueEmptied, when the other writer holds the file.
    // That gives five open attempts with the last an error, and the batch is not kept for a later
    // try: after the release, only "after" is in the file.
    const auto t = Make("Path=" + In("app.vtl") + ";KeepOpen=True");
    TVantrelMessage m = Msg("lost");
    t->SendMessage(m);
    os::TLogFile other;
    int err = 0;
    ASSERT_EQ(other.OpenExisting(In("app.vtl"), true, err), os::TLogFile::TOpenResult::Ok);
    t->QueueEmptied();
    const std::vector<TLogEntry> log = FHost.Log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4],
              (TLogEntry{lmError, "Log File Open Error (" + os::ErrorText(EWOULDBLOCK) + "): " + In("app.vtl")}));
    other.Close();

    FHost.ClearLog();
    m = Msg("after");
    t->SendMessage(m);
    t->QueueEmptied();
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"after"}));
    EXPECT_TRUE(FHost.Log().empty());
}

TEST_F(LogFileTest, KeepOpenRotationCountsRecordsStillInTheBatch) {
    // No QueueEmptied between messages: the part size must include the
    // records that have not reached the file yet.
    const auto t = Make("Path=" + In("app.vtl") + ";KeepOpen=True;MaxSize=2;MaxParts=2");
    for (int n = 1; n <= 5; ++n) {
        TVantrelMessage m = KiloMsg(n);
        t->SendMessage(m);
    }
    t->CloseFiles();
    EXPECT_EQ(Files(), (std::vector<std::string>{"app_1.vtl", "app_2.vtl"}));
    EXPECT_EQ(Texts(In("app_1.vtl")), (std::vector<std::string>{"m3", "m4"}));
    EXPECT_EQ(Texts(In("app_2.vtl")), (std::vector<std::string>{"m5"}));
}

TEST_F(LogFileTest, NewOptionsWriteWhatHasGathered) {
    // Changing the path writes the batch gathered for the old path into app.vtl before the new
    // options take effect.
    const auto t = Make("Path=" + In("app.vtl") + ";KeepOpen=True");
    TVantrelMessage m = Msg("m1");
    t->SendMessage(m);
    t->SetOptions("Path=" + In("other.vtl"));
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"m1"}));
    m = Msg("m2");
    t->SendMessage(m);  // KeepOpen stays on: buffered
    t->CloseFiles();
    EXPECT_EQ(Texts(In("other.vtl")), (std::vector<std::string>{"m2"}));
}

// ---------------------------------------------------------------------------
// Several bindings of one path: one writer owns the file

TEST_F(LogFileTest, KeepOpenBindingsOfOneFileRotateAsOne) {
    // Two instances of an application, each with its own ID, one destination
    // string; messages alternate between them.
    struct Case {
        std::string Options;
        std::vector<std::pair<std::string, std::vector<std::string>>> Files;
    };
    // With MaxParts=2, eight records fill four parts' worth, and only the last two parts survive.
    // Without MaxParts all four numbered parts stay.
    const std::vector<Case> cases = {
        {"MaxSize=2;MaxParts=2", {{"app_1.vtl", {"m5", "m6"}}, {"app_2.vtl", {"m7", "m8"}}}},
        {"MaxSize=2",
         {{"app_0001.vtl", {"m1", "m2"}},
          {"app_0002.vtl", {"m3", "m4"}},
          {"app_0003.vtl", {"m5", "m6"}},
          {"app_0004.vtl", {"m7", "m8"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        const auto a = Make("Path=" + In("app.vtl") + ";KeepOpen=True;" + c.Options);
        const auto b = Make("Path=" + In("app.vtl") + ";KeepOpen=True;" + c.Options);
        for (int n = 1; n <= 8; ++n) {
            TVantrelMessage m = KiloMsg(n);
            (n % 2 ? a : b)->SendMessage(m);
            // Both bindings empty their queues after every send, so each record reaches the file
            // before the next one is sent.
            a->QueueEmptied();
            b->QueueEmptied();
        }
        std::vector<std::string> names;
        for (const auto& [name, texts] : c.Files) {
            names.push_back(name);
            EXPECT_EQ(Texts(In(name)), texts) << name;
        }
        EXPECT_EQ(Files(), names);
        EXPECT_TRUE(FHost.Log().empty());
    }
}

TEST_F(LogFileTest, BindingsOfOnePathWithDifferentOptionsEachWriteTheirOwnWay) {
    // One writer for the path; each record follows the options of the
    // binding that sends it, and records stay in message order.
    const auto a = Make("Path=" + In("app.vtl") + ";KeepOpen=True;Compressed=True");
    const auto b = Make("Path=" + In("app.vtl"));
    // c's MaxSize gives its file a part number, so its records go to app_0001 while a and b share
    // app.vtl. There the code alternates between compressed (a) and plain (b).
    const auto c = Make("Path=" + In("app.vtl") + ";KeepOpen=True;MaxSize=2");
    const std::vector<std::pair<TVtLogFileTransporter*, std::string>> sends = {
        {a.get(), "a1"}, {b.get(), "b1"}, {c.get(), "c1"}, {a.get(), "a2"}, {c.get(), "c2"}, {b.get(), "b2"}};
    for (const auto& [t, text] : sends) {
        TVantrelMessage m = Msg(text);
        t->SendMessage(m);
    }
    a->CloseFiles();
    EXPECT_EQ(Files(), (std::vector<std::string>{"app.vtl", "app_0001.vtl"}));
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
    std::vector<uint32_t> codes;
    for (const TRecord& r : Records(In("app.vtl"))) codes.push_back(r.Code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{kCompressed, kPlain, kCompressed, kPlain}));
    EXPECT_EQ(Texts(In("app_0001.vtl")), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_TRUE(FHost.Log().empty());
}

// Feeds one interleaved sequence of messages to several bindings of one path
// in two folders: in `reference` every binding opens the file for each
// message; in `tried` the bindings use the modes given. The files must be the
// same, name for name and record for record.
class LogFileSharingTest : public LogFileTest {
protected:
    // The sorted file names of one folder and each file's texts in that order, compared as a
    // whole.
    struct TFolderFiles {
        std::vector<std::string> Names;
        std::vector<std::vector<std::string>> Texts;
        bool operator==(const TFolderFiles&) const = default;
    };
    // The draws from `random` do not depend on the modes, so the same seed gives the same
    // messages, the same binding for each message and the same QueueEmptied points in both
    // folders. About one message in four is a short one, and QueueEmptied follows a send about one
    // time in three.
    TFolderFiles Run(const std::string& folder, const std::string& options, const std::vector<bool>& keepOpen,
                     uint32_t seed) {
        fs::create_directories(FDir / folder);
        std::vector<std::unique_ptr<TVtLogFileTransporter>> bindings;
        for (const bool k : keepOpen)
            bindings.push_back(
                Make("Path=" + In(folder + "/app.log") + ";" + options + (k ? ";KeepOpen=True" : "")));
        std::mt19937 random(seed);
        for (int n = 1; n <= 24; ++n) {
            // Mostly records of a little over 1 KiB, some short ones, so that
            // a part holds two or three records.
            TVantrelMessage m = random() % 4 ? KiloMsg(n) : Msg(Numbered("m", n) + ":short");
            bindings[random() % bindings.size()]->SendMessage(m);
            if (random() % 3 == 0)
                for (auto& b : bindings) b->QueueEmptied();
        }
        // CloseFiles on every binding writes any batch still gathered before the folder is read.
        for (auto& b : bindings) b->CloseFiles();
        TFolderFiles out;
        for (const auto& e : fs::directory_iterator(FDir / folder)) out.Names.push_back(e.path().filename().string());
        std::sort(out.Names.begin(), out.Names.end());
        for (const std::string& name : out.Names) out.Texts.push_back(Texts(In(folder + "/" + name)));
        return out;
    }
};

TEST_F(LogFileSharingTest, KeepOpenGivesTheSameFilesAsTheDefaultModeForAnyInterleaving) {
    SetVtNowForTesting(kJan15Noon);
    // Seven option strings times four mode mixes times three seeds give 84 runs. Each run uses
    // fresh folders named by its number, so no files carry over from earlier runs.
    const std::vector<std::string> options = {
        "MaxSize=2;MaxParts=2", "MaxSize=2;MaxParts=3", "MaxSize=3",           "MaxSize=2;MaxParts=1",
        "MaxSize=0",            "Compressed=True;MaxSize=2;MaxParts=2",       "LogByDate=True;MaxSize=2;MaxParts=2",
    };
    const std::vector<std::vector<bool>> modes = {
        {true, true}, {true, true, true}, {true, false}, {false, true, true},
    };
    int run = 0;
    for (const std::string& o : options) {
        for (const std::vector<bool>& mode : modes) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                SCOPED_TRACE(o + ", " + std::to_string(mode.size()) + " bindings, KeepOpen on the first " +
                             std::to_string(std::count(mode.begin(), mode.end(), true)) + ", seed " +
                             std::to_string(seed));
                const std::string tag = std::to_string(++run);
                const TFolderFiles reference = Run("reference" + tag, o, std::vector<bool>(mode.size(), false), seed);
                const TFolderFiles tried = Run("tried" + tag, o, mode, seed);
                // The reference must have written something, so two empty folders cannot pass as
                // equal.
                ASSERT_FALSE(reference.Names.empty());
                EXPECT_EQ(tried, reference);
            }
        }
    }
    EXPECT_TRUE(FHost.Log().empty());
}

// Descriptors of this process open on files in `dir`.
size_t OpenFilesIn(const fs::path& dir) {
    // Counts this process's open descriptors by reading the links in /proc/self/fd. Those links
    // hold resolved paths, which is why the caller passes a canonical folder. Unreadable entries
    // are skipped through the error code.
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.parent_path() == dir) ++n;
    }
    return n;
}

TEST_F(LogFileTest, KeptFilesAreCappedAndTheLeastRecentlyUsedIsClosedFirst) {
    // The folder is made canonical so that it compares equal to the resolved targets in
    // /proc/self/fd.
    const fs::path dir = fs::canonical(FDir);
    // Three bindings of one path share one descriptor.
    std::vector<std::unique_ptr<TVtLogFileTransporter>> shared;
    for (int i = 0; i < 3; ++i) {
        shared.push_back(Make("Path=" + In("shared.vtl") + ";KeepOpen=True"));
        TVantrelMessage m = Msg(Numbered("s", i));
        shared.back()->SendMessage(m);
    }
    EXPECT_EQ(OpenFilesIn(dir), 1u);

    // More paths than may stay open: the oldest are closed, their records
    // written first.
    const int paths = static_cast<int>(VtMaxKeptLogFiles) + 6;
    std::vector<std::unique_ptr<TVtLogFileTransporter>> many;
    for (int i = 0; i < paths; ++i) {
        many.push_back(Make("Path=" + In(Numbered("f", i) + ".vtl") + ";KeepOpen=True"));
        TVantrelMessage m = Msg(Numbered("f", i));
        many.back()->SendMessage(m);
    }
    EXPECT_EQ(OpenFilesIn(dir), VtMaxKeptLogFiles);
    EXPECT_EQ(KeptLogFileCount(), VtMaxKeptLogFiles);
    // The shared file was used longest ago: closed, with its records.
    EXPECT_EQ(Texts(In("shared.vtl")), (std::vector<std::string>{"s0", "s1", "s2"}));
    EXPECT_EQ(Texts(In("f0.vtl")), (std::vector<std::string>{"f0"}));
    // The newest path is still open and its record is only gathered, so the file exists but is
    // empty.
    EXPECT_EQ(fs::file_size(In(Numbered("f", paths - 1) + ".vtl")), 0u);  // still gathering

    // Used again, it is reopened and another one is closed instead.
    TVantrelMessage again = Msg("s3");
    // Using the shared path again reopens it, so some other path is closed instead and the count
    // stays at the cap. After CloseFiles on all bindings, no descriptor is left and every record
    // is in its file.
    shared[1]->SendMessage(again);
    EXPECT_EQ(OpenFilesIn(dir), VtMaxKeptLogFiles);
    for (auto& t : many) t->CloseFiles();
    for (auto& t : shared) t->CloseFiles();
    EXPECT_EQ(OpenFilesIn(dir), 0u);
    EXPECT_EQ(Texts(In("shared.vtl")), (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
    for (int i = 0; i < paths; ++i)
        EXPECT_EQ(Texts(In(Numbered("f", i) + ".vtl")), (std::vector<std::string>{Numbered("f", i)}));
    EXPECT_TRUE(FHost.Log().empty());
}

// ---------------------------------------------------------------------------
// A full disk

class LogFileFault : public LogFileModes {
protected:
    // The fault is cleared even when a case fails partway, so it cannot spill into later cases.
    ~LogFileFault() override { os::SetLogFileWriteFaultForTesting(std::nullopt); }
};

INSTANTIATE_TEST_SUITE_P(, LogFileFault, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeepOpen" : "Default"; });

TEST_P(LogFileFault, FailingWritesAreReportedOncePerSpellAndLeaveOnlyWholeRecords) {
    const auto t = MakeMode("Path=" + In("app.vtl"));
    // The first record fits, the second is torn, the third finds no room.
    TVantrelMessage m1 = KiloMsg(1);
    const int64_t record = static_cast<int64_t>(8 + m1.AsTransportPacket().size());
    // The fault lets record + 100 bytes through. Message 1 fits whole, message 2 gets 100 bytes
    // and then ENOSPC, and message 3 finds no room. The torn part must not stay in the file.
    os::SetLogFileWriteFaultForTesting(os::TLogFileWriteFault{record + 100, ENOSPC});
    t->SendMessage(m1);
    Send(*t, 2, 3);
    EXPECT_EQ(Texts(In("app.vtl")), Names({1}));  // Records() fails on a torn record
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{
                               {lmError, "Log File Write Error (" + os::ErrorText(ENOSPC) + "): " + In("app.vtl")}}));
    // Still full: nothing more is said.
    Send(*t, 4, 4);
    EXPECT_EQ(FHost.Log().size(), 1u);

    os::SetLogFileWriteFaultForTesting(std::nullopt);
    FHost.ClearLog();
    // With the fault gone, messages 5 and 6 follow message 1. The recovery entry counts 2, 3 and 4
    // as the three lost.
    Send(*t, 5, 6);
    EXPECT_EQ(Texts(In("app.vtl")), Names({1, 5, 6}));
    EXPECT_EQ(FHost.Log(),
              (std::vector<TLogEntry>{{lmInfo, "Log file written again (lost messages: 3): " + In("app.vtl")}}));

    // A new spell is reported again.
    FHost.ClearLog();
    // A fault of zero bytes with EIO lets nothing through. It starts a new spell, so a new error
    // is reported.
    os::SetLogFileWriteFaultForTesting(os::TLogFileWriteFault{0, EIO});
    Send(*t, 7, 7);
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{
                               {lmError, "Log File Write Error (" + os::ErrorText(EIO) + "): " + In("app.vtl")}}));
}

TEST_P(LogFileFault, FullFileSystemKeepsWholeRecordsAndWritingResumesWhenThereIsRoomAgain) {
    // A small tmpfs, so that the disk really fills. The case is skipped where it cannot be
    // mounted.
    const test::TSmallFileSystem small(FDir / "small");
    if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Some room is taken by another file, to be freed later.
    TTempFolders::WriteFile(FDir / "small" / "other", std::string(256 * 1024, 'x'));
    const auto t = MakeMode("Path=" + In("small/app.vtl"));
    const int count = 3000;
    // About 3000 records of a little over 300 bytes, with the queue emptied every 100, are more
    // than the remaining room holds. The file must hold an unbroken run from m1, with at least
    // 1000 but not all of them.
    for (int n = 1; n <= count; ++n) {
        TVantrelMessage m = Msg(Numbered("m", n) + ":" + std::string(300, 'x'));
        t->SendMessage(m);
        if (n % 100 == 0) t->QueueEmptied();
    }
    t->QueueEmptied();
    const std::vector<std::string> written = Texts(In("small/app.vtl"));  // whole records only
    EXPECT_GT(written.size(), 1000u);
    EXPECT_LT(written.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], Numbered("m", static_cast<int>(i) + 1));
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{{lmError, "Log File Write Error (" + os::ErrorText(ENOSPC) +
                                                                 "): " + In("small/app.vtl")}}));

    // Removing the filler frees room. "after" is then written, and the lost count is exactly the
    // messages missing from the file, not counting "after" itself.
    fs::remove(FDir / "small" / "other");
    FHost.ClearLog();
    TVantrelMessage after = Msg("after");
    t->SendMessage(after);
    t->QueueEmptied();
    EXPECT_EQ(Texts(In("small/app.vtl")).back(), "after");
    ASSERT_EQ(FHost.Log().size(), 1u);
    EXPECT_EQ(FHost.Log()[0].Type, lmInfo);
    EXPECT_EQ(FHost.Log()[0].Text,
              "Log file written again (lost messages: " + std::to_string(count - written.size()) + "): " +
                  In("small/app.vtl"));
}

// ---------------------------------------------------------------------------
// A kept file moved or removed by another program

TEST_F(LogFileTest, KeptFileMovedOrRemovedWhileIdleIsLeftForANewFileOfItsName) {
    // Run once with the kept file renamed and once with it removed while idle. Either way the next
    // send, only 100 ms later, must write to a new app.vtl, and the moved file keeps only m1.
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "rm" : "mv");
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        SetVtNowForTesting(kJan15Noon);
        const auto t = Make("Path=" + In("app.vtl") + ";KeepOpen=True");
        TVantrelMessage m = Msg("m1");
        t->SendMessage(m);
        t->QueueEmptied();
        if (removed) {
            fs::remove(In("app.vtl"));
        } else {
            fs::rename(In("app.vtl"), In("app.vtl.1"));
        }
        // The first record after the idle spell finds the name changed, even
        // a moment later.
        SetVtNowForTesting(kJan15Noon + 100);
        m = Msg("m2");
        t->SendMessage(m);
        t->QueueEmptied();
        if (!removed) {
            EXPECT_EQ(Texts(In("app.vtl.1")), (std::vector<std::string>{"m1"}));
        }
        EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"m2"}));
        EXPECT_TRUE(FHost.Log().empty());
    }
}

TEST_F(LogFileTest, KeptFileMovedDuringASteadyStreamIsLeftWithinASecond) {
    // No idle spell: the name is looked at once a second. Records gathered
    // meanwhile go to the new file; nothing is lost.
    SetVtNowForTesting(kJan15Noon);
    const auto t = Make("Path=" + In("app.vtl") + ";KeepOpen=True");
    // Sets the clock to the given offset from noon, then sends one message.
    const auto send = [&](const std::string& text, int64_t at) {
        SetVtNowForTesting(kJan15Noon + at);
        TVantrelMessage m = Msg(text);
        t->SendMessage(m);
    };
    send("m1", 0);
    t->QueueEmptied();
    send("m2", 10);
    fs::rename(In("app.vtl"), In("app.vtl.1"));
    // m2 and m3 are gathered while the kept file is the moved one. m4 comes 1010 ms after the
    // first send, more than a second on, so the name is looked at and all three go to the new
    // app.vtl.
    send("m3", 500);
    send("m4", 1010);
    t->QueueEmptied();
    send("m5", 1020);
    t->QueueEmptied();
    EXPECT_EQ(Texts(In("app.vtl.1")), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(Texts(In("app.vtl")), (std::vector<std::string>{"m2", "m3", "m4", "m5"}));
    EXPECT_TRUE(FHost.Log().empty());
}

// ---------------------------------------------------------------------------
// Restricted folders: every name actually used is checked, and no symbolic
// link is followed out of the allowed folder. Parameter: true = behave as on a
// kernel without openat2.

class RestrictedLogFolders : public LogFileTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter chooses the walk used without openat2. A file outside the logs folder must
    // stay untouched. The host's path and place rules are the ones the settings give, so the
    // restriction is decided from FSettings.
    void SetUp() override {
        os::SetBeneathWithoutOpenat2ForTesting(GetParam());
        fs::create_directories(Outside());
        TTempFolders::WriteFile(Outside() / "secret.vtl", "secret");
        SetFolderVariables({"Logs=" + Dir()});
        FSettings.SetRestrictFolders(true);
        FHost.SetPathRule([this](const std::string& p) { return IsPathAllowedBySettings(FSettings, p); });
        FHost.SetPlaceRule([this](const std::string& n) { return LogFilePlaceBySettings(FSettings, n); });
    }
    // The openat2 switch is process-wide, so it is set back for the cases that follow.
    void TearDown() override { os::SetBeneathWithoutOpenat2ForTesting(false); }

    fs::path Outside() const { return FTmp.Root() / "outside"; }
    std::vector<std::string> OutsideFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(Outside()))
            names.push_back(e.path().filename().string() + "=" + TTempFolders::ReadFile(e.path()));
        std::sort(names.begin(), names.end());
        return names;
    }
    // The entry names the file actually refused: the link or part name inside the logs folder, not
    // the name in the options.
    static TLogEntry Refused(const std::string& name) {
        return {lmError, "Log file not written: " + name +
                             " lies outside the permitted folders or is reached through a link leading out of them"};
    }
};

INSTANTIATE_TEST_SUITE_P(, RestrictedLogFolders, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST_P(RestrictedLogFolders, LinksOutOfTheFolderAreNotFollowed) {
    SetVtNowForTesting(kJan15Noon);
    const std::string secret = (Outside() / "secret.vtl").string();
    struct Case {
        std::string Link;     // made in the log folder before the registration
        std::string Target;
        std::string Options;  // after "Path=$(Logs)/"
    };
    // Every link is made before registration, and registration passes. The refusal must come at
    // the send and name the file really used: the .vtl name, a part name or a dated name. A link
    // to a file outside that does not exist yet must not be created through.
    const Case cases[] = {
        {"ln.vtl", "../outside/secret.vtl", "ln.txt"},  // the extension is replaced
        {"rot_0001.vtl", "../outside/secret.vtl", "rot.vtl;MaxSize=1024"},
        {"few_1.vtl", secret, "few.vtl;MaxSize=1024;MaxParts=5"},
        {"day_20240115.vtl", "../outside/secret.vtl", "day.vtl;LogByDate=True"},
        {"abs.vtl", secret, "abs.log"},
        {"new.vtl", "../outside/new.vtl", "new.log"},  // would create a file outside
    };
    for (const Case& c : cases) {
        FHost.ClearLog();
        fs::create_symlink(c.Target, FDir / c.Link);
        const auto t = Make("Path=$(Logs)/" + c.Options);
        EXPECT_FALSE(t->InvalidDestinationDetails()) << c.Options;
        TVantrelMessage m = Msg("leak");
        t->SendMessage(m);
        EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{Refused(In(c.Link))})) << c.Options;
    }
    // After all six sends, the outside folder holds only the original file with its original text.
    EXPECT_EQ(OutsideFiles(), (std::vector<std::string>{"secret.vtl=secret"}));
}

TEST_P(RestrictedLogFolders, LinksMadeAfterTheRegistrationAreNotFollowed) {
    fs::create_directories(FDir / "sub");
    // Both destinations first write normally inside the folder. Only after registration do their
    // names become links out of it.
    const auto file = Make("Path=$(Logs)/late.vtl");
    const auto parts = Make("Path=$(Logs)/sub/rot.vtl;MaxSize=2;MaxParts=2");
    TVantrelMessage m = Msg("before");
    file->SendMessage(m);
    parts->SendMessage(m);
    EXPECT_EQ(Texts(In("late.vtl")), (std::vector<std::string>{"before"}));
    EXPECT_EQ(Texts(In("sub/rot_1.vtl")), (std::vector<std::string>{"before"}));
    EXPECT_TRUE(Errors().empty());

    // The file becomes a link out; the parts' folder becomes a link to a
    // folder of full parts that rotation would remove and rename.
    fs::remove(FDir / "late.vtl");
    fs::create_symlink("../outside/secret.vtl", FDir / "late.vtl");
    fs::remove_all(FDir / "sub");
    TTempFolders::WriteFile(Outside() / "rot_1.vtl", std::string(2048, '1'));
    TTempFolders::WriteFile(Outside() / "rot_2.vtl", std::string(2048, '2'));
    fs::create_directory_symlink("../outside", FDir / "sub");
    FHost.ClearLog();
    m = Msg("after");
    file->SendMessage(m);
    parts->SendMessage(m);
    // Both sends are refused. The full outside parts that a rotation would drop and rename keep
    // their names and content.
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{Refused(In("late.vtl")), Refused(In("sub/rot_1.vtl"))}));
    EXPECT_EQ(OutsideFiles(), (std::vector<std::string>{"rot_1.vtl=" + std::string(2048, '1'),
                                                        "rot_2.vtl=" + std::string(2048, '2'), "secret.vtl=secret"}));
}

TEST_P(RestrictedLogFolders, RestrictionSwitchedOnLaterHoldsForEveryNextMessage) {
    FSettings.SetRestrictFolders(false);
    const std::string free = (Outside() / "free.vtl").string();
    // Registered while the restriction is off, so the outside file is written once.
    const auto t = Make("Path=" + free);
    TVantrelMessage m = Msg("free");
    t->SendMessage(m);
    FSettings.SetRestrictFolders(true);  // as a reload of the settings does
    m = Msg("restricted");
    t->SendMessage(m);
    // Switched on afterwards, the restriction applies to the very next send: nothing more reaches
    // the outside file.
    EXPECT_EQ(Texts(free), (std::vector<std::string>{"free"}));
    EXPECT_EQ(FHost.Log(), (std::vector<TLogEntry>{Refused(free)}));
}

TEST_P(RestrictedLogFolders, FilesInsideAreWrittenAndRotatedAsWithoutRestriction) {
    // Inside the folder, rotation behaves as without the restriction. Eight records in three parts
    // leave {3,4}, {5,6}, {7,8}.
    const auto t = Make("Path=$(Logs)/app.log;MaxSize=2;MaxParts=3");
    for (int n = 1; n <= 8; ++n) {
        TVantrelMessage m = KiloMsg(n);
        t->SendMessage(m);
    }
    EXPECT_TRUE(FHost.Log().empty());
    EXPECT_EQ(Files(), (std::vector<std::string>{"app_1.vtl", "app_2.vtl", "app_3.vtl"}));
    EXPECT_EQ(Texts(In("app_1.vtl")), (std::vector<std::string>{"m3", "m4"}));
    EXPECT_EQ(Texts(In("app_3.vtl")), (std::vector<std::string>{"m7", "m8"}));
}

TEST_F(LogFileTest, DatePatternNeverAddsAFolderToTheName) {
    SetVtNowForTesting(kJan15Noon);
    // The f_ folder exists so that a date text keeping a slash would resolve into a real folder.
    // The expected names show that slashes and backslashes become '-' and ".." becomes ".", so
    // every name stays one file in the logs folder, with and without restriction.
    fs::create_directories(FDir / "f_");
    fs::create_directories(FTmp.Root() / "secret");
    SetFolderVariables({"Logs=" + Dir()});
    struct Case {
        std::string Format;
        std::string Expected;
    };
    const Case cases[] = {
        {"'/../../secret/bydate'", "f_-.-.-secret-bydate.vtl"},
        {"yyyy/mm/dd", "f_2024-01-15.vtl"},
        {"yyyy\\mm", "f_2024-01.vtl"},
        {"'..'yyyy", "f_.2024.vtl"},
    };
    for (const bool restrict : {false, true}) {
        FSettings.SetRestrictFolders(restrict);
        FHost.SetPlaceRule([this](const std::string& n) { return LogFilePlaceBySettings(FSettings, n); });
        for (const Case& c : cases) {
            const auto t = Make("Path=$(Logs)/f.vtl;LogByDate=True;LogByDateFormat=" + c.Format);
            EXPECT_EQ(t->GetLogFileName(), In(c.Expected)) << c.Format;
            TVantrelMessage m = Msg("dated");
            t->SendMessage(m);
            EXPECT_TRUE(fs::exists(In(c.Expected))) << c.Format;
        }
    }
    EXPECT_TRUE(Errors().empty());
    // No file may have been written into the secret folder that the first format tries to reach.
    EXPECT_TRUE(fs::is_empty(FTmp.Root() / "secret"));
}

}  // namespace
}  // namespace vt
