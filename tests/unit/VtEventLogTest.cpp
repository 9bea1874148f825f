/*
 * Tests TVtEventLog and TVtHostEventLog against a recording sink. TVtEventLog opens its source on
 * the sink only at the first write, retries after a refused open, puts the event ID and category
 * into each entry's text, and closes on destruction only if it opened. TVtHostEventLog writes
 * start and stop entries, passes on only error lines from the dispatcher log, and never lets a
 * sink failure reach the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/VtEventLog.h"
#include "host/VtDispatcherLog.h"
#include "host/VtHostEventLog.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

// Stands in for the system log and records every call.
class TRecordingSink : public IVtEventLogSink {
public:
    struct TEntry {
        uintptr_t Handle;
        TVtEventLogEntryType Type;
        std::string Text;
    };
    // The handle Open returns; a test sets it to 0 to make the sink refuse the source.
    uintptr_t OpenResult = 7;
    std::vector<std::string> Opened;
    std::vector<uintptr_t> Closed;
    std::vector<TEntry> Entries;

    uintptr_t Open(const std::string& sourceName) override {
        Opened.push_back(sourceName);
        return OpenResult;
    }
    void Write(uintptr_t handle, TVtEventLogEntryType type, const std::string& text) override {
        Entries.push_back({handle, type, text});
    }
    void Close(uintptr_t handle) override { Closed.push_back(handle); }
};

TEST(VtEventLog, EmptySourceNameRaisesOnFirstWriteNotAtConstruction) {
    TRecordingSink sink;
    // An empty source name is not refused when the object is made.
    TVtEventLog log("", sink);
    // Handle stays 0 until a successful open.
    EXPECT_EQ(log.Handle(), 0u);
    try {
        log.WriteEntry("x", etInfo, 1, 0);
        FAIL() << "no exception";
    } catch (const EVtEventLogException& e) {
        EXPECT_STREQ(e.what(), "Event log source name not specified");
    }
    // With an empty name the sink is never asked to open.
    EXPECT_TRUE(sink.Opened.empty());
    EXPECT_TRUE(sink.Entries.empty());
}

TEST(VtEventLog, OpensOnceOnFirstWriteAndClosesWhenDestroyed) {
    TRecordingSink sink;
    {
        TVtEventLog log("VantrelDispatcher", sink);
        // Making the object does not open the source.
        EXPECT_TRUE(sink.Opened.empty());
        log.WriteEntry("one", etInfo, 1, 0);
        log.WriteEntry("two", etError, 2, 0);
        EXPECT_EQ(log.Handle(), 7u);
        EXPECT_EQ(sink.Opened, std::vector<std::string>{"VantrelDispatcher"});
        EXPECT_TRUE(sink.Closed.empty());
    }
    // Destruction closes the handle that Open returned.
    EXPECT_EQ(sink.Closed, std::vector<uintptr_t>{7});
}

TEST(VtEventLog, NeverOpenedIsNeverClosed) {
    TRecordingSink sink;
    { TVtEventLog log("VantrelDispatcher", sink); }
    // A log that never wrote never opened, so nothing is closed.
    EXPECT_TRUE(sink.Closed.empty());
}

TEST(VtEventLog, RefusedSourceRaisesAndIsTriedAgainLater) {
    TRecordingSink sink;
    sink.OpenResult = 0;
    TVtEventLog log("VantrelDispatcher", sink);
    try {
        log.WriteEntry("x", etWarning, 1, 0);
        FAIL() << "no exception";
    } catch (const EVtEventLogException& e) {
        EXPECT_STREQ(e.what(), "Could not register event source");
    }
    // A refused open leaves no handle, so the next write tries again.
    EXPECT_EQ(log.Handle(), 0u);
    EXPECT_TRUE(sink.Entries.empty());
    sink.OpenResult = 9;
    log.WriteEntry("later", etWarning, 1, 0);
    // Two open calls: the earlier refusal was not remembered as final.
    EXPECT_EQ(sink.Opened.size(), 2u);
    ASSERT_EQ(sink.Entries.size(), 1u);
    EXPECT_EQ(sink.Entries[0].Handle, 9u);
}

TEST(VtEventLog, EntryCarriesTypeEventIdAndCategoryInItsText) {
    TRecordingSink sink;
    TVtEventLog log("VantrelDispatcher", sink);
    log.WriteEntry("Started", etInfo, 1000, 1);
    // The largest 32-bit event ID and 16-bit category come out in full, in decimal.
    log.WriteEntry("Careful", etWarning, 4294967295u, 65535);
    log.WriteEntry("100% %s %n broken", etError, 0, 0);
    ASSERT_EQ(sink.Entries.size(), 3u);
    EXPECT_EQ(sink.Entries[0].Type, etInfo);
    EXPECT_EQ(sink.Entries[0].Text, "Event 1000, category 1: Started");
    EXPECT_EQ(sink.Entries[1].Type, etWarning);
    EXPECT_EQ(sink.Entries[1].Text, "Event 4294967295, category 65535: Careful");
    EXPECT_EQ(sink.Entries[2].Type, etError);
    // Format characters in a message are text, never a format.
    EXPECT_EQ(sink.Entries[2].Text, "Event 0, category 0: 100% %s %n broken");
}

TEST(VtHostEventLog, WritesStartStopAndOnlyErrorsOfTheDispatcherLog) {
    TRecordingSink sink;
    TVtHostEventLog log(sink);
    // Start is event 1000 and stop is event 1001, both category 1; an error line is event 1002,
    // category 2.
    log.Started("5.0.0", 42);
    log.Entry(lmInfo, "info line");
    log.Entry(lmWarning, "warning line");
    log.Entry(lmRegister, "reg line");
    log.Entry(lmSetting, "setting line");
    log.Entry(lmError, "Unknown destination: Nowhere");
    log.Stopped();
    ASSERT_EQ(sink.Opened, std::vector<std::string>{"VantrelDispatcher"});
    // Of the five dispatcher log lines, only the error one reaches the sink.
    ASSERT_EQ(sink.Entries.size(), 3u);
    EXPECT_EQ(sink.Entries[0].Type, etInfo);
    EXPECT_EQ(sink.Entries[0].Text, "Event 1000, category 1: Vantrel Dispatcher 5.0.0 started (PID 42)");
    EXPECT_EQ(sink.Entries[1].Type, etError);
    EXPECT_EQ(sink.Entries[1].Text, "Event 1002, category 2: Unknown destination: Nowhere");
    EXPECT_EQ(sink.Entries[2].Type, etInfo);
    EXPECT_EQ(sink.Entries[2].Text, "Event 1001, category 1: Vantrel Dispatcher stopped");
}

// What a sender put into a text reaches the log file and the system log
// escaped alike, one line of printable text.
TEST(VtHostEventLog, GetsTheDispatcherLogsTextEscapedAsTheFileHasIt) {
    test::TTempFolders folders;
    const std::string path = (folders.Root() / "dispatcher.log").string();
    TRecordingSink sink;
    TVtHostEventLog eventLog(sink);
    TVtDispatcherLog log;
    log.SetToStderr(false);
    log.OpenFile(path);
    // Every dispatcher log line goes to the host event log, which keeps only the errors.
    log.SetListener([&](TLogMessageType type, std::string_view text) { eventLog.Entry(type, text); });
    log.Write(lmError, "Unknown destination \"A\x1b]0;x\x07\"\r\nB\tC\x7f\xc2\x85\xff");

    // One printable line: each control byte, the line break and the odd bytes become the escapes
    // shown, with the same text in both logs.
    const std::string shown = R"(Unknown destination "A\x1B]0;x\x07"\nB\tC\x7F\u0085)" "\xEF\xBF\xBD";
    ASSERT_EQ(sink.Entries.size(), 1u);
    EXPECT_EQ(sink.Entries[0].Text, "Event 1002, category 2: " + shown);
    const std::string file = test::TTempFolders::ReadFile(path);
    // The file line holds a tab, the level name, a tab, the same escaped text and a newline.
    EXPECT_NE(file.find("\tError\t" + shown + "\n"), std::string::npos) << file;
}

TEST(VtHostEventLog, AFailingEventLogNeverReachesTheCaller) {
    TRecordingSink sink;
    sink.OpenResult = 0;
    TVtHostEventLog log(sink);
    // With the sink refusing every open, neither an entry nor the start note throws.
    EXPECT_NO_THROW(log.Entry(lmError, "x"));
    EXPECT_NO_THROW(log.Started("5.0.0", 1));
}

}  // namespace
}  // namespace vt
