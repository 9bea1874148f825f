// The dispatch thread driven through the real queue, with real File
// destinations in a temporary folder and a recording host.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/VtErrors.h"
#include "base/VtFormat.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtIniFile.h"
#include "core/VtClock.h"
#include "core/VtFormatCodes.h"
#include "dispatch/VantrelDispatcher.h"
#include "support/RecordingHost.h"
#include "support/TempFolders.h"
#include "support/VtlRecords.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TLogEntry;

constexpr int32_t kDay = 45292;  // 1 January 2024
// Noon local time on a day number, in Unix milliseconds.
int64_t NoonOf(int32_t day) {
    // Day 25569 is 1970-01-01.
    const int64_t localNoon = (static_cast<int64_t>(day) - 25569) * 86400000 + 12 * 3600000;
    // The clock breaks Unix time into local parts; step by hours until the
    // local date is the wanted one.
    for (int64_t off = -14; off <= 14; ++off) {
        const os::TLocalTime t = os::ToLocalTime(localNoon + off * 3600000);
        if (DayNumberFromDate(t.Year, t.Month, t.Day) == day && t.Hour == 12) return localNoon + off * 3600000;
    }
    return localNoon;
}

std::vector<test::TVtlRecord> ReadRecords(const fs::path& file) {
    bool complete = false;
    std::vector<test::TVtlRecord> out = test::ReadVtlRecords(file, &complete);
    EXPECT_TRUE(complete) << "truncated record in " << file;
    return out;
}

class DispatchThread : public ::testing::Test {
protected:
    void SetUp() override {
        SetVtNowForTesting(NoonOf(kDay));
        Settings = std::make_unique<TVtDispatcherSettings>();
        Host.SetSettings(Settings.get());
    }
    void TearDown() override {
        Thread.reset();
        SetVtNowForTesting(std::nullopt);
    }

    void Start() { Thread = std::make_unique<TVtDispatchThread>(Core.Queue, Core.MessageAvailable, Core.Registry); }
    void Stop() { Thread.reset(); }

    std::unique_ptr<TVantrelMessage> Message(int32_t type, const std::string& id, const std::string& text,
                                             const std::string& category = {}) {
        auto m = std::make_unique<TVantrelMessage>();
        m->SetMsgType(type);
        m->SetDispatchID(id);
        m->SetMsgText(text);
        m->SetCategory(category);
        m->SetComputerName("PC1");
        m->SetAppName("App");
        m->SetProcessID(1234);
        m->SetTimeStamp({3600000, 738000});
        return m;
    }
    void Send(int32_t type, const std::string& id, const std::string& text, const std::string& category = {}) {
        Core.Queue.AddMessage(Message(type, id, text, category));
    }

    // Sends a message to an unregistered ID and waits for its warning: every
    // message queued before it has then been dispatched.
    void Sync() {
        const std::string id = "sync-" + std::to_string(++FSyncs);
        Send(0, id, "sync");
        const TLogEntry expected{lmWarning, "Transporter for " + id + " NOT FOUND"};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const TLogEntry& e : Host.Log())
                if (e == expected) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the dispatch thread did not reach " << id;
    }

    // The log without the sync warnings and without the load line.
    std::vector<TLogEntry> Log() const {
        std::vector<TLogEntry> out;
        for (const TLogEntry& e : Host.Log())
            if (e.Text.find("sync-") == std::string::npos && e.Text.rfind("Loading Saved", 0) != 0) out.push_back(e);
        return out;
    }

    std::string LogPath(const std::string& name) const { return (Folders.Root() / name).string(); }
    std::string FileDest(const std::string& name) const { return "File[Path=" + LogPath(name) + "]"; }
    fs::path IDsFile() const { return Folders.UserData() / "VtDispatchIDs.ini"; }

    static std::vector<std::string> Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // Waits until the running thread has saved exactly these sections, in
    // any order (it saves at most once a second), and returns the file.
    TVtIniFile WaitForSaved(const std::vector<std::string>& sections) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        TVtIniFile ini(IDsFile().string());
        while (!(fs::exists(IDsFile()) && Sorted(ini.Sections()) == Sorted(sections)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ini.Load();
        }
        EXPECT_TRUE(fs::exists(IDsFile()));
        EXPECT_EQ(Sorted(ini.Sections()), Sorted(sections));
        return ini;
    }

    test::TTempFolders Folders;
    std::unique_ptr<TVtDispatcherSettings> Settings;
    test::TRecordingHost Host;
    TVtDispatcherCore Core;
    std::unique_ptr<TVtDispatchThread> Thread;
    int FSyncs = 0;
};

