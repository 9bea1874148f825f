// TLS between real vtdispatcher programs on loopback: A takes messages over
// its plain TCP port and forwards them with a TLS TCP destination to B's TLS
// port, where B writes them to a file. Certificates come from the openssl
// command (support/TestCertificates.h); openssl s_client stands for a TLS
// client that is not ours.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/VtClientChannels.h"
#include "codec/VtFraming.h"
#include "core/VantrelMessage.h"
#include "core/VtFormatCodes.h"
#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/StreamTestClient.h"
#include "support/TempFolders.h"
#include "support/TestCertificates.h"
#include "support/ToolRunner.h"
#include "support/VtlRecords.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TCertAndKey;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::WaitUntil;

TVantrelMessage Entry(int32_t type, const std::string& id, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetAppName("TlsTest");
    m.SetComputerName("HOST1");
    m.SetProcessID(4242);
    return m;
}

// One frame of a dispatcher's TCP port carrying the message.
std::string Frame(const TVantrelMessage& m) {
    const std::string packet = m.AsTransportPacket();
    std::string out;
    AppendTcpFrameHeader(out, vmfUTF8Packet, static_cast<uint32_t>(packet.size()));
    return out + packet;
}

std::string Texts(const fs::path& file) {
    std::string out;
    for (const test::TVtlRecord& r : test::ReadVtlRecords(file)) {
        TVantrelMessage m;
        m.SetAsTransportPacket(r.Payload);
        out += m.MsgText() + "\n";
    }
    return out;
}

// The receiver's part of a settings file.
struct TTlsSection {
    TTlsSection(uint16_t port, TCertAndKey server, std::string clientCA = "", bool trust = false)
        : Port(port), Server(std::move(server)), ClientCA(std::move(clientCA)), TrustClientCertificates(trust) {}

    uint16_t Port;
    TCertAndKey Server;
    std::string ClientCA;
    bool TrustClientCertificates;

    std::string Text() const {
        std::string s = "[TLS]\r\nPort=" + std::to_string(Port) + "\r\nCertificate=" + Server.Certificate.string() +
                        "\r\nPrivateKey=" + Server.Key.string() + "\r\n";
        if (!ClientCA.empty()) s += "ClientCA=" + ClientCA + "\r\n";
        if (TrustClientCertificates) s += "TrustClientCertificates=1\r\n";
        return s;
    }
};

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CertFolders = new TTempFolders();
        Certs = new test::TTestCertificates(CertFolders->Root() / "certs");
    }
    static void TearDownTestSuite() {
        delete Certs;
        delete CertFolders;
        Certs = nullptr;
        CertFolders = nullptr;
    }

    // B with a TLS receiver as `tls` says (its port a free one when 0), then
    // A, both started.
    void StartBoth(TTlsSection tls, const std::string& moreB = "") {
        if (tls.Port == 0) tls.Port = test::FreeTcpPort();
        TlsPort = tls.Port;
        FoldersB.emplace();
        B.emplace(*FoldersB);
        TTempFolders::WriteFile(B->SettingsFile(), tls.Text() + moreB);
        ASSERT_TRUE(B->Start());
        ASSERT_TRUE(B->WaitForLog("TLS Receiver listening on ")) << B->LogText();
        FoldersA.emplace();
        A.emplace(*FoldersA);
        ASSERT_TRUE(A->Start());
    }
    void TearDown() override {
        A.reset();
        FoldersA.reset();
        B.reset();
        FoldersB.reset();
    }

    void SendToA(const std::vector<TVantrelMessage>& msgs) {
        TVtTcpChannel channel("127.0.0.1", A->TcpPort());
        for (const TVantrelMessage& m : msgs) channel.Send(vmfUTF8Packet, m.AsTransportPacket());
    }
    // Binds `id` at A to a TCP destination to B's TLS port with `options`,
    // which has B write to `file`.
    void ForwardFromA(const std::string& id, const std::string& options, const fs::path& file,
                      const std::string& host = "127.0.0.1") {
        const std::string dest = "TCP[Host=" + host + ";Port=" + std::to_string(TlsPort) + ";" + options +
                                 ";RemoteDestinationDetails=File[Path=" + file.string() + "]]";
        SendToA({Entry(91, id, dest)});
        ASSERT_TRUE(A->WaitForLog("Dispatch ID " + id + " registered")) << A->LogText();
    }
    std::string CaOption() const { return "TLS=True;CAFile=" + Certs->Ca.Certificate.string(); }

    static TTempFolders* CertFolders;
    static test::TTestCertificates* Certs;
    uint16_t TlsPort = 0;
    std::optional<TTempFolders> FoldersB;
    std::optional<TDispatcherProcess> B;
    std::optional<TTempFolders> FoldersA;
    std::optional<TDispatcherProcess> A;
};

