// The real vtliveviewer program on its socket, alone and started on demand by
// the real vtdispatcher for a dispatch ID bound to "Viewer".

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client/VtClientChannels.h"
#include "client/VtClientMessage.h"
#include "core/VantrelMessage.h"
#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/ProcessInfo.h"
#include "support/StreamTestClient.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"
#include "support/VtlRecords.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::local::stream_protocol;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::TToolRunner;
using test::WaitUntil;

const std::string kViewer = VT_VTLIVEVIEWER_PATH;

std::string LE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string Packet(uint32_t code, const std::string& payload) {
    return LE32(code) + LE32(static_cast<uint32_t>(payload.size())) + payload;
}

TVantrelMessage Entry(const std::string& text, const std::string& category = {}) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID("App");
    m.SetMsgText(text);
    m.SetCategory(category);
    m.SetAppName("ViewerTest");
    m.SetTimeStamp({3600000, 739000});
    return m;
}

using TViewerClient = test::TLocalStreamClient;

class LiveViewerProgram : public ::testing::Test {
protected:
    LiveViewerProgram() : FRunner(FFolders) {}
    ~LiveViewerProgram() override {
        for (const int32_t pid : FPids) {
            os::SignalProcess(pid, "KILL");
            os::WaitProcess(pid, 5s);
        }
    }

    std::string SocketPath() const { return (FFolders.Runtime() / "VtLiveViewer.sock").string(); }

    // Starts a viewer (through `launcher`, when given) and waits until it listens.
    int32_t StartViewer(const std::vector<std::string>& args, const std::string& tag,
                        const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> argv = launcher;
        argv.push_back(kViewer);
        argv.insert(argv.end(), args.begin(), args.end());
        const int32_t pid = FRunner.Start(argv, tag);
        FPids.push_back(pid);
        EXPECT_TRUE(WaitUntil([&] { return FRunner.Err(tag).find("listening on") != std::string::npos; }))
            << FRunner.Err(tag);
        return pid;
    }

    // Ends a viewer with SIGTERM and returns its exit status.
    int StopViewer(int32_t pid) {
        os::SignalProcess(pid, "TERM");
        const auto status = os::WaitProcess(pid, 10s);
        std::erase(FPids, pid);
        return status.value_or(-1);
    }

    TTempFolders FFolders;
    TToolRunner FRunner;
    std::vector<int32_t> FPids;
};

