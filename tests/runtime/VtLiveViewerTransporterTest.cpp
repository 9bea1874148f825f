/*
 * Tests the Viewer destination, which writes each message as a framed packet to a local stream
 * socket, waits for an answer, and starts the viewer program when nobody listens. TFakeViewer
 * plays the viewer on its own io_context thread. It keeps every connection with its received bytes
 * and packet count, and answers each complete packet with FAnswer as four little-endian bytes
 * unless it is silent. Packet() builds the bytes a test expects for a message. The fixture
 * shortens the transporter's process-wide timeouts and restores them afterwards. It points PATH at
 * an empty folder so that no real viewer can start, and tests that need a program install a shell
 * script under a temporary install folder.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/VtFraming.h"
#include "core/VtLogTexts.h"
#include "net/VtAsio.h"
#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/ProcessInfo.h"
#include "support/RecordingHost.h"
#include "support/TempFolders.h"
#include "transporters/VtLiveViewerTransporter.h"
#include "transporters/VtTransporterList.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using test::TRecordingHost;
using test::TTempFolders;

// A stand-in for the viewer program on its own thread: accepts connections
// on the viewer's socket, records every byte it receives and answers every
// complete packet, unless told to keep quiet.
class TFakeViewer {
public:
    // The stale socket file is removed first, since bind on an existing path fails. Accept()
    // queues work before the thread starts, so run() does not return at once.
    explicit TFakeViewer(const std::string& path, uint32_t answer = 1) : FAnswer(answer) {
        std::error_code ec;
        fs::remove(path, ec);
        FAcceptor.open(stream_protocol());
        FAcceptor.bind(stream_protocol::endpoint(path));
        FAcceptor.listen();
        FPath = path;
        Accept();
        FThread = std::thread([this] { FIo.run(); });
    }
    ~TFakeViewer() { Stop(); }

    // Ends the viewer: every connection and the socket file go.
    void Stop() {
        // Once the thread has been joined it is no longer joinable, so the destructor's call after
        // an explicit Stop() returns at once. The closing is posted onto the io thread, so the
        // sockets are only touched there. The closed sockets end their handler chains, run()
        // returns and the join completes.
        if (!FThread.joinable()) return;
        asio::post(FIo, [this] {
            asio::error_code ignored;
            FAcceptor.close(ignored);
            for (auto& c : FConnections) c->Socket.close(ignored);
        });
        FThread.join();
        std::error_code ec;
        fs::remove(FPath, ec);
    }

    // While silent, packets are recorded but not answered.
    void SetSilent(bool silent) {
        std::lock_guard lock(FLock);
        FSilent = silent;
    }

    size_t Connections() const {
        std::lock_guard lock(FLock);
        return FConnections.size();
    }
    // The bytes received on one connection.
    std::string Received(size_t connection) const {
        std::lock_guard lock(FLock);
        return connection < FConnections.size() ? FConnections[connection]->Bytes : std::string();
    }
    // Whether the destination side has closed the connection.
    bool Ended(size_t connection) const {
        std::lock_guard lock(FLock);
        return connection < FConnections.size() && FConnections[connection]->Ended;
    }
    // Totals the packets over all connections, old and new.
    size_t Packets() const {
        std::lock_guard lock(FLock);
        size_t n = 0;
        for (const auto& c : FConnections) n += c->Packets;
        return n;
    }

private:
    // Shared ownership keeps a connection alive while its handlers are pending, even after it is
    // closed.
    struct TConnection {
        explicit TConnection(stream_protocol::socket s) : Socket(std::move(s)) {}
        stream_protocol::socket Socket;
        // The reader keeps partial-packet state between reads, because a packet may arrive split
        // over several chunks.
        TVtLocalPacketReader Reader;
        std::array<uint8_t, 4096> Buffer{};
        std::string Bytes;
        // The reply bytes must outlive async_write, so they live in the connection and are cleared
        // before each chunk is parsed.
        std::vector<uint8_t> Replies;
        size_t Packets = 0;
        bool Ended = false;  // closed by the other side
    };

    void Accept() {
        // An error, such as the acceptor being closed by Stop(), ends the accept chain without
        // queuing another accept.
        FAcceptor.async_accept([this](const asio::error_code& ec, stream_protocol::socket s) {
            if (ec) return;
            auto c = std::make_shared<TConnection>(std::move(s));
            {
                std::lock_guard lock(FLock);
                FConnections.push_back(c);
            }
            Read(c);
            Accept();
        });
    }

    void Read(const std::shared_ptr<TConnection>& c) {
        c->Socket.async_read_some(asio::buffer(c->Buffer), [this, c](const asio::error_code& ec, size_t n) {
            // Any error, including end of stream when the destination closes, marks the connection
            // Ended and stops reading it.
            if (ec) {
                std::lock_guard lock(FLock);
                c->Ended = true;
                return;
            }
            const uint8_t* p = c->Buffer.data();
            const uint8_t* end = p + n;
            c->Replies.clear();
            bool silent = false;
            {
                std::lock_guard lock(FLock);
                c->Bytes.append(reinterpret_cast<const char*>(p), n);
                silent = FSilent;
                // Parses every complete packet in the chunk, with Parse advancing p, and stops at
                // a partial one. Each packet queues FAnswer low byte first, so an answer of 1
                // gives 01 00 00 00.
                while (p < end && c->Reader.Parse(p, end) == lprPacket) {
                    ++c->Packets;
                    for (int i = 0; i < 4; ++i) c->Replies.push_back(static_cast<uint8_t>(FAnswer >> (8 * i)));
                }
            }
            // While silent, or when no packet was completed, packets are still counted, but the
            // next read starts without writing anything.
            if (silent || c->Replies.empty()) {
                Read(c);
                return;
            }
            // The next read starts only after the write completes, so replies go out in packet
            // order; a write error ends the connection's chain.
            asio::async_write(c->Socket, asio::buffer(c->Replies), [this, c](const asio::error_code& e, size_t) {
                if (!e) Read(c);
            });
        });
    }

    const uint32_t FAnswer;
    std::string FPath;
    asio::io_context FIo;
    // Members are initialised in declaration order, so FIo exists before the acceptor is built on
    // it.
    stream_protocol::acceptor FAcceptor{FIo};
    std::thread FThread;
    // Mutable so that the const accessors can lock it.
    mutable std::mutex FLock;
    bool FSilent = false;
    std::vector<std::shared_ptr<TConnection>> FConnections;
};

// Little-endian order: 0x01020304 gives the bytes 04 03 02 01.
std::string LE32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

TVantrelMessage Msg(const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID("App");
    m.SetMsgText(text);
    // The CRLF and the non-ASCII UTF-8 bytes in Details check that these pass through unchanged.
    m.SetDetails("line 1\r\nline 2 \xE2\x82\xAC");
    m.SetCategory("Net");
    m.SetTimeStamp({43200000, 738900});
    return m;
}

// The second word is the byte length of the packet text.
std::string Packet(const TVantrelMessage& m) {
    const std::string text = m.AsTransportPacket();
    return LE32(0x7F000004) + LE32(static_cast<uint32_t>(text.size())) + text;
}

class LiveViewerTransporter : public ::testing::Test {
protected:
    // The timeouts are process-wide, so they are saved here and restored in the destructor. The
    // silent-viewer and never-listens tests measure against the second and third bounds (300 ms
    // and 1500 ms).
    LiveViewerTransporter() {
        FSaved = TVtLiveViewerTransporter::Timeouts();
        TVtLiveViewerTransporter::SetTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(300),
                                               std::chrono::milliseconds(1500)});
        // No viewer program anywhere unless a test installs one.
        FFolders.SetEnv("PATH", (FFolders.Root() / "empty-path").string());
        fs::create_directories(FFolders.Root() / "empty-path");
    }
    ~LiveViewerTransporter() override { TVtLiveViewerTransporter::SetTimeouts(FSaved); }

    // Both the fake viewer and the transporter get the socket path from here, so they agree on it.
    std::string SocketPath() const { return TVtLiveViewerTransporter::ViewerSocketPath(); }

    // Installs bin/vtliveviewer as a script with the given body; the script
    // first writes its process ID where PidOfScript() reads it.
    void InstallViewerScript(const std::string& body) {
        const fs::path bin = FFolders.Install() / "bin";
        const fs::path script = bin / "vtliveviewer";
        // $$ is the shell's process ID, and a body that execs another program keeps that ID, so
        // the test can kill whatever the script became.
        TTempFolders::WriteFile(script, "#!/bin/sh\necho $$ > '" + PidFile().string() + "'\n" + body + "\n");
        // owner_all makes the script executable; the "not executable" case then removes that
        // permission.
        fs::permissions(script, fs::perms::owner_all);
        FFolders.SetEnv("VANTREL_INSTALL_PATH", FFolders.Install().string() + "/");
    }
    fs::path PidFile() const { return FFolders.Root() / "viewer.pid"; }
    std::string ScriptPath() const { return (FFolders.Install() / "bin" / "vtliveviewer").string(); }
    // Returns 0 while the script has not written its ID.
    int32_t PidOfScript() const {
        std::error_code ec;
        if (!fs::exists(PidFile(), ec)) return 0;
        return static_cast<int32_t>(std::stol(TTempFolders::ReadFile(PidFile())));
    }

    TTempFolders FFolders;
    TRecordingHost FHost;
    TVtLiveViewerTimeouts FSaved;
};

// The text holds "|", "<EOM>" and non-ASCII bytes, which must arrive unescaped; no log entry is
// allowed.
TEST_F(LiveViewerTransporter, DeliversTheExactPacketBytes) {
    TFakeViewer viewer(SocketPath());
    TVtLiveViewerTransporter t;
    TVantrelMessage m = Msg("hello | <EOM> \xC3\xA9");
    t.SendMessage(m);
    EXPECT_EQ(viewer.Received(0), Packet(m));
    EXPECT_TRUE(FHost.Log().empty());
}

// An answer of 1 or of 0 both count as received. All three messages go over one connection.
TEST_F(LiveViewerTransporter, SendsWhetherTheViewerAnswersOneOrZeroOnOneConnection) {
    for (const uint32_t answer : {1u, 0u}) {
        SCOPED_TRACE(answer);
        TFakeViewer viewer(SocketPath(), answer);
        TVtLiveViewerTransporter t;
        std::string expected;
        for (int i = 0; i < 3; ++i) {
            TVantrelMessage m = Msg("message " + std::to_string(i));
            t.SendMessage(m);
            expected += Packet(m);
        }
        EXPECT_EQ(viewer.Connections(), 1u);
        EXPECT_EQ(viewer.Received(0), expected);
    }
}

// Every Viewer destination of the process shares one connection, so that
// many of them take no more descriptors than one; the last to go closes it.
TEST_F(LiveViewerTransporter, AllViewerDestinationsShareOneConnection) {
    TFakeViewer viewer(SocketPath());
    std::vector<std::unique_ptr<TVtLiveViewerTransporter>> destinations;
    size_t withOne = 0;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        destinations.push_back(std::make_unique<TVtLiveViewerTransporter>());
        TVantrelMessage m = Msg("from destination " + std::to_string(i));
        destinations.back()->SendMessage(m);
        expected += Packet(m);
        if (i == 0) withOne = test::OpenDescriptors(os::CurrentProcessId()).size();
    }
    EXPECT_EQ(viewer.Connections(), 1u);
    EXPECT_EQ(viewer.Received(0), expected);
    EXPECT_EQ(test::OpenDescriptors(os::CurrentProcessId()).size(), withOne);

    destinations.resize(1);
    EXPECT_TRUE(destinations[0]->IsViewerConnected());
    EXPECT_FALSE(viewer.Ended(0));
    destinations.clear();
    EXPECT_TRUE(test::WaitUntil([&] { return viewer.Ended(0); }));
    EXPECT_TRUE(FHost.Log().empty());
}

// After the first viewer ends, the next send connects to the new one without logging anything.
TEST_F(LiveViewerTransporter, AViewerThatEndedBetweenMessagesIsFoundAgain) {
    TVtLiveViewerTransporter t;
    auto first = std::make_unique<TFakeViewer>(SocketPath());
    TVantrelMessage m1 = Msg("one");
    t.SendMessage(m1);
    EXPECT_EQ(first->Packets(), 1u);
    first.reset();

    TFakeViewer second(SocketPath());
    TVantrelMessage m2 = Msg("two");
    t.SendMessage(m2);
    EXPECT_EQ(second.Connections(), 1u);
    EXPECT_EQ(second.Received(0), Packet(m2));
    EXPECT_TRUE(FHost.Log().empty());
}

// With an empty PATH there is no program to start, so the message is dropped within a second. The
// stale file fails to connect the same way.
TEST_F(LiveViewerTransporter, WithoutViewerOrProgramTheMessageIsDroppedAndTheNextTriesAgain) {
    TVtLiveViewerTransporter t;
    TVantrelMessage m1 = Msg("lost");
    const auto start = Clock::now();
    t.SendMessage(m1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_FALSE(t.IsViewerConnected());

    // A stale socket file that nobody listens on is no viewer either.
    TTempFolders::WriteFile(SocketPath(), "");
    TVantrelMessage m2 = Msg("lost too");
    t.SendMessage(m2);
    fs::remove(SocketPath());

    TFakeViewer viewer(SocketPath());
    TVantrelMessage m3 = Msg("seen");
    t.SendMessage(m3);
    EXPECT_EQ(viewer.Received(0), Packet(m3));
    // The missing program was said once, for both lost messages.
    ASSERT_EQ(FHost.Log().size(), 1u);
    EXPECT_EQ(FHost.Log()[0].Text, VtFormat(texts::ViewerStartFailed, "vtliveviewer", texts::ViewerNotOnPath));
}

// The send waits out the answer bound: at least 250 ms, but well under two seconds.
TEST_F(LiveViewerTransporter, AViewerThatNeverAnswersCostsOnlyThatMessage) {
    TFakeViewer viewer(SocketPath());
    viewer.SetSilent(true);
    TVtLiveViewerTransporter t;
    TVantrelMessage m1 = Msg("unanswered");
    const auto start = Clock::now();
    t.SendMessage(m1);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    // The connection is given up, so a late answer cannot be taken for the
    // answer to the next message.
    EXPECT_FALSE(t.IsViewerConnected());

    viewer.SetSilent(false);
    TVantrelMessage m2 = Msg("answered");
    t.SendMessage(m2);
    // The next message needs a new, second connection.
    ASSERT_EQ(viewer.Connections(), 2u);
    EXPECT_EQ(viewer.Received(1), Packet(m2));
    EXPECT_TRUE(t.IsViewerConnected());
    EXPECT_TRUE(FHost.Log().empty());
}

// The script exits with code 3, and StartLiveViewer returns false well before the 1500 ms listen
// bound; the exit code and socket path appear in the failure text.
TEST_F(LiveViewerTransporter, AProgramThatEndsAtOnceIsNotWaitedFor) {
    InstallViewerScript("exit 3");
    TVtLiveViewerTransporter t;
    const auto start = Clock::now();
    EXPECT_FALSE(t.StartLiveViewer());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_GT(PidOfScript(), 0);  // it did run
    EXPECT_EQ(t.LastStartFailure(), VtFormat(texts::ViewerStartFailed, ScriptPath(),
                                             VtFormat(texts::ViewerEndedEarly, 3, SocketPath())));
}

// The script never listens, so the send lasts about the 1500 ms bound. The sleeper is killed
// before the checks, so a failed check does not leave it running.
TEST_F(LiveViewerTransporter, AProgramThatNeverListensIsWaitedForWithinTheBound) {
    InstallViewerScript("PATH=/usr/bin:/bin; exec sleep 30");
    TVtLiveViewerTransporter t;
    TVantrelMessage m = Msg("dropped");
    const auto start = Clock::now();
    t.SendMessage(m);
    const auto took = Clock::now() - start;
    const int32_t pid = PidOfScript();
    if (pid > 0) {
        os::SignalProcess(pid, "KILL");
        os::WaitProcess(pid, std::chrono::seconds(5));
    }
    EXPECT_GT(pid, 0);
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    ASSERT_EQ(FHost.Log().size(), 1u);
    EXPECT_EQ(FHost.Log()[0].Type, lmWarning);
    EXPECT_EQ(FHost.Log()[0].Text, VtFormat(texts::ViewerStartFailed, ScriptPath(),
                                            VtFormat(texts::ViewerNotListening, SocketPath(), 1500)));
}

// The install path is set, but no script exists there.
TEST_F(LiveViewerTransporter, AMissingInstalledProgramIsNotStarted) {
    FFolders.SetEnv("VANTREL_INSTALL_PATH", FFolders.Install().string() + "/");
    TVtLiveViewerTransporter t;
    EXPECT_FALSE(t.StartLiveViewer());
    EXPECT_EQ(t.LastStartFailure(), VtFormat(texts::ViewerStartFailed, ScriptPath(), "No such file or directory"));
}

// Why the program could not be started reaches the dispatcher log once per
// spell of failures, not once per message: every message tries again.
TEST_F(LiveViewerTransporter, AProgramThatCannotBeStartedIsReportedOncePerSpell) {
    struct TCase {
        const char* Name;
        std::function<void()> Prepare;
        std::function<std::string()> Expected;
    };
    // Expected is called after Prepare, so each text is built for the state that case sets up.
    const TCase cases[] = {
        {"not on PATH", [] {}, [] { return VtFormat(texts::ViewerStartFailed, "vtliveviewer", texts::ViewerNotOnPath); }},
        {"not executable",
         [this] {
             InstallViewerScript("exit 0");
             // Removes the execute permission, so starting fails with "Permission denied".
             fs::permissions(ScriptPath(), fs::perms::owner_read | fs::perms::owner_write);
         },
         [this] { return VtFormat(texts::ViewerStartFailed, ScriptPath(), "Permission denied"); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FHost.ClearLog();
        c.Prepare();
        TVtLiveViewerTransporter t;
        for (int i = 0; i < 3; ++i) {
            TVantrelMessage m = Msg("dropped");
            t.SendMessage(m);
        }
        ASSERT_EQ(FHost.Log().size(), 1u);
        EXPECT_EQ(FHost.Log()[0].Type, lmWarning);
        EXPECT_EQ(FHost.Log()[0].Text, c.Expected());

        // A delivery ends the spell; the next failure is reported again.
        {
            // The viewer is scoped, so it is gone again before the next sends, and they fail.
            TFakeViewer viewer(SocketPath());
            TVantrelMessage m = Msg("shown");
            t.SendMessage(m);
            EXPECT_EQ(viewer.Packets(), 1u);
        }
        for (int i = 0; i < 2; ++i) {
            TVantrelMessage m = Msg("dropped again");
            t.SendMessage(m);
        }
        ASSERT_EQ(FHost.Log().size(), 2u);
        EXPECT_EQ(FHost.Log()[1].Text, c.Expected());
        // Clears the install path so that the next case starts from an empty PATH alone.
        FFolders.SetEnv("VANTREL_INSTALL_PATH", std::nullopt);
    }
}

// Each binding has its own spell: a second binding failing the same way says
// so too.
TEST_F(LiveViewerTransporter, EveryBindingReportsItsOwnFailure) {
    TVtLiveViewerTransporter first;
    TVtLiveViewerTransporter second;
    // The two bindings alternate; each reports its first failure, giving two log lines in all.
    for (TVtLiveViewerTransporter* t : {&first, &second, &first, &second}) {
        TVantrelMessage m = Msg("dropped");
        t->SendMessage(m);
    }
    EXPECT_EQ(FHost.Log().size(), 2u);
}

TEST_F(LiveViewerTransporter, TheDestinationTakesNoOptions) {
    struct TCase {
        const char* Destination;
        bool Valid;
        std::vector<std::string> Errors;
    };
    // An empty option list "Viewer[]" is valid. A bad destination string logs its errors in the
    // order they appear.
    const TCase cases[] = {
        {"Viewer", true, {}},
        {"Viewer[Compressed=True]", false, {VtFormat(texts::UnknownOption, "Compressed=True", "Viewer")}},
        {"Viewer[anything]", false, {VtFormat(texts::UnknownOption, "anything", "Viewer")}},
        {"Viewer[]", true, {}},
        {"Viewer[x],Bogus", false,
         {VtFormat(texts::UnknownOption, "x", "Viewer"), VtFormat(texts::UnknownDestination, "Bogus")}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Destination);
        FHost.ClearLog();
        TVtTransporterList list;
        list.SetDestinationDetails(c.Destination);
        // The list is valid exactly when the case says it is, and a valid list holds one Viewer
        // transporter.
        EXPECT_EQ(!list.InvalidDestinationDetails(), c.Valid);
        std::vector<std::string> errors;
        for (const auto& e : FHost.Log()) errors.push_back(e.Text);
        EXPECT_EQ(errors, c.Errors);
        if (c.Valid) {
            ASSERT_EQ(list.Count(), 1);
            EXPECT_EQ(list.Transporter(0).DestinationName(), "Viewer");
        }
    }
}

}  // namespace
}  // namespace vt