TTempFolders* Tls::CertFolders = nullptr;
test::TTestCertificates* Tls::Certs = nullptr;

TEST_F(Tls, AForwardsToBOverTlsAndBWritesTheMessages) {
    const uint16_t monitoring = test::FreeTcpPort();
    StartBoth({0, Certs->Server}, "[Monitoring]\r\nAddress=127.0.0.1:" + std::to_string(monitoring) + "\r\n");
    const fs::path file = FoldersB->Root() / "tls.vtl";
    ForwardFromA("App", CaOption(), file);
    SendToA({Entry(1, "App", "first over TLS"), Entry(2, "App", "second \xC3\xA9")});
    ASSERT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(file).size() >= 2; })) << A->LogText() << B->LogText();
    EXPECT_EQ(Texts(file), "first over TLS\nsecond \xC3\xA9\n");
    // One connection carried the registration and both messages.
    EXPECT_EQ(A->CountLog("TLS handshake"), 0u) << A->LogText();
    EXPECT_EQ(A->CountLog("SendMessage Exception"), 0u) << A->LogText();
    EXPECT_EQ(B->CountLog("TLS handshake"), 0u) << B->LogText();
    // B counts what came over TLS under its own channel.
    httplib::Client client("127.0.0.1", monitoring);
    const httplib::Result metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("vantrel_received_messages_total{channel=\"tls\"} 3\n"), std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("vantrel_received_messages_total{channel=\"tcp\"} 0\n"), std::string::npos);
}

// Each handshake that must fail: B's Warning (and A's where the client sees
// the failure in its handshake), and nothing written.
TEST_F(Tls, HandshakesThatMustFailAreLoggedAndDeliverNothing) {
    struct TCase {
        const char* Name;
        TCertAndKey Server;
        bool ClientCaAtB;
        std::string Options;  // of A's destination; "" for the CA only
        std::string Host;
        const char* ReasonAtA;  // nullptr: A's handshake itself succeeds
        // Whether A reports a failed delivery. A plain TCP destination takes
        // the TLS alert B sends back for its reply: to A the remote simply
        // answered and closed.
        bool FailsAtA = true;
    };
    const TCase cases[] = {
        {"unknown CA", Certs->ServerOtherCa, false, "", "127.0.0.1", "certificate verify failed"},
        {"expired server certificate", Certs->ServerExpired, false, "", "127.0.0.1", "certificate has expired"},
        {"certificate for another name", Certs->ServerWrongName, false, "", "localhost", "hostname mismatch"},
        {"ServerName the certificate does not bear", Certs->Server, false, ";ServerName=elsewhere.test", "127.0.0.1",
         "hostname mismatch"},
        // TLS 1.3 ends the client's handshake before the server has looked
        // at the (missing) client certificate: A fails at the first reply.
        {"no client certificate where ClientCA is set", Certs->Server, true, "", "127.0.0.1", nullptr},
        {"client certificate of an unknown CA", Certs->Server, true,
         ";Certificate=" + Certs->ClientOtherCa.Certificate.string() +
             ";PrivateKey=" + Certs->ClientOtherCa.Key.string(),
         "127.0.0.1", nullptr},
        {"plain TCP to the TLS port", Certs->Server, false, "plain", "127.0.0.1", nullptr, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTlsSection tls{0, c.Server};
        if (c.ClientCaAtB) tls.ClientCA = Certs->Ca.Certificate.string();
        StartBoth(tls);
        const fs::path file = FoldersB->Root() / "never.vtl";
        ForwardFromA("App", c.Options == "plain" ? "Compressed=False" : CaOption() + c.Options, file, c.Host);
        SendToA({Entry(1, "App", "must not arrive")});

        EXPECT_TRUE(B->WaitForLog("\tWarning\tTLS handshake with 127.0.0.1 failed: ")) << B->LogText();
        if (c.ReasonAtA != nullptr) {
            const std::string line = "\tWarning\tTLS handshake with 127.0.0.1:" + std::to_string(TlsPort) + " failed: ";
            EXPECT_TRUE(A->WaitForLog(line)) << A->LogText();
            for (const std::string& l : A->LogLines()) {
                if (l.find(line) != std::string::npos) {
                    EXPECT_NE(l.find(c.ReasonAtA), std::string::npos) << l;
                }
            }
        }
        // The usual failure of a delivery.
        if (c.FailsAtA) {
            EXPECT_TRUE(A->WaitForLog("\tError\tTCP SendMessage Exception (")) << A->LogText();
        }
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(B->CountLog("registered by"), 0u) << B->LogText();
        // Only that connection was closed: B still takes its plain TCP port.
        const fs::path plain = FoldersB->Root() / "plain.vtl";
        {
            TVtTcpChannel channel("127.0.0.1", B->TcpPort());
            channel.Send(vmfUTF8Packet, Entry(91, "Plain", "File[Path=" + plain.string() + "]").AsTransportPacket());
            channel.Send(vmfUTF8Packet, Entry(1, "Plain", "still here").AsTransportPacket());
        }
        EXPECT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(plain).size() == 1; })) << B->LogText();
        TearDown();
    }
}

