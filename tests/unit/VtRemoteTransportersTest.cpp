// Remote destinations without a network: the dispatch-ID GUID, the alias
// encoding of the HTTP address, option handling and the control messages.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/VantrelPlatform.h"
#include "core/VtDispatcherGlobal.h"
#include "platform/VtOs.h"
#include "support/RecordingHost.h"
#include "transporters/VtHttpTransporter.h"
#include "transporters/VtRemoteTransporters.h"
#include "transporters/VtTransporterList.h"

namespace vt {
namespace {

using test::TLogEntry;
using test::TRecordingHost;

// Accepts only digits and upper-case A to F, so a lower-case GUID fails the format test.
bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Meant only for characters that passed IsUpperHex. Other characters give meaningless values.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// A braced GUID has 32 hex digits, 4 dashes and 2 braces, 38 characters in all. The dashes sit at
// positions 9, 14, 19 and 24, counting the opening brace as 0.
TEST(NewGuidText, HasTheBracedUpperCaseFormWithVersion4AndTheRfcVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string g = NewGuidText();
        ASSERT_EQ(g.size(), 38u) << g;
        EXPECT_EQ(g.front(), '{') << g;
        EXPECT_EQ(g.back(), '}') << g;
        for (size_t k = 1; k < 37; ++k) {
            if (k == 9 || k == 14 || k == 19 || k == 24)
                EXPECT_EQ(g[k], '-') << g;
            else
                EXPECT_TRUE(IsUpperHex(g[k])) << g << " at " << k;
        }
        // Version nibble: first digit of the third group; variant: top two
        // bits of the fourth group's first digit are 10.
        EXPECT_EQ(g[15], '4') << g;
        // Masking with 0xC keeps the top two bits of the digit. Only 8, 9, A and B give 0x8, the
        // RFC variant.
        EXPECT_EQ(HexValue(g[20]) & 0xC, 0x8) << g;
        seen.insert(g);
    }
    // All 200 GUIDs must be distinct, so a generator that repeats shows up here.
    EXPECT_EQ(seen.size(), 200u) << "GUIDs repeat";
}

// Positions 1 and 36 are digits that the version and variant rules leave free. 100 GUIDs give 200
// samples. With uniform digits, a given value is missed with odds of about (15/16)^200, roughly
// 2.5e-6, so all 16 are expected.
TEST(NewGuidText, RandomDigitsTakeEveryValue) {
    // A generator that fills only some bits (or one that is never reseeded
    // per thread and returns constants) shows as digits that never vary.
    std::set<char> digits;
    for (int i = 0; i < 100; ++i) {
        const std::string g = NewGuidText();
        digits.insert(g[1]);
        digits.insert(g[36]);
    }
    EXPECT_EQ(digits.size(), 16u);
}

// Space becomes '+'. Letters, digits and !$'()*-.@_ pass unchanged. Every other byte, '~' and NUL
// included, becomes %XX in upper-case hex of its UTF-8 bytes. An invalid byte is first replaced by
// U+FFFD, which is then encoded.
TEST(UrlEncodeQueryValue, EncodesEveryCharacterClassAsTheAddressNeeds) {
    struct TCase {
        std::string In, Out;
    } cases[] = {
        {"Default", "Default"},
        {"", ""},
        {"My Team", "My+Team"},
        {"a&b=c", "a%26b%3Dc"},
        {"!$'()*-.@_", "!$'()*-.@_"},
        {"AZaz09", "AZaz09"},
        {"+/?#%~:,;", "%2B%2F%3F%23%25%7E%3A%2C%3B"},
        {"\xC3\xA9", "%C3%A9"},                    // é
        {"\xE2\x82\xAC", "%E2%82%AC"},             // €
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},      // outside the BMP: four bytes, not surrogates
        {"\x7F\t\"<>", "%7F%09%22%3C%3E"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xFF", "%EF%BF%BD"},                     // invalid UTF-8 becomes U+FFFD
    };
    for (const TCase& c : cases) EXPECT_EQ(UrlEncodeQueryValue(c.In), c.Out) << c.In;
}

// Host records the log entries that transporters raise, so tests can check which errors were
// logged, or that none were.
class RemoteOptions : public ::testing::Test {
protected:
    TRecordingHost Host;

