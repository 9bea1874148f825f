/*
 * Exercises TVtStreamLink over a local socket against a test stream server that answers each frame
 * in a chosen mode: one, zero or silent. Each case makes a fresh temporary folder, starts the
 * server on a socket path inside it and connects a link with the given options. Frames go out with
 * Exchange or Post, and the tests check the acknowledged count, the connection state and the exact
 * error text. They cover how Connected() notices a closed or out-of-step peer, how CheckReplyValue
 * decides whether a reply of 0 is an error, and how a missing reply closes the link.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/VtErrors.h"
#include "core/VtFormatCodes.h"
#include "net/VtStreamLink.h"
#include "support/ClientTestServers.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TReplyMode;
using test::TTestStreamServer;

// Creates the runtime folder first, because the socket file goes inside it; the server and the
// link are both given this same path.
std::string SocketPath(const test::TTempFolders& t) {
    std::filesystem::create_directories(t.Runtime());
    return (t.Runtime() / "link.sock").string();
}

std::unique_ptr<TVtStreamLink> Connect(const std::string& path, const TVtStreamOptions& options) {
    // The link's name, "local socket <path>", reappears in the error texts that the tests compare
    // against.
    auto link = std::make_unique<TVtStreamLink>(TVtStreamLink::TFraming::Local, "local socket " + path, options);
    link->ConnectLocal(path);
    return link;
}

// Connected() does not wait, and what the server does reaches the link a
// little later: asks until it turns false or two seconds have passed.
bool TurnsUnconnected(TVtStreamLink& link) {
    const auto end = Clock::now() + 2s;
    while (link.Connected()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(StreamLink, ConnectedSeesAClosedOrOutOfStepConnectionWithoutWaiting) {
    // Each case spoils a link that has had two frames answered: the server stops, unasked bytes
    // arrive (one character or a four-byte reply word), or the link closes itself.
    struct TCase {
        const char* Name;
        std::function<void(TTestStreamServer&, TVtStreamLink&)> Spoil;
    };
    const TCase cases[] = {
        {"the server ends", [](TTestStreamServer& s, TVtStreamLink&) { s.Stop(); }},
        {"the server speaks unasked", [](TTestStreamServer& s, TVtStreamLink&) { s.SendUnasked("x"); }},
        {"an unasked reply word", [](TTestStreamServer& s, TVtStreamLink&) { s.SendUnasked(std::string(4, '\x01')); }},
        {"the link is closed", [](TTestStreamServer&, TVtStreamLink& l) { l.Close(); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempFolders t;
        TTestStreamServer server(SocketPath(t), TReplyMode::One);
        auto link = Connect(SocketPath(t), {});
        EXPECT_TRUE(link->Connected());
        link->Exchange(vmfUTF8Packet, "one");
        // Asking twice neither consumes nor spoils anything.
        EXPECT_TRUE(link->Connected());
        EXPECT_TRUE(link->Connected());
        link->Exchange(vmfUTF8Packet, "two");
        // Two Exchange calls against a server in One mode leave the acknowledged count at 2.
        EXPECT_EQ(link->Acknowledged(), 2u);
        // Waiting until the server has seen both frames makes the spoiling step come after both
        // sides have finished the exchange.
        ASSERT_EQ(server.WaitFrames(2).size(), 2u);

        c.Spoil(server, *link);
        const auto start = Clock::now();
        // TurnsUnconnected gives up after two seconds, so the elapsed-time check confirms that the
        // change was seen within that bound.
        EXPECT_TRUE(TurnsUnconnected(*link));
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

TEST(StreamLink, AnyReplyIsTakenWhenTheValueIsNotChecked) {
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check);
        test::TTempFolders t;
        // The server answers every frame with 0; the same setup runs once with reply checking and
        // once without.
        TTestStreamServer server(SocketPath(t), TReplyMode::Zero);
        TVtStreamOptions options;
        options.CheckReplyValue = check;
        auto link = Connect(SocketPath(t), options);
        if (check) {
            try {
                link->Exchange(vmfUTF8Packet, "a");
                ADD_FAILURE() << "a reply of 0 was taken";
            } catch (const EVtClientError& e) {
                EXPECT_EQ(std::string(e.what()), "The dispatcher at local socket " + SocketPath(t) +
                                                     " answered packet 1 with 0 instead of 1 (it could not decode "
                                                     "the packet)");
            }
            // A rejected reply value also ends the connection.
            EXPECT_FALSE(link->Connected());
        } else {
            // With checking off, a mix of Exchange and Post followed by Flush leaves all three
            // frames acknowledged and the link still up.
            link->Exchange(vmfUTF8Packet, "a");
            link->Post(vmfUTF8Packet, "b");
            link->Post(vmfUTF8Packet, "c");
            link->Flush();
            EXPECT_EQ(link->Acknowledged(), 3u);
            EXPECT_TRUE(link->Connected());
        }
    }
}

// A reply that does not come in time costs the connection, so that it can
// never be taken for the reply to a later frame; the bound in force is the
// one set last, whether it is fixed or counts from the last sign of life.
TEST(StreamLink, AMissingReplyFailsWithinTheBoundSetLastAndClosesTheConnection) {
    for (const bool fixed : {true, false}) {
        SCOPED_TRACE(fixed);
        test::TTempFolders t;
        TTestStreamServer server(SocketPath(t), TReplyMode::Silent);
        TVtStreamOptions options;
        options.Connect = 2s;
        options.Reply = 10s;
        options.FixedDeadlines = fixed;
        // Checking is off, so only the missing reply, not its value, can fail the exchange.
        options.CheckReplyValue = false;
        auto link = Connect(SocketPath(t), options);
        // The link connects with a 10 s reply bound that SetOptions then lowers to 300 ms, so a
        // failure after about 300 ms shows that the later setting is the one in force.
        options.Reply = 300ms;
        link->SetOptions(options);

        const auto start = Clock::now();
        try {
            link->Exchange(vmfUTF8Packet, "unanswered");
            ADD_FAILURE() << "no error without a reply";
        } catch (const EVtClientError& e) {
            EXPECT_EQ(std::string(e.what()), "No reply from the dispatcher at local socket " + SocketPath(t) +
                                                 " within 300 ms (0 of 1 packets answered)");
        }
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 3s);
        EXPECT_FALSE(link->Connected());
        // The later exchange throws without sending anything, as the server's frame count below
        // confirms.
        EXPECT_THROW(link->Exchange(vmfUTF8Packet, "later"), EVtClientError);
        ASSERT_EQ(server.WaitFrames(1).size(), 1u);
        EXPECT_EQ(server.Frames().size(), 1u);  // nothing more went out on the failed link
    }
}

}  // namespace
}  // namespace vt
