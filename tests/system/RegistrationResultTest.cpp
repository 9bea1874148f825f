// What a sender learns of its registrations from the real vtdispatcher: the
// registration-result question over the local socket and TCP, answered after
// the connection's earlier messages, and vtsend --register / --replace, whose
// exit status and standard error follow the answer.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codec/VtlRecord.h"
#include "core/VantrelMessage.h"
#include "support/DispatcherProcess.h"
#include "support/StreamTestClient.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"
#include "support/VtlRecords.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::WaitUntil;

enum class TChannel { Local, Tcp };

constexpr uint32_t kPacket = 0x7F000004;
constexpr uint32_t kQuestion = 0x7F000065;

TVantrelMessage Entry(int32_t type, const std::string& id, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetAppName("ResultTest");
    m.SetComputerName("HOST1");
    m.SetProcessID(4242);
    m.SetTimeStamp({3600000, 739000});
    return m;
}

class RegistrationResult : public ::testing::TestWithParam<TChannel> {
protected:
    void SetUp() override { ASSERT_TRUE(Dispatcher.Start()) << Log(); }

    bool Tcp() const { return GetParam() == TChannel::Tcp; }

    // One 32-bit word in the channel's byte order.
    std::string Word(uint32_t v) const {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (Tcp() ? 3 - i : i)));
        return s;
    }
    // A packet or question frame: code, length, payload.
    std::string Frame(uint32_t code, const std::string& payload) const {
        return Word(code) + Word(static_cast<uint32_t>(payload.size())) + payload;
    }
    std::string Packet(int32_t type, const std::string& id, const std::string& text) const {
        return Frame(kPacket, Entry(type, id, text).AsTransportPacket());
    }
    std::string Question(const std::string& id) const { return Frame(kQuestion, id); }
    // The answer as it must arrive.
    std::string Answer(uint32_t state, const std::string& text) const {
        return Word(kQuestion) + Word(state) + Word(static_cast<uint32_t>(text.size())) + text;
    }

    // A raw connection on the channel under test.
    struct TRaw {
        std::unique_ptr<test::TTcpClient> TcpClient;
        std::unique_ptr<test::TLocalStreamClient> LocalClient;
        void Write(const std::string& bytes) {
            if (TcpClient)
                TcpClient->Write(bytes);
            else
                LocalClient->Write(bytes);
        }
        std::string Read(size_t n) { return TcpClient ? TcpClient->Read(n) : LocalClient->Read(n); }
    };
    TRaw Connect() {
        TRaw r;
        if (Tcp())
            r.TcpClient = std::make_unique<test::TTcpClient>(Dispatcher.TcpPort());
        else
            r.LocalClient = std::make_unique<test::TLocalStreamClient>(Dispatcher.SocketPath());
        return r;
    }

    test::TToolResult Vtsend(std::vector<std::string> args) {
        if (Tcp()) args.insert(args.begin(), {"--tcp", "127.0.0.1:" + std::to_string(Dispatcher.TcpPort())});
        args.insert(args.begin(), VT_VTSEND_PATH);
        return Tools.Run(args);
    }

    std::string LogPath(const std::string& name) const { return (Folders.Root() / name).string(); }
    std::string FileDest(const std::string& name) const { return "File[Path=" + LogPath(name) + "]"; }
    std::vector<std::string> Texts(const std::string& name) const {
        std::vector<std::string> texts;
        for (const test::TVtlRecord& r : test::ReadVtlRecords(LogPath(name))) texts.push_back(DecodeVtlRecord(r).MsgText());
        return texts;
    }
    std::vector<std::string> WaitForTexts(const std::string& name, size_t n) const {
        std::vector<std::string> texts;
        WaitUntil([&] {
            texts = Texts(name);
            return texts.size() >= n;
        });
        return texts;
    }
    std::string Log() const { return Dispatcher.LogText(); }

    TTempFolders Folders;
    TDispatcherProcess Dispatcher{Folders};
    test::TToolRunner Tools{Folders};
};

INSTANTIATE_TEST_SUITE_P(, RegistrationResult, ::testing::Values(TChannel::Local, TChannel::Tcp),
                         [](const ::testing::TestParamInfo<TChannel>& p) {
                             return p.param == TChannel::Tcp ? "Tcp" : "Local";
                         });