TEST_F(LiveViewerProgram, PrintsEveryMessageAsJsonAndAnswersEachPacket) {
    StartViewer({"--json"}, "viewer");
    TVantrelMessage m = Entry("first \"quoted\"\ttab", "Net");
    m.SetDetails("line 1\nline 2");
    m.SetCategoryColor(0x000000FF);
    TVtLocalChannel channel(SocketPath());  // answers other than 1 would fail the send
    channel.SendMessage(m, TVtPayloadFormat::Packet);
    channel.SendMessage(Entry("second, compressed"), TVtPayloadFormat::Compressed);
    ASSERT_TRUE(FRunner.WaitForOutput("viewer", [](const std::string& out) {
        return out.find("second, compressed") != std::string::npos;
    }));
    const std::string out = FRunner.Out("viewer");
    EXPECT_NE(out.find("\"MsgText\":\"first \\\"quoted\\\"\\ttab\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"Details\":\"line 1\\nline 2\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"Category\":\"Net\",\"CategoryColor\":255,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"LocalTime\":\"2024-"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(LiveViewerProgram, ShowsTheCategoryInItsColoursOnlyWhenAsked) {
    struct TCase {
        std::vector<std::string> Args;
        bool Escapes;
    };
    const TCase cases[] = {{{}, false}, {{"--color=never"}, false}, {{"--color=always"}, true}};
    int n = 0;
    for (const TCase& c : cases) {
        const std::string tag = "viewer" + std::to_string(++n);
        SCOPED_TRACE(tag);
        const int32_t pid = StartViewer(c.Args, tag);
        TVantrelMessage m = Entry("coloured", "Disk");
        m.SetCategoryColor(0x00203040);
        m.SetCategoryFontColor(0x00FFFFFF);
        TVtLocalChannel(SocketPath()).SendMessage(m, TVtPayloadFormat::Packet);
        ASSERT_TRUE(FRunner.WaitForOutput(tag, [](const std::string& out) { return out.find("coloured") != std::string::npos; }));
        const std::string out = FRunner.Out(tag);
        EXPECT_NE(out.find("  ViewerTest    coloured\n"), std::string::npos) << out;
        if (c.Escapes)
            EXPECT_NE(out.find("  1  App       \x1b[48;2;64;48;32;38;2;255;255;255mDisk\x1b[0m      ViewerTest"), std::string::npos) << out;
        else
            EXPECT_NE(out.find("  1  App       Disk      ViewerTest"), std::string::npos) << out;
        EXPECT_EQ(out.find('\x1b') != std::string::npos, c.Escapes) << out;
        EXPECT_EQ(StopViewer(pid), 0);
    }
}

// Without VANTREL_RUNTIME_DIR the viewer listens where the user's own
// dispatcher looks for it.
TEST_F(LiveViewerProgram, ListensInTheUsersOwnRuntimeFolderWithoutTheEnvironmentVariable) {
    const fs::path own = FFolders.Root() / "xdg" / "vantrel";
    FFolders.SetEnv("VANTREL_RUNTIME_DIR", std::nullopt);
    FFolders.SetEnv("XDG_RUNTIME_DIR", (FFolders.Root() / "xdg").string());
    StartViewer({"--json"}, "viewer");
    const std::string socket = (own / "VtLiveViewer.sock").string();
    EXPECT_NE(FRunner.Err("viewer").find("listening on " + socket), std::string::npos) << FRunner.Err("viewer");
    EXPECT_NO_THROW(TVtLocalChannel(socket).SendMessage(Entry("shown"), TVtPayloadFormat::Packet));
}

// The lines of the viewer line up as vtlcat's do, the dispatch ID in a
// column of its own; the columns keep the width a longer value gave them.
TEST_F(LiveViewerProgram, PrintsMessagesInColumnsWithTheDispatchID) {
    StartViewer({}, "viewer");
    TVantrelMessage a = Entry("short id");
    TVantrelMessage b = Entry("long id", "Net");
    b.SetDispatchID("{8C1F0A2B-0000-4000-8000-000000000001}");
    b.SetMsgType(45);
    b.SetDetails("more\r\nlines");
    TVantrelMessage c = Entry("after", "Disk");
    c.SetAppName("");
    TVtLocalChannel channel(SocketPath());
    for (const TVantrelMessage* m : {&a, &b, &c}) channel.SendMessage(*m, TVtPayloadFormat::Packet);
    ASSERT_TRUE(FRunner.WaitForOutput("viewer", [](const std::string& out) { return out.find("after") != std::string::npos; }));
    const std::string t = "2024-04-24 01:00:00.000  ";
    EXPECT_EQ(FRunner.Out("viewer"), t + "  1  App       -         ViewerTest    short id\n" +
                                         t + " 45  {8C1F0A2B-0000-4000-8000-000000000001}  Net       ViewerTest    long id\n" +
                                         "    more\n    lines\n" +
                                         t + "  1  App                               Disk      -             after\n");
}

TEST_F(LiveViewerProgram, HelpDescribesTheLinesTheOptionsAndTheExitStatus) {
    const test::TToolResult r = FRunner.Run({kViewer, "--help"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    for (const char* piece : {"Usage:", "dispatch ID", "columns", "--json", "--color", "--socket", "--version", "--web",
                              "--quiet", "127.0.0.1:9480", "ssh -L",
                              "VtLiveViewer.sock", "VANTREL_RUNTIME_DIR", "\"Time\"", "Exit status: 0"})
        EXPECT_NE(r.Out.find(piece), std::string::npos) << piece << "\n" << r.Out;
}

TEST_F(LiveViewerProgram, AnswersZeroForAnUndecodablePacketAndGoesOn) {
    StartViewer({"--json"}, "viewer");
    TViewerClient client(SocketPath());
    const std::string good = Entry("after the bad ones").AsTransportPacket();
    client.Write(Packet(0x7F000004, "<BOM>MsgType=abc<EOM>") + Packet(0x12345678, "x") +
                 Packet(0x7F000005, "not zlib") + Packet(0x7F000004, good));
    EXPECT_EQ(client.Read(16), LE32(0) + LE32(0) + LE32(0) + LE32(1));
    ASSERT_TRUE(FRunner.WaitForOutput("viewer", [](const std::string& out) {
        return out.find("after the bad ones") != std::string::npos;
    }));
    const std::string out = FRunner.Out("viewer");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(FRunner.Err("viewer").find("0x12345678"), std::string::npos) << FRunner.Err("viewer");
}

TEST_F(LiveViewerProgram, ClosesAConnectionThatAnnouncesAnOversizedPacketAndServesOthers) {
    StartViewer({"--json"}, "viewer");
    TViewerClient big(SocketPath());
    big.Write(LE32(0x7F000004) + LE32(64u * 1024 * 1024 + 1) + "abc");
    EXPECT_EQ(big.Read(4, 5s), "");
    EXPECT_TRUE(big.Closed);
    TVtLocalChannel(SocketPath()).SendMessage(Entry("still here"), TVtPayloadFormat::Packet);
    EXPECT_TRUE(FRunner.WaitForOutput("viewer", [](const std::string& out) {
        return out.find("still here") != std::string::npos;
    }));
}

TEST_F(LiveViewerProgram, RefusesASecondInstanceAndLeavesTheFirstOneListening) {
    StartViewer({"--json"}, "first");
    const auto second = FRunner.Run({kViewer});
    EXPECT_NE(second.Status, 0);
    EXPECT_NE(second.Err.find("already running"), std::string::npos) << second.Err;
    ASSERT_TRUE(fs::exists(SocketPath()));
    TVtLocalChannel(SocketPath()).SendMessage(Entry("to the first"), TVtPayloadFormat::Packet);
    EXPECT_TRUE(FRunner.WaitForOutput("first", [](const std::string& out) {
        return out.find("to the first") != std::string::npos;
    }));
}

TEST_F(LiveViewerProgram, RemovesItsSocketWhenTerminatedOrInterrupted) {
    for (const char* signal : {"TERM", "INT"}) {
        SCOPED_TRACE(signal);
        const int32_t pid = StartViewer({}, std::string("viewer-") + signal);
        ASSERT_TRUE(fs::exists(SocketPath()));
        os::SignalProcess(pid, signal);
        EXPECT_EQ(os::WaitProcess(pid, 10s).value_or(-1), 0);
        std::erase(FPids, pid);
        EXPECT_FALSE(fs::exists(SocketPath()));
    }
}

TEST_F(LiveViewerProgram, ReplacesAStaleSocketThatNobodyListensOn) {
    fs::create_directories(FFolders.Runtime());
    {
        // Bound and closed without removing the file, as after a crash.
        asio::io_context io;
        stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(SocketPath()));
    }
    ASSERT_TRUE(fs::exists(SocketPath()));
    StartViewer({"--json"}, "viewer");
    TVtLocalChannel(SocketPath()).SendMessage(Entry("after a crash"), TVtPayloadFormat::Packet);
    EXPECT_TRUE(FRunner.WaitForOutput("viewer", [](const std::string& out) {
        return out.find("after a crash") != std::string::npos;
    }));
}

// Out of descriptors, the viewer cannot accept the connections that wait in
// its queue: it rests between attempts instead of spinning on a core, says so
// once, and shows messages again once descriptors are free.
TEST_F(LiveViewerProgram, OutOfDescriptorsItRestsSaysSoOnceAndRecovers) {
    if (test::VtBuiltWithSanitizers) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
    // The viewer itself uses about 10 descriptors.
    const int32_t pid = StartViewer({"--json"}, "viewer", {"prlimit", "--nofile=20:20"});
    const std::string paused = "cannot accept connections (Too many open files); trying again every 100 ms";
    {
        asio::io_context io;
        const auto connections = test::OpenConnections(io, stream_protocol::endpoint(SocketPath()), 30);
        EXPECT_TRUE(WaitUntil([&] { return FRunner.Err("viewer").find(paused) != std::string::npos; }))
            << FRunner.Err("viewer");
        // Spinning takes most of a core, resting next to nothing.
        const double share = test::CoreShare(pid, 2s);
        EXPECT_LT(share, 0.25);
        const std::string err = FRunner.Err("viewer");
        size_t count = 0;
        for (size_t at = err.find(paused); at != std::string::npos; at = err.find(paused, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << err;
    }
    EXPECT_NO_THROW(TVtLocalChannel(SocketPath()).SendMessage(Entry("shown again"), TVtPayloadFormat::Packet));
    EXPECT_TRUE(FRunner.WaitForOutput("viewer", [](const std::string& out) {
        return out.find("shown again") != std::string::npos;
    }));
    EXPECT_NE(FRunner.Err("viewer").find("accepts connections again"), std::string::npos) << FRunner.Err("viewer");
}

// The dispatcher starts the installed viewer (here a script that records
// its process ID and runs the real program with --json) for the first
// message, then keeps using it.
class LiveViewerOnDemand : public ::testing::Test {
protected:
    LiveViewerOnDemand() {
        const fs::path script = FFolders.Install() / "bin" / "vtliveviewer";
        TTempFolders::WriteFile(script, "#!/bin/sh\necho $$ >> '" + PidFile().string() + "'\nexec '" + kViewer +
                                            "' --json >> '" + OutFile().string() + "' 2>> '" +
                                            (FFolders.Root() / "viewer.err").string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        FFolders.SetEnv("VANTREL_INSTALL_PATH", FFolders.Install().string() + "/");
    }
    ~LiveViewerOnDemand() override {
        FDispatcher.Stop();
        for (const int32_t pid : Pids()) {
            os::SignalProcess(pid, "TERM");
            os::WaitProcess(pid, 5s);
        }
    }

    fs::path PidFile() const { return FFolders.Root() / "viewer.pids"; }
    fs::path OutFile() const { return FFolders.Root() / "viewer.jsonl"; }
    std::string Out() const { return fs::exists(OutFile()) ? TTempFolders::ReadFile(OutFile()) : std::string(); }
    std::vector<int32_t> Pids() const {
        std::vector<int32_t> pids;
        if (!fs::exists(PidFile())) return pids;
        const std::string text = TTempFolders::ReadFile(PidFile());
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            pids.push_back(static_cast<int32_t>(std::stol(text.substr(start, end - start))));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return pids;
    }

    TTempFolders FFolders;
    TDispatcherProcess FDispatcher{FFolders};
};

TEST_F(LiveViewerOnDemand, TheDispatcherStartsTheViewerOnceAndDeliversEveryMessage) {
    ASSERT_TRUE(FDispatcher.Start());
    EXPECT_FALSE(fs::exists(FFolders.Runtime() / "VtLiveViewer.sock"));
    {
        TVtMessageBuilder builder;
        builder.SetDispatchID("App");
        TVtLocalChannel channel(FDispatcher.SocketPath());
        channel.SendMessage(builder.Registration("Viewer"), TVtPayloadFormat::Packet);
        for (int i = 1; i <= 3; ++i)
            channel.SendMessage(builder.LogEntry(1, "message " + std::to_string(i)), TVtPayloadFormat::Packet);
    }
    ASSERT_TRUE(WaitUntil([&] { return Out().find("message 3") != std::string::npos; }, 15s)) << Out();
    const std::string out = Out();
    EXPECT_LT(out.find("message 1"), out.find("message 2"));
    EXPECT_LT(out.find("message 2"), out.find("message 3"));
    EXPECT_NE(out.find("\"DispatchID\":\"App\""), std::string::npos);
    EXPECT_EQ(Pids().size(), 1u);
    EXPECT_TRUE(fs::exists(FFolders.Runtime() / "VtLiveViewer.sock"));
    // The viewer is nothing the dispatcher reports on.
    EXPECT_EQ(FDispatcher.CountLog("\tError\t"), 0u);
}

TEST_F(LiveViewerOnDemand, AViewerThatWasClosedIsStartedAgainForTheNextMessage) {
    ASSERT_TRUE(FDispatcher.Start());
    TVtMessageBuilder builder;
    builder.SetDispatchID("App");
    TVtLocalChannel channel(FDispatcher.SocketPath());
    channel.SendMessage(builder.Registration("Viewer"), TVtPayloadFormat::Packet);
    channel.SendMessage(builder.LogEntry(1, "before"), TVtPayloadFormat::Packet);
    ASSERT_TRUE(WaitUntil([&] { return Out().find("before") != std::string::npos; }, 15s)) << Out();
    ASSERT_EQ(Pids().size(), 1u);
    os::SignalProcess(Pids()[0], "TERM");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(FFolders.Runtime() / "VtLiveViewer.sock"); }));

    channel.SendMessage(builder.LogEntry(1, "after"), TVtPayloadFormat::Packet);
    ASSERT_TRUE(WaitUntil([&] { return Out().find("after") != std::string::npos; }, 15s)) << Out();
    EXPECT_EQ(Pids().size(), 2u);
}

// A process that has ended but was not collected still has its entry, in
// state "Z"; a collected one has none.
bool IsZombieOrRunning(int32_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST_F(LiveViewerOnDemand, AViewerThatEndsAfterItsDestinationIsGoneIsCollected) {
    ASSERT_TRUE(FDispatcher.Start());
    TVtMessageBuilder builder;
    builder.SetDispatchID("App");
    TVtLocalChannel channel(FDispatcher.SocketPath());
    channel.SendMessage(builder.Registration("Viewer"), TVtPayloadFormat::Packet);
    channel.SendMessage(builder.LogEntry(1, "shown"), TVtPayloadFormat::Packet);
    ASSERT_TRUE(WaitUntil([&] { return Out().find("shown") != std::string::npos; }, 15s)) << Out();
    ASSERT_EQ(Pids().size(), 1u);
    const int32_t viewer = Pids()[0];

    // The destination goes; the viewer it started goes on running.
    channel.SendMessage(builder.Unregistration(), TVtPayloadFormat::Packet);
    ASSERT_TRUE(FDispatcher.WaitForLog("\tUnreg\t"));
    EXPECT_TRUE(IsZombieOrRunning(viewer));

    // When the viewer ends later, the dispatcher collects it.
    os::SignalProcess(viewer, "TERM");
    EXPECT_TRUE(WaitUntil([&] { return !IsZombieOrRunning(viewer); }, 10s)) << "viewer " << viewer << " left behind";
}


// The viewer outlives the dispatcher that started it, so it must hold none of
// the dispatcher's descriptors: a listening socket it inherited would keep
// the ports and the local socket taken, and a restarted dispatcher could not
// listen (or would take the viewer for another dispatcher).
TEST_F(LiveViewerOnDemand, TheStartedViewerHoldsNoneOfTheDispatchersDescriptorsAndARestartListensAgain) {
    ASSERT_TRUE(FDispatcher.Start());
    const std::string vtl = (FFolders.Root() / "app.vtl").string();
    TVtMessageBuilder builder;
    builder.SetDispatchID("App");
    // A local and a TCP connection stay open, and a log file is open, while
    // the dispatcher starts the viewer.
    TVtLocalChannel local(FDispatcher.SocketPath());
    local.SendMessage(builder.Registration("File[Path=" + vtl + ";KeepOpen=True],Viewer"), TVtPayloadFormat::Packet);
    TVtTcpChannel tcp("127.0.0.1", FDispatcher.TcpPort());
    tcp.SendMessage(builder.LogEntry(1, "first"), TVtPayloadFormat::Packet);
    ASSERT_TRUE(WaitUntil([&] { return Out().find("first") != std::string::npos; }, 15s)) << Out();
    ASSERT_EQ(Pids().size(), 1u);
    const int32_t viewer = Pids()[0];

    std::set<std::string> dispatcherOwn;
    for (const auto& d : test::OpenDescriptors(FDispatcher.Pid())) {
        if (d.Fd <= 2) continue;
        EXPECT_TRUE(d.CloseOnExec) << "descriptor " << d.Fd << " (" << d.Target << ") is inherited by every program";
        // Every epoll or eventfd descriptor has the same name; the rest are unique.
        if (d.Target.rfind("anon_inode:", 0) != 0) dispatcherOwn.insert(d.Target);
    }
    EXPECT_TRUE(dispatcherOwn.contains(FDispatcher.LogFile().string()));
    EXPECT_TRUE(dispatcherOwn.contains(vtl));
    for (const auto& d : test::OpenDescriptors(viewer)) {
        if (d.Fd <= 2) continue;
        EXPECT_FALSE(dispatcherOwn.contains(d.Target)) << "the viewer holds the dispatcher's " << d.Target;
    }

    // The dispatcher stops; a new one listens on the same ports and the same
    // local socket while the viewer runs on, and serves a TCP sender.
    tcp.Flush();
    EXPECT_EQ(FDispatcher.Stop(), 0);
    ASSERT_TRUE(IsZombieOrRunning(viewer));
    ASSERT_TRUE(FDispatcher.Start()) << TTempFolders::ReadFile(FFolders.Root() / "stderr.txt");
    EXPECT_EQ(FDispatcher.CountLog("could not allocate a socket"), 0u);
    TVtTcpChannel again("127.0.0.1", FDispatcher.TcpPort(), 5s);
    EXPECT_NO_THROW(again.SendMessage(builder.LogEntry(1, "after the restart"), TVtPayloadFormat::Packet));
    EXPECT_TRUE(WaitUntil([&] { return Out().find("after the restart") != std::string::npos; }, 15s)) << Out();
    EXPECT_EQ(Pids().size(), 1u);
}


// Remote senders bind many dispatch IDs to the viewer, some more than once.
// All those destinations share one connection to the viewer, so the
// dispatcher's descriptors do not grow with them.
TEST_F(LiveViewerOnDemand, ManyViewerBindingsShareOneConnectionToTheViewer) {
    ASSERT_TRUE(FDispatcher.Start());
    TVtTcpChannel tcp("127.0.0.1", FDispatcher.TcpPort());
    // Sockets only: the saves of the bindings open a file now and then.
    const auto sockets = [](int32_t pid) {
        size_t n = 0;
        for (const auto& d : test::OpenDescriptors(pid)) n += d.Target.rfind("socket:", 0) == 0;
        return n;
    };
    size_t withOne = 0;
    for (int i = 1; i <= 10; ++i) {
        const std::string id = "App" + std::to_string(i);
        TVtMessageBuilder builder;
        builder.SetDispatchID(id);
        tcp.SendMessage(builder.Registration("Viewer,Viewer"), TVtPayloadFormat::Packet);
        tcp.SendMessage(builder.LogEntry(1, "from " + id), TVtPayloadFormat::Packet);
        ASSERT_TRUE(WaitUntil([&] { return Out().find("\"from " + id + "\"") != std::string::npos; }, 15s)) << Out();
        if (i == 1) withOne = sockets(FDispatcher.Pid());
    }
    EXPECT_EQ(sockets(FDispatcher.Pid()), withOne);
    ASSERT_EQ(Pids().size(), 1u);
    // The viewer's own listening socket and the dispatcher's one connection.
    EXPECT_EQ(sockets(Pids()[0]), 2u);
}

// A Viewer binding whose program cannot be started says why in the
// dispatcher log once, however many messages it drops.
TEST(LiveViewerCannotStart, OneWarningNamesTheProgramAndTheReason) {
    struct TCase {
        const char* Name;
        bool InstallFile;  // a viewer file without execute permission
        const char* Reason;
    };
    const TCase cases[] = {
        {"missing", false, "No such file or directory"},
        {"not executable", true, "Permission denied"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolders folders;
        const fs::path program = folders.Install() / "bin" / "vtliveviewer";
        fs::create_directories(program.parent_path());
        if (c.InstallFile) {
            TTempFolders::WriteFile(program, "#!/bin/sh\nexit 0\n");
            fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
        }
        folders.SetEnv("VANTREL_INSTALL_PATH", folders.Install().string() + "/");
        fs::create_directories(folders.Root() / "empty-path");
        folders.SetEnv("PATH", (folders.Root() / "empty-path").string());
        TDispatcherProcess dispatcher(folders);
        ASSERT_TRUE(dispatcher.Start());
        const fs::path marker = folders.Root() / "done.vtl";
        {
            TVtLocalChannel channel(dispatcher.SocketPath());
            TVtMessageBuilder viewer;
            viewer.SetDispatchID("App");
            channel.SendMessage(viewer.Registration("Viewer"), TVtPayloadFormat::Packet);
            for (int i = 1; i <= 5; ++i)
                channel.SendMessage(viewer.LogEntry(1, "dropped " + std::to_string(i)), TVtPayloadFormat::Packet);
            // One message of another binding after them: once it is in its
            // file, the dispatch thread has handled every Viewer message.
            TVtMessageBuilder done;
            done.SetDispatchID("Done");
            channel.SendMessage(done.Registration("File[Path=" + marker.string() + "]"), TVtPayloadFormat::Packet);
            channel.SendMessage(done.LogEntry(1, "after them"), TVtPayloadFormat::Packet);
        }
        ASSERT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(marker).size() == 1; }, 20s));
        dispatcher.Stop();
        std::vector<std::string> warnings;
        for (const std::string& line : dispatcher.LogLines())
            if (line.find("\tWarning\t") != std::string::npos) warnings.push_back(line);
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(dispatcher.LogLines());
        EXPECT_NE(warnings[0].find(program.string()), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(c.Reason), std::string::npos) << warnings[0];
    }
}

}  // namespace
}  // namespace vt
