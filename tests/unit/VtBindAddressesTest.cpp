#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/VtBindAddresses.h"

namespace vt {
namespace {

struct TCase {
    const char* List;
    std::vector<std::string> Addresses;
    std::vector<std::string> Bad;
};

const TCase kCases[] = {
    {"", {}, {}},
    {"  ,  , ", {}, {}},
    {"127.0.0.1", {"127.0.0.1"}, {}},
    {" 127.0.0.1 ,\t10.1.2.3\t", {"127.0.0.1", "10.1.2.3"}, {}},
    {"127.0.0.1,,10.1.2.3,", {"127.0.0.1", "10.1.2.3"}, {}},
    {"::1", {"::1"}, {}},
    {"[::1]", {"::1"}, {}},
    {"[ ::1 ]", {}, {"[ ::1 ]"}},
    {"0:0:0:0:0:0:0:1, [::1], ::1", {"::1"}, {}},
    {"127.0.0.1, 127.0.0.1", {"127.0.0.1"}, {}},
    {"0.0.0.0,::", {"0.0.0.0", "::"}, {}},
    {"::ffff:127.0.0.1", {"::ffff:127.0.0.1"}, {}},
    // Brackets are for IPv6; ports and host names are no addresses.
    {"[127.0.0.1]", {}, {"[127.0.0.1]"}},
    {"127.0.0.1:3434", {}, {"127.0.0.1:3434"}},
    {"[::1]:3434", {}, {"[::1]:3434"}},
    {"localhost", {}, {"localhost"}},
    {"256.1.1.1", {}, {"256.1.1.1"}},
    {"[::1", {}, {"[::1"}},
    {"::1]", {}, {"::1]"}},
    {"127.0.0.1 10.0.0.1", {}, {"127.0.0.1 10.0.0.1"}},
    {"127.0.0.1; 10.0.0.1", {}, {"127.0.0.1; 10.0.0.1"}},
    {"127.0.0.1, bad, ::1, bad", {"127.0.0.1", "::1"}, {"bad", "bad"}},
};

TEST(VtBindAddresses, ParsesAList) {
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.List);
        const TVtBindAddresses got = ParseBindAddresses(c.List);
        EXPECT_EQ(got.Addresses, c.Addresses);
        EXPECT_EQ(got.Bad, c.Bad);
        EXPECT_EQ(got.Everywhere(), c.Addresses.empty() && c.Bad.empty());
    }
}

// A list of nothing but mistakes must not read as "every address".
TEST(VtBindAddresses, OnlyBadEntriesIsNotEverywhere) {
    EXPECT_FALSE(ParseBindAddresses("nowhere").Everywhere());
    EXPECT_TRUE(ParseBindAddresses(" , ").Everywhere());
}

TEST(VtBindAddresses, Text) {
    EXPECT_EQ(BindAddressesText({}), "every address");
    EXPECT_EQ(BindAddressesText({"127.0.0.1", "::1"}), "127.0.0.1, ::1");
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// A page on a local port answers only requests addressed to this machine by
// an address or as localhost: a name of another site pointed at 127.0.0.1
// must not pass.
TEST(HostIsAddressOrLocalhost, TakesAddressesAndLocalhostWithOrWithoutAPort) {
    struct TCase {
        const char* Host;
        bool Taken;
    };
    const TCase cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:9480", true},
        {"10.1.2.3:80", true},
        {"[::1]", true},
        {"[::1]:9480", true},
        {"localhost", true},
        {"LocalHost:9480", true},
        {" 127.0.0.1:9480 ", true},
        {"", false},
        {"example.com", false},
        {"localhost.example.com:9480", false},
        {"127.0.0.1.nip.example", false},
        {"127.1", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[example.com]:80", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:94a0", false},
        {"127.0.0.1:123456", false},
        {"127.0.0.1:80:80", false},
    };
    for (const TCase& c : cases) EXPECT_EQ(HostIsAddressOrLocalhost(c.Host), c.Taken) << "\"" << c.Host << "\"";
}

}  // namespace
}  // namespace vt