TEST_F(Tls, TheSpoolKeepsWhatAFailedHandshakeDidNotDeliverAndSendsItOnceBTrustsTheCa) {
    // B starts with a certificate A does not trust; a reload gives it one A
    // trusts, and the spooled messages follow.
    StartBoth({0, Certs->ServerOtherCa});
    const fs::path file = FoldersB->Root() / "spooled.vtl";
    ForwardFromA("App", CaOption() + ";Spool=True", file);
    SendToA({Entry(1, "App", "kept 1"), Entry(1, "App", "kept 2")});
    // The registration's attempt and the first message's both failed before
    // B changes: a reload between the two would let the message through
    // without its registration, which B drops.
    ASSERT_TRUE(WaitUntil([&] { return A->CountLog("\tWarning\tTLS handshake with 127.0.0.1:") >= 2; }))
        << A->LogText();
    EXPECT_FALSE(fs::exists(file));

    TTempFolders::WriteFile(B->SettingsFile(), TTlsSection{TlsPort, Certs->Server}.Text());
    B->Signal("HUP");
    ASSERT_TRUE(B->WaitForLog("Settings reloaded from")) << B->LogText();
    ASSERT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(file).size() >= 2; }, 30s)) << A->LogText() << B->LogText();
    EXPECT_EQ(Texts(file), "kept 1\nkept 2\n");
}

// openssl s_client, a TLS client that is not ours: two frames in, two replies
// out, and the messages in B's file.
TEST_F(Tls, OpensslSClientSendsFramesAndGetsTheReplies) {
    StartBoth({0, Certs->Server});
    const fs::path file = FoldersB->Root() / "sclient.vtl";
    const std::string frames =
        Frame(Entry(91, "SClient", "File[Path=" + file.string() + "]")) + Frame(Entry(1, "SClient", "from s_client"));
    test::TToolRunner tools(*FoldersB);
    // -quiet passes the input through as it is and keeps the connection
    // open after it, so that the replies come back.
    const int32_t pid = tools.Start(
        {"openssl", "s_client", "-quiet", "-nocommands", "-verify_return_error", "-connect",
         "127.0.0.1:" + std::to_string(TlsPort), "-CAfile", Certs->Ca.Certificate.string(), "-verify_ip", "127.0.0.1"},
        "sclient", &frames);
    const std::string replies = std::string("\0\0\0\1\0\0\0\1", 8);
    const bool answered = tools.WaitForOutput("sclient", [&](const std::string& out) { return out == replies; });
    os::SignalProcess(pid, "TERM");
    tools.Finish(pid, "sclient");
    EXPECT_TRUE(answered) << tools.Err("sclient") << B->LogText();
    ASSERT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(file).size() == 1; })) << B->LogText();
    EXPECT_EQ(Texts(file), "from s_client\n");
}