// One sequence against one dispatcher: each step depends on the bindings the
// steps before it made.
TEST_P(RegistrationResult, VtsendRegisterExitsByWhatBecameOfTheRegistration) {
    struct Step {
        const char* Name;
        std::vector<std::string> Args;
        int Status;
        std::vector<std::string> ErrParts;  // all in standard error; none: it is empty
    };
    const std::string refusedOption = "Invalid Destination: Unknown option \"Colour=red\" in destination \"File\"";
    const Step steps[] = {
        {"bound", {"--id", "App", "--register", FileDest("a.vtl"), "first"}, 0, {}},
        {"bound again to the same destination", {"--id", "App", "--register", FileDest("a.vtl"), "second"}, 0, {}},
        {"kept: bound to another destination",
         {"--id", "app", "--register", "Viewer", "lost"},
         1,
         {"dispatch ID \"app\" was not registered: it stays bound to " + FileDest("a.vtl"), "--replace"}},
        {"refused, with every error of the dispatcher",
         {"--id", "Bad", "--register", "Bogus,File[Path=" + LogPath("c.vtl") + ";Colour=red]", "never"},
         1,
         {"dispatch ID \"Bad\" was not registered:", "Invalid Destination: Unknown destination \"Bogus\"\n" + refusedOption}},
        {"replaced", {"--id", "App", "--replace", FileDest("b.vtl"), "moved"}, 0, {}},
    };
    for (const Step& s : steps) {
        const test::TToolResult r = Vtsend(s.Args);
        EXPECT_EQ(r.Status, s.Status) << s.Name << ": " << r.Err;
        if (s.ErrParts.empty()) {
            EXPECT_EQ(r.Err, "") << s.Name;
        }
        for (const std::string& part : s.ErrParts) EXPECT_NE(r.Err.find(part), std::string::npos) << s.Name << ": " << r.Err;
    }
    // Nothing is sent once the binding is not the one asked for.
    EXPECT_EQ(WaitForTexts("b.vtl", 1), (std::vector<std::string>{"moved"})) << Log();
    EXPECT_EQ(Texts("a.vtl"), (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(fs::exists(LogPath("c.vtl")));
    // The log says which binding stayed, and the replacement's two steps.
    EXPECT_TRUE(Dispatcher.WaitForLog("Reg\tDispatch ID app kept by ")) << Log();
    EXPECT_EQ(Dispatcher.CountLog("Dispatch ID app kept by "), 1u) << Log();
    EXPECT_TRUE(Dispatcher.WaitForLog("Unreg\tDispatch ID App unregistered by ")) << Log();
    EXPECT_TRUE(Dispatcher.WaitForLog(": " + FileDest("b.vtl"))) << Log();
}

TEST_P(RegistrationResult, TheAnswerComesAfterTheConnectionsEarlierMessages) {
    TRaw c = Connect();
    // Everything in one write: the question right behind the registration.
    c.Write(Packet(vmtRegister, "Q", FileDest("q.vtl")) + Packet(0, "Q", "hello") + Question("Q") +
            Question("Never") + Packet(vmtRegister, "R", "Bogus") + Question("R") +
            Packet(vmtRegister, "P", "HTTP[URL=http://127.0.0.1:9/x;ProxyPassword=secret42]") + Question("P"));
    EXPECT_EQ(c.Read(8), Word(1) + Word(1));
    const std::string bound = Answer(1, FileDest("q.vtl"));
    EXPECT_EQ(c.Read(bound.size()), bound);
    EXPECT_EQ(c.Read(12), Answer(0, ""));  // never registered from here
    EXPECT_EQ(c.Read(4), Word(1));
    const std::string refused = Answer(3, "Invalid Destination: Unknown destination \"Bogus\"");
    EXPECT_EQ(c.Read(refused.size()), refused);
    EXPECT_EQ(c.Read(4), Word(1));
    // The password stays masked in the answer.
    const std::string proxied = Answer(1, "HTTP[URL=http://127.0.0.1:9/x;ProxyPassword=***]");
    EXPECT_EQ(c.Read(proxied.size()), proxied);
    // The connection goes on as before.
    c.Write(Packet(0, "Q", "after"));
    EXPECT_EQ(c.Read(4), Word(1));
    EXPECT_EQ(WaitForTexts("q.vtl", 2), (std::vector<std::string>{"hello", "after"})) << Log();
}

TEST_P(RegistrationResult, OldSendersSeeTheSameRepliesAndOtherConnectionsLearnNothing) {
    TRaw first = Connect();
    first.Write(Packet(vmtRegister, "Shared", FileDest("s.vtl")));
    EXPECT_EQ(first.Read(4), Word(1));
    // A sender that never asks: one 4-byte reply per frame, nothing else.
    TRaw old = Connect();
    old.Write(Packet(vmtRegister, "Shared", "Viewer") + Packet(0, "Shared", "one") + Packet(0, "Shared", "two"));
    EXPECT_EQ(old.Read(12), Word(1) + Word(1) + Word(1));
    // Had anything else come, it would stand before the answer here. The
    // registration of this connection was the one kept out.
    old.Write(Question("Shared"));
    const std::string kept = Answer(2, FileDest("s.vtl"));
    EXPECT_EQ(old.Read(kept.size()), kept);
    // A third connection registered nothing.
    TRaw third = Connect();
    third.Write(Question("Shared"));
    EXPECT_EQ(third.Read(12), Answer(0, ""));
    EXPECT_EQ(WaitForTexts("s.vtl", 2), (std::vector<std::string>{"one", "two"})) << Log();
}

}  // namespace
}  // namespace vt
