// The TLS receiver in one process with the client's stream link over TLS:
// frames and replies, a connection kept for many exchanges, the receiver's
// context replaced while it listens, and a stop while a peer holds its
// handshake open.

#include <gtest/gtest.h>

#include <string>

#include "base/VtErrors.h"
#include "core/VtFormatCodes.h"
#include "net/VtStreamLink.h"
#include "net/VtTlsContext.h"
#include "receivers/VtReceivers.h"
#include "support/ReceiverTestSupport.h"
#include "support/TempFolders.h"
#include "support/TestCertificates.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

class TlsReceiver : public ::testing::Test, public test::TQueueFixture {
protected:
    static void SetUpTestSuite() {
        Folders = new test::TTempFolders();
        Certs = new test::TTestCertificates(Folders->Root() / "certs");
    }
    static void TearDownTestSuite() {
        delete Certs;
        delete Folders;
    }

    void SetUp() override {
        Receiver.SetContext(ServerContext(Certs->Server), false);
        Receiver.SetPort(0);
        Receiver.SetActive(true);
        ASSERT_TRUE(Receiver.Listening());
        Port = Receiver.ListeningPort();
        Host.ClearLog();
    }

    static TVtTlsContextPtr ServerContext(const test::TCertAndKey& server) {
        return NewTlsServerContext({server.Certificate.string(), server.Key.string(), ""});
    }

    // A link that trusts the test authority, connected to the receiver.
    std::unique_ptr<TVtStreamLink> Connect() {
        TVtStreamOptions o;
        o.Connect = o.Reply = 5s;
        o.FixedDeadlines = true;
        o.Tls = NewTlsClientContext({Certs->Ca.Certificate.string(), "", ""});
        o.TlsServerName = "127.0.0.1";
        auto link = std::make_unique<TVtStreamLink>(TVtStreamLink::TFraming::Tcp, "TLS test", o);
        link->ConnectTcp("127.0.0.1", Port);
        return link;
    }

    static inline test::TTempFolders* Folders = nullptr;
    static inline test::TTestCertificates* Certs = nullptr;
    TVtTlsReceiver Receiver{Queue};
    uint16_t Port = 0;
};

TEST_F(TlsReceiver, OneConnectionCarriesManyExchangesAndStaysUsableBetweenThem) {
    auto link = Connect();
    for (const char* text : {"one", "two", "three"}) {
        link->Exchange(vmfUTF8Packet, test::Packet(std::string("MsgText=") + text));
        // Nothing the server sent unasked may count as a closed connection.
        EXPECT_TRUE(link->Connected()) << text;
    }
    EXPECT_EQ(TakeTexts(3), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(link->Acknowledged(), 3u);
    EXPECT_EQ(Receiver.OpenConnections(), 1u);
    link->Close();
    EXPECT_TRUE(test::WaitUntil([&] { return Receiver.OpenConnections() == 0; }));
    // A close without TLS's close notification is an orderly end.
    EXPECT_TRUE(Host.Log().empty()) << ::testing::PrintToString(LogTexts());
}

TEST_F(TlsReceiver, ANewContextServesTheNextConnectionsAndNoneClosesThem) {
    Receiver.SetContext(ServerContext(Certs->ServerOtherCa), false);
    EXPECT_THROW(Connect(), EVtTlsHandshakeError);
    Receiver.SetContext(ServerContext(Certs->Server), false);
    auto link = Connect();
    link->Exchange(vmfUTF8Packet, test::Packet("MsgText=after"));
    EXPECT_EQ(TakeTexts(1), (std::vector<std::string>{"after"}));

    // Without a context nothing is served: the connection closes at once.
    Receiver.SetContext(nullptr, false);
    test::TTcpTestClient c;
    ASSERT_TRUE(c.Connect(Port));
    bool closed = false;
    EXPECT_TRUE(c.Read(1, 5s, &closed).empty());
    EXPECT_TRUE(closed);
}

TEST_F(TlsReceiver, AStopWhileAPeerHoldsItsHandshakeEndsThatConnectionQuietly) {
    test::TTcpTestClient silent;
    ASSERT_TRUE(silent.Connect(Port));
    ASSERT_TRUE(test::WaitUntil([&] { return Receiver.OpenConnections() == 1; }));
    Receiver.SetActive(false);
    EXPECT_EQ(Receiver.OpenConnections(), 0u);
    for (const std::string& text : LogTexts()) EXPECT_EQ(text.find("TLS handshake"), std::string::npos) << text;
}

}  // namespace
}  // namespace vt