TEST_F(Tls, AReloadThatChangesTheCertificateIsUsedByTheNextConnection) {
    StartBoth({0, Certs->Server});
    test::TToolRunner tools(*FoldersB);
    // The subject line of the certificate B shows a new connection.
    const auto subject = [&] {
        const test::TToolResult r =
            tools.Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(TlsPort), "-CAfile",
                       Certs->Ca.Certificate.string(), "-verify_return_error"});
        const size_t at = r.Out.find("subject=");
        return at == std::string::npos ? r.Out + r.Err : r.Out.substr(at, r.Out.find('\n', at) - at);
    };
    EXPECT_EQ(subject(), "subject=CN = server");
    // A connection open across the reload keeps its certificate and works on.
    const fs::path file = FoldersB->Root() / "across.vtl";
    ForwardFromA("App", CaOption(), file);
    SendToA({Entry(1, "App", "before")});
    ASSERT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(file).size() == 1; })) << B->LogText();

    TTempFolders::WriteFile(B->SettingsFile(), TTlsSection{TlsPort, Certs->Server2}.Text());
    B->Signal("HUP");
    ASSERT_TRUE(B->WaitForLog("Settings reloaded from")) << B->LogText();
    std::string now;
    EXPECT_TRUE(WaitUntil([&] { return (now = subject()) == "subject=CN = server2"; })) << now;
    SendToA({Entry(1, "App", "after")});
    ASSERT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(file).size() == 2; })) << B->LogText();
    EXPECT_EQ(Texts(file), "before\nafter\n");
    EXPECT_EQ(B->CountLog("TLS Receiver Stopped"), 0u) << B->LogText();

    // A reload to files that do not go together stops the receiver with an
    // Error; mended, the next reload starts it again on the same port.
    TTlsSection broken{TlsPort, {Certs->Server.Certificate, Certs->Server2.Key}};
    TTempFolders::WriteFile(B->SettingsFile(), broken.Text());
    B->Signal("HUP");
    ASSERT_TRUE(B->WaitForLog("\tError\tTLS Receiver does not listen: private key")) << B->LogText();
    EXPECT_TRUE(B->WaitForLog("TLS Receiver Stopped")) << B->LogText();
    TTempFolders::WriteFile(B->SettingsFile(), TTlsSection{TlsPort, Certs->Server}.Text());
    std::this_thread::sleep_for(1100ms);  // reloads run at most once a second
    B->Signal("HUP");
    EXPECT_TRUE(WaitUntil([&] { return B->CountLog("TLS Receiver Started") == 2; })) << B->LogText();
    EXPECT_TRUE(WaitUntil([&] { return (now = subject()) == "subject=CN = server"; })) << now;
    // Nothing of this moved the port.
    EXPECT_EQ(B->CountLog("switching"), 0u) << B->LogText();
}

// A sender outside TrustedAddresses may not register a File destination over
// plain TCP; over TLS with a verified client certificate it may, when B
// trusts client certificates.
TEST_F(Tls, TrustClientCertificatesMakesAVerifiedClientATrustedSender) {
    const std::string refusal = "Destination File may not be registered from 127.0.0.1";
    for (const bool trust : {true, false}) {
        SCOPED_TRACE(trust ? "trusted by certificate" : "trust by address");
        TTlsSection tls{0, Certs->Server, Certs->Ca.Certificate.string(), trust};
        StartBoth(tls, "[Security]\r\nTrustedAddresses=10.0.0.0/8\r\nRemoteDestinations=Viewer\r\n");

        // Over plain TCP: refused either way.
        const fs::path plain = FoldersB->Root() / "plain.vtl";
        {
            TVtTcpChannel channel("127.0.0.1", B->TcpPort());
            channel.Send(vmfUTF8Packet, Entry(91, "Plain", "File[Path=" + plain.string() + "]").AsTransportPacket());
        }
        ASSERT_TRUE(B->WaitForLog(refusal)) << B->LogText();

        const fs::path file = FoldersB->Root() / "client-cert.vtl";
        ForwardFromA("App",
                     CaOption() + ";Certificate=" + Certs->Client.Certificate.string() +
                         ";PrivateKey=" + Certs->Client.Key.string(),
                     file);
        SendToA({Entry(1, "App", "with a client certificate")});
        if (trust) {
            EXPECT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(file).size() == 1; })) << B->LogText();
            EXPECT_EQ(B->CountLog(refusal), 1u) << B->LogText();
        } else {
            EXPECT_TRUE(WaitUntil([&] { return B->CountLog(refusal) == 2; })) << B->LogText();
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_FALSE(fs::exists(plain));
        EXPECT_EQ(B->CountLog("TLS handshake"), 0u) << B->LogText();
        TearDown();
    }
}