    // Sets the destination details before the options, the same order the error table uses. There
    // the messages name the destination that was given first.
    template <class T>
    std::unique_ptr<T> Make(const std::string& name, const std::string& options) {
        auto t = std::make_unique<T>();
        t->SetDestinationDetails(name);
        t->SetOptions(options);
        return t;
    }
};

// Fresh objects, with no options applied: TCP defaults to port 3434 and UDP to 3435. All three
// point at "Viewer", are unregistered and uncompressed. HTTP alone does not unregister on destroy.
TEST_F(RemoteOptions, DefaultsAfterConstruction) {
    TVtTcpTransporter tcp;
    TVtUdpTransporter udp;
    TVtHttpTransporter http;
    EXPECT_EQ(tcp.Port(), 3434);
    EXPECT_EQ(udp.Port(), 3435);
    for (const TVtRemoteTransporter* t : {static_cast<TVtRemoteTransporter*>(&tcp),
                                          static_cast<TVtRemoteTransporter*>(&udp),
                                          static_cast<TVtRemoteTransporter*>(&http)}) {
        EXPECT_EQ(t->RemoteDestinationDetails(), "Viewer");
        EXPECT_FALSE(t->Registered());
        EXPECT_EQ(t->RemoteDispatchID(), "");
        EXPECT_FALSE(t->Compressed());
    }
    EXPECT_EQ(http.Alias(), "Default");
    EXPECT_EQ(http.ProxyPort(), 0);
    EXPECT_TRUE(tcp.UnregistersOnDestroy());
    EXPECT_TRUE(udp.UnregistersOnDestroy());
    EXPECT_FALSE(http.UnregistersOnDestroy());
}

TEST_F(RemoteOptions, OptionsAreAppliedThroughTheTablesIncludingTheSharedOnes) {
    // Option names match regardless of case ("host", "PORT"), as do boolean values ("true",
    // "TRUE", "False"). The brackets keep the semicolons of the nested destination inside one
    // value.
    auto tcp = Make<TVtTcpTransporter>(
        "TCP", "host=build01;PORT=4000;Compressed=true;RemoteDestinationDetails=File[Path=/x.vtl;MaxSize=10];Registered=TRUE");
    EXPECT_FALSE(tcp->InvalidDestinationDetails());
    EXPECT_EQ(tcp->GetHost(), "build01");
    EXPECT_EQ(tcp->Port(), 4000);
    EXPECT_TRUE(tcp->Compressed());
    EXPECT_EQ(tcp->RemoteDestinationDetails(), "File[Path=/x.vtl;MaxSize=10]");
    EXPECT_TRUE(tcp->Registered());

    auto http = Make<TVtHttpTransporter>(
        "HTTP", "URL=http://h/base;Alias=My Team;ProxyServer=proxy;ProxyPort=8080;ProxyUsername=u;ProxyPassword=p;Registered=False");
    EXPECT_FALSE(http->InvalidDestinationDetails());
    EXPECT_EQ(http->URL(), "http://h/base");
    EXPECT_EQ(http->ProxyServer(), "proxy");
    EXPECT_EQ(http->ProxyPort(), 8080);
    EXPECT_EQ(http->ProxyUsername(), "u");
    // The request address is the URL, then "/message?Alias=", then the alias encoded as a query
    // value, with its space as '+'.
    EXPECT_EQ(http->RequestAddress(), "http://h/base/message?Alias=My+Team");
    // A valid configuration logs nothing at all.
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(RemoteOptions, ConfigurationErrorsNameTheItemAndTheDestination) {
    struct TCase {
        std::string Name, Options;
        std::vector<std::string> Log;
    } cases[] = {
        {"TCP", "", {"Invalid Destination: Host option not specified in destination \"TCP\""}},
        {"UDP", "Port=4000", {"Invalid Destination: Host option not specified in destination \"UDP\""}},
        {"UDP", "Port=4000;Hostname=x", {"Invalid Destination: Unknown option \"Hostname=x\" in destination \"UDP\""}},
        {"HTTP", "Alias=x", {"Invalid Destination: URL option not specified in destination \"HTTP\""}},
        {"HTTP", "URL=x;Port=80", {"Invalid Destination: Unknown option \"Port=80\" in destination \"HTTP\""}},
        {"HTTP", "URL=x;Host=h", {"Invalid Destination: Unknown option \"Host=h\" in destination \"HTTP\""}},
        {"HTTP", "URL=x;Compressed=True", {"Invalid Destination: Unknown option \"Compressed=True\" in destination \"HTTP\""}},
        {"TCP", "Host=h;Registered=yes", {"Invalid Destination: Unknown option \"Registered=yes\" in destination \"TCP\""}},
        {"TCP", "Host=h;URL=u", {"Invalid Destination: Unknown option \"URL=u\" in destination \"TCP\""}},
        // TLS options without TLS would send in the clear.
        {"TCP", "Host=h;CAFile=/ca.pem", {"Invalid Destination: CAFile needs TLS=True in destination \"TCP\""}},
        {"TCP", "Host=h;TLS=False;ServerName=n",
         {"Invalid Destination: ServerName needs TLS=True in destination \"TCP\""}},
        {"TCP", "Host=h;TLS=True;Certificate=/c.pem",
         {"Invalid Destination: Certificate and PrivateKey go together in destination \"TCP\""}},
        {"TCP", "Host=h;TLS=True;CAFile=/no/such/ca.pem",
         {"Invalid Destination: CA file \"/no/such/ca.pem\" cannot be read: no such file in destination \"TCP\""}},
        {"TCP", "Host=h;TLS=True;CAFile=/dev/null",
         {"Invalid Destination: CA file \"/dev/null\" is not usable: no start line (PEM routines) in "
          "destination \"TCP\""}},
    };
    // Each invalid case must log exactly the listed error lines, each at level lmError. An option
    // that belongs to another class, or a value a flag cannot take ("yes"), is reported as an
    // unknown option with its full text.
    for (const TCase& c : cases) {
        Host.ClearLog();
        // The class is looked up from the destination name alone, so each row gets the class its
        // name selects.
        const TVtTransporterClass* cls = TransporterClassFromDestinationName(c.Name);
        ASSERT_NE(cls, nullptr) << c.Name;
        auto t = cls->Create();
        t->SetDestinationDetails(c.Name);
        t->SetOptions(c.Options);
        EXPECT_TRUE(t->InvalidDestinationDetails()) << c.Name << "[" << c.Options << "]";
        std::vector<std::string> texts;
        for (const TLogEntry& e : Host.Log()) {
            EXPECT_EQ(e.Type, lmError);
            texts.push_back(e.Text);
        }
        EXPECT_EQ(texts, c.Log) << c.Name << "[" << c.Options << "]";
    }
}

TEST_F(RemoteOptions, TlsWithTheSystemStoreNeedsNoFiles) {
    // TLS with only a server name and no CA file is accepted, and nothing is logged.
    auto tcp = Make<TVtTcpTransporter>("TCP", "Host=h;Port=3436;TLS=True;ServerName=logs.example.org");
    EXPECT_FALSE(tcp->InvalidDestinationDetails());
    EXPECT_TRUE(tcp->UsesTls());
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(RemoteOptions, AnUrlEndingInASlashGivesADoubleSlashAndTheDefaultAliasIsSent) {
    auto http = Make<TVtHttpTransporter>("HTTP", "URL=http://h:81/");
    // The URL is joined unchanged, so a trailing slash gives "//message". With no Alias option,
    // "Default" is still sent.
    EXPECT_EQ(http->RequestAddress(), "http://h:81//message?Alias=Default");
    auto odd = Make<TVtHttpTransporter>("HTTP", "URL=http://h;Alias=a&b=c d");
    // '&' and '=' in the alias are percent-encoded, so they cannot start a new query parameter.
    EXPECT_EQ(odd->RequestAddress(), "http://h/message?Alias=a%26b%3Dc+d");
}

TEST_F(RemoteOptions, ADestinationStringBuildsTheRemoteClassesWithNestedOptions) {
    TVtTransporterList list;
    // Destinations are split on top-level commas only. The commas and semicolons inside brackets
    // stay with their own destination, and an unbracketed "::1" is kept as the UDP host.
    list.SetDestinationDetails(
        "TCP[Host=server;RemoteDestinationDetails=File[Path=/x.vtl;MaxSize=10]], UDP[Host=::1;Port=4000], "
        "HTTP[URL=http://h]");
    ASSERT_FALSE(list.InvalidDestinationDetails());
    ASSERT_EQ(list.Count(), 3);
    // A dynamic_cast to a reference throws std::bad_cast if the list built a different class at
    // this position.
    auto& tcp = dynamic_cast<TVtTcpTransporter&>(list.Transporter(0));
    EXPECT_EQ(tcp.RemoteDestinationDetails(), "File[Path=/x.vtl;MaxSize=10]");
    EXPECT_EQ(dynamic_cast<TVtUdpTransporter&>(list.Transporter(1)).GetHost(), "::1");
    EXPECT_EQ(dynamic_cast<TVtHttpTransporter&>(list.Transporter(2)).URL(), "http://h");
    EXPECT_TRUE(Host.Log().empty());
    // Nothing was sent, so destroying sends nothing (no host to reach here).
}

TEST_F(RemoteOptions, ControlMessagesCarryTheFieldsTheRemoteRegistryReads) {
    auto tcp = Make<TVtTcpTransporter>("TCP", "Host=h;RemoteDestinationDetails=File[Path=/r.vtl]");
    // The message carries the fixed application name, this process's ID, the local computer name
    // and, as its text, the RemoteDestinationDetails option.
    const TVantrelMessage reg = tcp->ControlMessage(91);
    EXPECT_EQ(reg.MsgType(), 91);
    EXPECT_EQ(reg.AppName(), "Remote VtDispatcher");
    EXPECT_EQ(reg.ProcessID(), os::CurrentProcessId());
    EXPECT_EQ(reg.ComputerName(), GetLocalComputerName());
    EXPECT_EQ(reg.MsgText(), "File[Path=/r.vtl]");
    const TVantrelMessage unreg = tcp->ControlMessage(92);
    EXPECT_EQ(unreg.MsgType(), 92);
    // Type 92 carries an empty text even though RemoteDestinationDetails is set.
    EXPECT_EQ(unreg.MsgText(), "");
    EXPECT_EQ(unreg.AppName(), "Remote VtDispatcher");
}

}  // namespace
}  // namespace vt