TEST_F(DispatchThread, RegistrationRoutesMessagesToTheFile) {
    Start();
    Send(vmtRegister, "ABCDEFGHIJKL", FileDest("app.vtl"));
    auto m = Message(0, "abcdefghijkl", "hello world");
    const std::string packet = m->AsTransportPacket();
    Core.Queue.AddMessage(std::move(m));
    Sync();

    EXPECT_EQ(Log(), (std::vector<TLogEntry>{
                         {lmRegister, "Dispatch ID ABCDEFGH registered by PC1/App (PID 1234, category ): " +
                                          FileDest("app.vtl")}}));
    const auto records = ReadRecords(LogPath("app.vtl"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Code, 0x7F000004u);
    EXPECT_EQ(records[0].Payload, packet);

    // The binding was saved, privately.
    const TVtIniFile ini = WaitForSaved({"ABCDEFGHIJKL"});
    EXPECT_EQ(ini.ReadString("ABCDEFGHIJKL", "DestinationString", ""), FileDest("app.vtl"));
    EXPECT_EQ(ini.ReadInteger("ABCDEFGHIJKL", "FirstRegisteredOn", 0), kDay);
    EXPECT_EQ(fs::status(IDsFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DispatchThread, KeptOpenFilesAreWrittenOnceTheQueueRunsEmpty) {
    Start();
    Send(vmtRegister, "kept", "File[Path=" + LogPath("kept.vtl") + ";KeepOpen=True]");
    for (int i = 0; i < 100; ++i) Send(0, "kept", "line " + std::to_string(i));
    Sync();
    // The records were batched in memory; the idle dispatcher writes them
    // before it waits for more work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // (The file may be read while a write is under way: only the whole
    // records count until all are there.)
    while (test::ReadVtlRecords(LogPath("kept.vtl")).size() < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto records = ReadRecords(LogPath("kept.vtl"));
    ASSERT_EQ(records.size(), 100u);
    EXPECT_NE(records[99].Payload.find("\"MsgText=line 99\""), std::string::npos);
}

// Only destinations that were given messages are flushed when the queue runs
// empty; one unbound in between is gone (its records written as it went) and
// must not be flushed after its end.
TEST_F(DispatchThread, ADestinationUnboundBeforeTheQueueRunsEmptyIsNotFlushedAfterItsEnd) {
    // Queued before the thread starts, so that all of it is one busy stretch.
    Send(vmtRegister, "a", "File[Path=" + LogPath("a.vtl") + ";KeepOpen=True]");
    Send(vmtRegister, "b", "File[Path=" + LogPath("b.vtl") + ";KeepOpen=True]");
    Send(vmtRegister, "idle", "File[Path=" + LogPath("idle.vtl") + ";KeepOpen=True]");
    Send(0, "a", "to a");
    Send(0, "b", "to b");
    Send(vmtUnregister, "a", "");
    Send(0, "b", "to b again");
    Start();
    Sync();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test::ReadVtlRecords(LogPath("b.vtl")).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ReadRecords(LogPath("a.vtl")).size(), 1u);
    EXPECT_EQ(ReadRecords(LogPath("b.vtl")).size(), 2u);
    EXPECT_FALSE(fs::exists(LogPath("idle.vtl")));
}

TEST_F(DispatchThread, CloseFilesRequestReachesKeptOpenFiles) {
    Start();
    Send(vmtRegister, "kept", "File[Path=" + LogPath("c.vtl") + ";KeepOpen=True]");
    Send(0, "kept", "one");
    Sync();
    Thread->RequestCloseFiles();
    // The request is served at the end of a pass, before the next message.
    Sync();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(LogPath("c.vtl")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Once closed, the file can be moved away and the next record starts a
    // new file under the old name.
    fs::rename(LogPath("c.vtl"), LogPath("c-old.vtl"));
    Send(0, "kept", "two");
    Sync();
    while (test::ReadVtlRecords(LogPath("c.vtl")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ReadRecords(LogPath("c-old.vtl")).size(), 1u);
    EXPECT_EQ(ReadRecords(LogPath("c.vtl")).size(), 1u);
}

TEST_F(DispatchThread, UnknownIDWarnsOncePerMessage) {
    Start();
    Send(0, "nobody", "a");
    Send(0, "nobody", "b");
    Sync();
    EXPECT_EQ(Log(), (std::vector<TLogEntry>{{lmWarning, "Transporter for nobody NOT FOUND"},
                                             {lmWarning, "Transporter for nobody NOT FOUND"}}));
}

TEST_F(DispatchThread, BlockedCategoriesAndKindsAreDroppedSilently) {
    Settings->Categories().AddCategory("Noise", true);
    Settings->Categories().AddCategory("Useful", false);
    TVantrelMessagesSet blocked;
    blocked.set(3);
    Settings->SetBlockedMessages(blocked);
    Start();
    Send(vmtRegister, "app", FileDest("b.vtl"));
    Send(0, "app", "kept", "Useful");
    Send(0, "app", "dropped", "NOISE");
    Send(0, "unregistered", "dropped without warning", "noise");
    Send(3, "app", "blocked kind");
    Send(2, "app", "kept too");
    Sync();

    const auto records = ReadRecords(LogPath("b.vtl"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].Payload.find("MsgText=kept|"), std::string::npos);
    EXPECT_NE(records[1].Payload.find("\"MsgText=kept too\""), std::string::npos);
    ASSERT_EQ(Log().size(), 1u);  // the registration only
}

TEST_F(DispatchThread, InvalidRegistrationIsLoggedAndNothingSaved) {
    Start();
    Send(vmtRegister, "bad", "Bogus");
    Sync();
    const auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (TLogEntry{lmRegister, "Dispatch ID bad could not be registered by PC1/App (PID 1234, "
                                                 "category ): Bogus"}));
    EXPECT_FALSE(fs::exists(IDsFile()));
}

TEST_F(DispatchThread, SecondRegistrationKeepsTheFirstBinding) {
    Start();
    Send(vmtRegister, "ABC", FileDest("first.vtl"));
    Send(vmtRegister, "abc", FileDest("second.vtl"));
    Send(0, "Abc", "x");
    Sync();
    EXPECT_EQ(Log().size(), 2u);
    EXPECT_EQ(Log()[1].Type, lmRegister);
    // The line says the binding stayed, and names the one in force.
    EXPECT_EQ(Log()[1].Text, "Dispatch ID abc kept by PC1/App (PID 1234, category ): " + FileDest("first.vtl"));
    EXPECT_EQ(ReadRecords(LogPath("first.vtl")).size(), 1u);
    EXPECT_FALSE(fs::exists(LogPath("second.vtl")));
    WaitForSaved({"ABC"});
}

// Asks the running thread about a registration as a receiver does, and
// waits for the answer.
TVtRegistrationAnswer Ask(TVantrelMessageQueue& queue, uint64_t origin, const std::string& id) {
    auto promise = std::make_shared<std::promise<TVtRegistrationAnswer>>();
    std::future<TVtRegistrationAnswer> answer = promise->get_future();
    auto m = std::make_unique<TVantrelMessage>();
    m->SetDispatchID(id);
    m->SetOrigin(origin);
    m->SetResultTicket(std::make_shared<TVtResultTicket>([promise](TVtRegistrationAnswer a) { promise->set_value(a); }));
    queue.AddMessage(std::move(m));
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer for " << id;
        return {-1, {}};
    }
    return answer.get();
}

TEST_F(DispatchThread, AQuestionLearnsTheLastRegistrationOfItsConnection) {
    Start();
    const auto registerFrom = [&](uint64_t origin, const std::string& id, const std::string& dest) {
        auto m = Message(vmtRegister, id, dest);
        m->SetOrigin(origin);
        Core.Queue.AddMessage(std::move(m));
    };
    const std::string proxied = "HTTP[URL=http://127.0.0.1:9/x;ProxyPassword=secret42]";
    registerFrom(1, "A", FileDest("a.vtl"));
    registerFrom(1, "Bad", "Bogus,Nonsense[X=1]");
    registerFrom(2, "a", "Viewer");            // bound to a.vtl already
    registerFrom(3, "A", FileDest("a.vtl"));   // the same destination again
    registerFrom(1, "Proxied", proxied);
    struct Case {
        uint64_t Origin;
        const char* ID;
        TVtRegistrationAnswer Expected;
    };
    const Case cases[] = {
        {1, "A", {vrsBound, FileDest("a.vtl")}},
        {1, "a", {vrsBound, FileDest("a.vtl")}},  // IDs compare ignoring case
        {1, "Bad",
         {vrsRefused, "Invalid Destination: Unknown destination \"Bogus\"\n"
                      "Invalid Destination: Unknown destination \"Nonsense\""}},
        {2, "A", {vrsKept, FileDest("a.vtl")}},
        {3, "A", {vrsBound, FileDest("a.vtl")}},
        {1, "Proxied", {vrsBound, "HTTP[URL=http://127.0.0.1:9/x;ProxyPassword=***]"}},
        // Another connection's registration, and an ID nobody registered.
        {2, "Bad", {vrsNone, ""}},
        {1, "Never", {vrsNone, ""}},
        {0, "A", {vrsNone, ""}},
    };
    for (const Case& c : cases) {
        const TVtRegistrationAnswer a = Ask(Core.Queue, c.Origin, c.ID);
        EXPECT_EQ(a.State, c.Expected.State) << c.Origin << " " << c.ID;
        EXPECT_EQ(a.Text, c.Expected.Text) << c.Origin << " " << c.ID;
    }
    // The question is not a message: nothing was logged or dispatched for it.
    for (const TLogEntry& e : Log()) EXPECT_EQ(e.Text.find("NOT FOUND"), std::string::npos) << e.Text;
}

TEST_F(DispatchThread, AQuestionDroppedUnansweredSaysSo) {
    // No thread runs: the queue is emptied as at a stop, and destroys it.
    std::optional<TVtRegistrationAnswer> answer;
    auto m = std::make_unique<TVantrelMessage>();
    m->SetDispatchID("A");
    m->SetResultTicket(std::make_shared<TVtResultTicket>([&](TVtRegistrationAnswer a) { answer = a; }));
    Core.Queue.AddMessage(std::move(m));
    EXPECT_FALSE(answer);
    Core.Queue.Empty(false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->State, vrsUnanswered);
}

TEST_F(DispatchThread, UnregistrationRemovesTheBindingAndItsSection) {
    Start();
    Send(vmtRegister, "app", FileDest("u.vtl") + ",Bogus");
    Sync();
    WaitForSaved({"app"});
    Send(vmtUnregister, "APP", "");
    Send(vmtUnregister, "never-registered", "");
    Send(0, "app", "after");
    Sync();
    const auto log = Log();
    ASSERT_EQ(log.size(), 4u);  // unknown destination, registration, unregistration, NOT FOUND
    EXPECT_EQ(log[2], (TLogEntry{lmUnregister, "Dispatch ID APP unregistered by PC1/App (PID 1234, category ): " +
                                                   FileDest("u.vtl")}));
    EXPECT_EQ(log[3], (TLogEntry{lmWarning, "Transporter for app NOT FOUND"}));
    WaitForSaved({});
}

TEST_F(DispatchThread, ShortIDsAreShownWholeAndLongOnesCut) {
    Start();
    Send(vmtRegister, "abcde", FileDest("s.vtl"));
    Send(vmtRegister, "{01234567-89AB-CDEF-0123-456789ABCDEF}", FileDest("l.vtl"));
    Sync();
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Text.rfind("Dispatch ID abcde registered", 0), 0u);
    EXPECT_EQ(log[1].Text.rfind("Dispatch ID {0123456 registered", 0), 0u);
}

TEST_F(DispatchThread, BindingsSurviveARestart) {
    Start();
    Send(vmtRegister, "keep", FileDest("k.vtl"));
    Sync();
    Stop();

    TVtDispatcherCore second;
    Host.ClearLog();
    TVtDispatchThread thread(second.Queue, second.MessageAvailable, second.Registry);
    EXPECT_EQ(Host.Log().at(0), (TLogEntry{lmInfo, "Loading Saved Dispatch IDs (1): " + IDsFile().string()}));
    second.Queue.AddMessage(Message(0, "KEEP", "after restart"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(LogPath("k.vtl")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ReadRecords(LogPath("k.vtl")).size(), 1u);
}

TEST_F(DispatchThread, DestroyingTheThreadSavesTheBindings) {
    Start();
    Send(vmtRegister, "app", FileDest("d.vtl"));
    Sync();
    fs::remove(IDsFile());
    Stop();
    TVtIniFile ini(IDsFile().string());
    EXPECT_EQ(ini.Sections(), std::vector<std::string>{"app"});
}

// A flood of registrations is written a few times, not once each: at most
// once a second while running, and once at the stop, which loses nothing.
TEST_F(DispatchThread, ManyRegistrationsAreSavedInFewWritesAndAllAtTheStop) {
    constexpr int kIDs = 300;
    Start();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> ids;
    for (int i = 0; i < kIDs; ++i) {
        ids.push_back("id-" + std::to_string(i));
        Send(vmtRegister, ids.back(), FileDest("many.vtl"));
    }
    Sync();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Stop();
    EXPECT_LE(Core.Registry.SavesWritten(), static_cast<int>(seconds) + 2) << "in " << seconds << " s";
    EXPECT_EQ(Sorted(TVtIniFile(IDsFile().string()).Sections()), Sorted(ids));
}

TEST_F(DispatchThread, ARegistrationJustBeforeTheStopIsSaved) {
    Start();
    Send(vmtRegister, "early", FileDest("a.vtl"));
    Sync();
    WaitForSaved({"early"});
    // The next save is not due for a second.
    Send(vmtRegister, "late", FileDest("b.vtl"));
    Send(vmtUnregister, "early", "");
    Sync();
    Stop();
    EXPECT_EQ(TVtIniFile(IDsFile().string()).Sections(), std::vector<std::string>{"late"});
}

// Unregistered and registered again between two saves: saved anew, with the
// day of the new registration, as if every change had been written at once.
TEST_F(DispatchThread, AnIDRegisteredAgainBetweenSavesGetsANewDate) {
    Start();
    Send(vmtRegister, "again", FileDest("a.vtl"));
    Sync();
    WaitForSaved({"again"});
    SetVtNowForTesting(NoonOf(kDay + 2));
    Send(vmtUnregister, "again", "");
    Send(vmtRegister, "AGAIN", FileDest("b.vtl"));
    Sync();
    Stop();
    const TVtIniFile ini(IDsFile().string());
    EXPECT_EQ(ini.Sections(), std::vector<std::string>{"AGAIN"});
    EXPECT_EQ(ini.ReadInteger("again", "FirstRegisteredOn", 0), kDay + 2);
    EXPECT_EQ(ini.ReadString("again", "DestinationString", ""), FileDest("b.vtl"));
}

// The file is kept in memory between saves, but a change made to it by
// something else is read before the next save, as if it were read every time.
TEST_F(DispatchThread, AFileChangedByAnotherHandIsReadBeforeTheNextSave) {
    Start();
    Send(vmtRegister, "kept", FileDest("k.vtl"));
    Send(vmtRegister, "aged", FileDest("a.vtl"));
    Sync();
    WaitForSaved({"kept", "aged"});
    test::TTempFolders::WriteFile(IDsFile(), "[aged]\r\nDestinationString=x\r\nFirstRegisteredOn=" +
                                                 std::to_string(kDay - 3) + "\r\n[kept]\r\nDestinationString=" +
                                                 FileDest("k.vtl") + "\r\nFirstRegisteredOn=" +
                                                 std::to_string(kDay - 1) + "\r\n[stranger]\r\n");
    Send(vmtRegister, "new", FileDest("n.vtl"));
    Sync();
    const TVtIniFile ini = WaitForSaved({"kept", "new"});
    EXPECT_EQ(ini.ReadInteger("kept", "FirstRegisteredOn", 0), kDay - 1);
    Send(0, "aged", "expired by the save");
    Sync();
    EXPECT_EQ(Log().back(), (TLogEntry{lmWarning, "Transporter for aged NOT FOUND"}));
}

// A save that fails is tried again each second and logged once; nothing is
// lost once the file can be written again.
TEST_F(DispatchThread, AFailingSaveIsRetriedAndLoggedOnce) {
    Start();
    Send(vmtRegister, "first", FileDest("a.vtl"));
    Sync();
    WaitForSaved({"first"});
    // A folder in the file's place can be neither read nor replaced.
    fs::remove(IDsFile());
    fs::create_directory(IDsFile());
    Send(vmtRegister, "second", FileDest("b.vtl"));
    Sync();
    const auto failures = [&] {
        int n = 0;
        for (const TLogEntry& e : Host.Log())
            n += e.Type == lmError && e.Text.rfind("Saved Dispatch IDs could not be written: ", 0) == 0;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (failures() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Time for two more attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(failures(), 1);
    fs::remove(IDsFile());
    WaitForSaved({"first", "second"});
    EXPECT_EQ(failures(), 1);
}

TEST_F(DispatchThread, SavedBindingsExpireOnTheThirdDay) {
    struct Case {
        int32_t DaysLater;
        bool StillRegistered;
    };
    for (const Case c : {Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(c.DaysLater);
        Host.ClearLog();
        Core.Registry.Clear();
        fs::remove(IDsFile());
        SetVtNowForTesting(NoonOf(kDay));
        Start();
        Send(vmtRegister, "old", FileDest("old.vtl"));
        Sync();
        WaitForSaved({"old"});
        // A later registration saves the file again, on a later day.
        SetVtNowForTesting(NoonOf(kDay + c.DaysLater));
        Send(vmtRegister, "new", FileDest("new.vtl"));
        Sync();
        WaitForSaved(c.StillRegistered ? std::vector<std::string>{"old", "new"} : std::vector<std::string>{"new"});
        Send(0, "old", "still there?");
        Sync();
        Stop();
        EXPECT_EQ(Core.Registry.Find("old") != nullptr, c.StillRegistered);
        TVtIniFile ini(IDsFile().string());
        EXPECT_EQ(ini.SectionExists("old"), c.StillRegistered);
        EXPECT_EQ(ini.ReadInteger("new", "FirstRegisteredOn", 0), kDay + c.DaysLater);
        const auto log = Log();
        const bool warned = !log.empty() && log.back() == TLogEntry{lmWarning, "Transporter for old NOT FOUND"};
        EXPECT_EQ(warned, !c.StillRegistered);
    }
}

TEST_F(DispatchThread, SectionWithoutDateExpiresAtTheNextSave) {
    test::TTempFolders::WriteFile(IDsFile(), "[nodate]\r\nDestinationString=" + FileDest("n.vtl") +
                                                 "\r\n[nodest]\r\nFirstRegisteredOn=45292\r\n");
    Start();
    Send(vmtRegister, "other", FileDest("o.vtl"));
    Sync();
    Stop();
    EXPECT_EQ(Core.Registry.Find("nodate"), nullptr);
    TVtIniFile ini(IDsFile().string());
    EXPECT_EQ(ini.Sections(), std::vector<std::string>{"other"});
}

TEST_F(DispatchThread, UnsaveableIDWorksButStaysOutOfTheFile) {
    Start();
    Send(vmtRegister, "evil]\r\n[injected", FileDest("e.vtl"));
    Send(0, "evil]\r\n[injected", "routed");
    Send(vmtRegister, "fine", FileDest("f.vtl"));
    Sync();
    EXPECT_EQ(ReadRecords(LogPath("e.vtl")).size(), 1u);
    // Saves are gathered and written later: the warning comes with the save
    // that writes "fine", before its file is renamed into place.
    WaitForSaved({"fine"});
    int warnings = 0;
    for (const TLogEntry& e : Log()) warnings += e.Type == lmWarning && e.Text.find("cannot be saved") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

// Every ID that reads back as itself is saved and comes back after a restart
// with its spelling; the others keep working until the stop and are named in
// one warning each.
TEST_F(DispatchThread, OddIDsRoundTripThroughTheSavedFile) {
    const std::vector<std::string> saved = {
        "App[1]", "A]x", "]", "[x]", "[[y]]", "\"quoted\" 'id'", "a;b", "a=b=c", "inner  blanks",
        "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC[\xF0\x9F\x98\x80]"};
    const std::vector<std::string> refused = {" lead", "trail ", "\ttab", "line\nbreak", "cr\rx"};
    Start();
    for (const std::string& id : saved) Send(vmtRegister, id, FileDest("rt.vtl"));
    for (const std::string& id : refused) Send(vmtRegister, id, FileDest("refused.vtl"));
    for (const std::string& id : refused) Send(0, id, "before the stop");
    Sync();
    Stop();
    EXPECT_EQ(ReadRecords(LogPath("refused.vtl")).size(), refused.size());
    for (const std::string& id : refused) {
        int warnings = 0;
        for (const TLogEntry& e : Log())
            warnings += e.Type == lmWarning && e.Text.rfind("Dispatch ID " + id + " is registered but cannot be saved (", 0) == 0;
        EXPECT_EQ(warnings, 1) << id;
    }
    EXPECT_EQ(Sorted(TVtIniFile(IDsFile().string()).Sections()), Sorted(saved));

    TVtDispatcherCore second;
    Host.ClearLog();
    {
        TVtDispatchThread thread(second.Queue, second.MessageAvailable, second.Registry);
        EXPECT_EQ(Host.Log().at(0), (TLogEntry{lmInfo, VtFormat("Loading Saved Dispatch IDs (%d): %s",
                                                                static_cast<int>(saved.size()), IDsFile().string())}));
        // In arrival order: once the last saved ID's record is in, the
        // refused IDs' messages were dispatched too.
        for (const std::string& id : refused) second.Queue.AddMessage(Message(0, id, "after restart"));
        for (const std::string& id : saved) second.Queue.AddMessage(Message(0, id, "after restart"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (test::ReadVtlRecords(LogPath("rt.vtl")).size() < saved.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ReadRecords(LogPath("rt.vtl")).size(), saved.size());
    EXPECT_EQ(ReadRecords(LogPath("refused.vtl")).size(), refused.size());
}

// Registration lines and rejected options alike: no part of the password,
// whatever characters it holds, reaches the dispatcher log.
TEST_F(DispatchThread, ProxyPasswordNeverReachesTheLog) {
    struct TSecret {
        std::string Password;
        std::string Shows;  // a part that would show if the mask stopped early
    } secrets[] = {
        {"hunter2", "hunter2"}, {"se\"cret42", "cret42"}, {"\"two words\"", "words"}, {"a[b;c]d", "c]d"}};
    Start();
    int n = 0;
    for (const TSecret& s : secrets) {
        const std::string p = "ProxyPassword=" + s.Password;
        const std::string dests[] = {
            "HTTP[URL=http://127.0.0.1:9/x;" + p + ";ProxyPort=8080]",
            "File[Path=" + LogPath("p.vtl") + ";" + p + "]",
            "Viewer,TCP[Host=127.0.0.1;Port=9;Registered=True;RemoteDestinationDetails=HTTP[URL=u;" + p + "]]",
        };
        for (const std::string& dest : dests) Send(vmtRegister, "app" + std::to_string(++n), dest);
    }
    Sync();
    ASSERT_GE(Host.Log().size(), 12u);
    for (const TSecret& s : secrets)
        for (const TLogEntry& e : Host.Log()) EXPECT_EQ(e.Text.find(s.Shows), std::string::npos) << e.Text;
    size_t masked = 0;
    for (const TLogEntry& e : Host.Log()) masked += e.Text.find("ProxyPassword=***") != std::string::npos;
    // Every registration line, kept or refused, shows the mask.
    EXPECT_EQ(masked, 12u);
}

TEST_F(DispatchThread, UrlPasswordNeverReachesTheLog) {
    Start();
    const std::string dests[] = {
        "HTTP[URL=http://me:hunter3@127.0.0.1:9/x]",
        "OTLP[URL=http://me:hunter3@127.0.0.1:9;Bogus=1]",  // refused: the error names the destination
        "Viewer,TCP[Host=127.0.0.1;Port=9;Registered=True;RemoteDestinationDetails=HTTP[URL=https://me:hunter3@h/]]",
    };
    int n = 0;
    for (const std::string& dest : dests) Send(vmtRegister, "url" + std::to_string(++n), dest);
    Sync();
    ASSERT_GE(Host.Log().size(), 3u);
    size_t masked = 0;
    for (const TLogEntry& e : Host.Log()) {
        EXPECT_EQ(e.Text.find("hunter3"), std::string::npos) << e.Text;
        masked += e.Text.find("me:***@") != std::string::npos;
    }
    EXPECT_GE(masked, 3u);
}

TEST_F(DispatchThread, RequestEmptyDiscardsAllButUnregistrations) {
    Start();
    Send(vmtRegister, "app", FileDest("r.vtl"));
    Sync();
    Stop();  // queue up while nobody dispatches
    Send(0, "app", "discarded");
    Send(vmtUnregister, "app", "");
    Core.Queue.SetRequestEmpty(true);
    Host.ClearLog();
    Start();
    // Anything sent now could be discarded with the rest; wait for the kept
    // unregistration instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Log().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Sync();
    EXPECT_FALSE(fs::exists(LogPath("r.vtl")) && !ReadRecords(LogPath("r.vtl")).empty());
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Type, lmUnregister);
}

TEST(DispatchThreadWithoutHost, DispatchesNothing) {
    test::TTempFolders folders;
    SetVtHost(nullptr);
    TVtDispatcherCore core;
    {
        TVtDispatchThread thread(core.Queue, core.MessageAvailable, core.Registry);
        auto m = std::make_unique<TVantrelMessage>();
        m->SetMsgType(vmtRegister);
        core.Queue.AddMessage(std::move(m));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(core.Queue.IsEmpty());
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// A destination whose every send fails.
class TThrowingTransporter : public TVtTransporter {
public:
    const TVtTransporterClass& TransporterClass() const override;
    void DeliverMessage(TVantrelMessage&) override { throw EVtDispatcherException("boom"); }
};

const TVtOptionTable kNoOptions{};
const TVtTransporterClass kThrowingClasses[] = {
    {"Boom", [] { return std::unique_ptr<TVtTransporter>(new TThrowingTransporter); }, &kNoOptions, "fails"},
};

const TVtTransporterClass& TThrowingTransporter::TransporterClass() const { return kThrowingClasses[0]; }

TEST(DispatchThreadFailures, ATransporterThatThrowsCostsOnlyThatMessage) {
    test::TTempFolders folders;
    test::TRecordingHost host;
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue queue(&event);
    TVtDispatchIDTransporters registry(kThrowingClasses);
    {
        TVtDispatchThread thread(queue, event, registry);
        const auto send = [&](int32_t type, const char* id, const char* text) {
            auto m = std::make_unique<TVantrelMessage>();
            m->SetMsgType(type);
            m->SetDispatchID(id);
            m->SetMsgText(text);
            queue.AddMessage(std::move(m));
        };
        send(vmtRegister, "id", "Boom");
        send(0, "id", "one");
        send(0, "id", "two");
        send(0, "other", "three");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host.Log().size() < 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto log = host.Log();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[1].Type, lmRegister);
    EXPECT_EQ(log[2], (TLogEntry{lmError, "Exception occurred in DispatchMessage: boom"}));
    EXPECT_EQ(log[3], (TLogEntry{lmError, "Exception occurred in DispatchMessage: boom"}));
    EXPECT_EQ(log[4], (TLogEntry{lmWarning, "Transporter for other NOT FOUND"}));
}

}  // namespace
}  // namespace vt