// Files the receiver cannot use: an Error line, no TLS listener, the plain
// TCP port works on, and --check names the problem. No key's content shows.
TEST_F(Tls, UnusableFilesKeepTheTlsReceiverOffAndCheckReportsThem) {
    const fs::path missing = CertFolders->Root() / "no-such.pem";
    struct TCase {
        const char* Name;
        std::string Lines;
        std::string Reason;
    };
    const TCase cases[] = {
        {"missing certificate",
         "Certificate=" + missing.string() + "\r\nPrivateKey=" + Certs->Server.Key.string() + "\r\n",
         "certificate \"" + missing.string() + "\" cannot be read"},
        {"key of another certificate",
         "Certificate=" + Certs->Server.Certificate.string() + "\r\nPrivateKey=" + Certs->Server2.Key.string() + "\r\n",
         "private key \"" + Certs->Server2.Key.string() + "\" does not belong to certificate"},
        {"no key given", "Certificate=" + Certs->Server.Certificate.string() + "\r\n",
         "\"PrivateKey\" in [TLS] is needed"},
        {"a key that is no key",
         "Certificate=" + Certs->Server.Certificate.string() + "\r\nPrivateKey=" + Certs->Ca.Certificate.string() +
             "\r\n",
         "private key \"" + Certs->Ca.Certificate.string() + "\" is not usable"},
        {"missing client CA",
         "Certificate=" + Certs->Server.Certificate.string() + "\r\nPrivateKey=" + Certs->Server.Key.string() +
             "\r\nClientCA=" + missing.string() + "\r\n",
         "client CA \"" + missing.string() + "\" cannot be read"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolders folders;
        TDispatcherProcess b(folders);
        TTempFolders::WriteFile(b.SettingsFile(),
                                "[TLS]\r\nPort=" + std::to_string(test::FreeTcpPort()) + "\r\n" + c.Lines);
        ASSERT_TRUE(b.Start());
        EXPECT_TRUE(b.WaitForLog("\tError\tTLS Receiver does not listen: " + c.Reason)) << b.LogText();
        EXPECT_EQ(b.CountLog("TLS Receiver listening"), 0u) << b.LogText();
        const fs::path file = folders.Root() / "plain.vtl";
        {
            TVtTcpChannel channel("127.0.0.1", b.TcpPort());
            channel.Send(vmfUTF8Packet, Entry(91, "Plain", "File[Path=" + file.string() + "]").AsTransportPacket());
            channel.Send(vmfUTF8Packet, Entry(1, "Plain", "plain TCP works").AsTransportPacket());
        }
        EXPECT_TRUE(WaitUntil([&] { return test::ReadVtlRecords(file).size() == 1; })) << b.LogText();

        test::TToolRunner tools(folders);
        const test::TToolResult check = tools.Run({TDispatcherProcess::ProgramPath(), "--check"});
        EXPECT_NE(check.Out.find(c.Reason), std::string::npos) << check.Out << check.Err;
        for (const std::string& text : {b.LogText(), check.Out, check.Err})
            EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    }
}

TEST_F(Tls, ADestinationToItsOwnTlsPortIsRefused) {
    StartBoth({0, Certs->Server});
    {
        TVtTcpChannel channel("127.0.0.1", B->TcpPort());
        channel.Send(vmfUTF8Packet,
                     Entry(91, "Loop", "TCP[Host=localhost;Port=" + std::to_string(TlsPort) + ";" + CaOption() + "]")
                         .AsTransportPacket());
    }
    EXPECT_TRUE(B->WaitForLog("points at this dispatcher")) << B->LogText();
    EXPECT_TRUE(B->WaitForLog("Dispatch ID Loop could not be registered by ")) << B->LogText();
}

TEST_F(Tls, APeerThatNeverFinishesTheHandshakeIsClosedAfterTheBound) {
    StartBoth({0, Certs->Server});
    test::TTcpClient silent(TlsPort);
    // Nothing is sent; B gives up on the handshake after 10 s.
    EXPECT_EQ(silent.Read(1, 40s), "");
    EXPECT_TRUE(silent.Closed);
    EXPECT_TRUE(B->WaitForLog("\tWarning\tTLS handshake with 127.0.0.1 failed: not finished within 10 s"))
        << B->LogText();
}

}  // namespace
}  // namespace vt
