// Which senders are trusted, what the others may register, where a
// destination leads, and how often a reload may run.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/VtLogTexts.h"
#include "core/VtRateLimiter.h"
#include "dispatch/VtRegistrationPolicy.h"
#include "net/VtAddressList.h"
#include "transporters/VtTransporterList.h"

namespace vt {
namespace {

// ---- Address lists

struct TAddressCase {
    const char* List;
    const char* Address;
    bool Contained;
};

class AddressListTest : public ::testing::TestWithParam<TAddressCase> {};

TEST_P(AddressListTest, Contains) {
    const TAddressCase& c = GetParam();
    EXPECT_EQ(TVtAddressList::Parse(c.List).Contains(c.Address), c.Contained) << c.List << " / " << c.Address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressListTest,
    ::testing::Values(
        // The defaults: IPv4 loopback range and IPv6 loopback.
        TAddressCase{"127.0.0.0/8,::1", "127.0.0.1", true}, TAddressCase{"127.0.0.0/8,::1", "127.255.3.4", true},
        TAddressCase{"127.0.0.0/8,::1", "128.0.0.1", false}, TAddressCase{"127.0.0.0/8,::1", "::1", true},
        TAddressCase{"127.0.0.0/8,::1", "::2", false},
        // An IPv4 peer on a dual-stack socket counts as its IPv4 address.
        TAddressCase{"127.0.0.0/8,::1", "::ffff:127.0.0.1", true},
        TAddressCase{"10.0.0.0/8", "::ffff:127.0.0.1", false},
        TAddressCase{"10.0.0.0/8", "::ffff:10.1.2.3", true},
        // A mapped range in the list means its IPv4 range.
        TAddressCase{"::ffff:10.0.0.0/104", "10.9.9.9", true}, TAddressCase{"::ffff:10.0.0.0/104", "11.0.0.1", false},
        // Prefixes that do not end on a byte boundary.
        TAddressCase{"192.168.4.0/22", "192.168.7.255", true}, TAddressCase{"192.168.4.0/22", "192.168.8.0", false},
        TAddressCase{"192.168.4.0/22", "192.168.3.255", false},
        TAddressCase{"2001:db8::/33", "2001:db8:7fff::1", true},
        TAddressCase{"2001:db8::/33", "2001:db8:8000::1", false},
        // Single addresses, blanks, empty items.
        TAddressCase{" 192.0.2.7 , ,::1", "192.0.2.7", true}, TAddressCase{"192.0.2.7", "192.0.2.8", false},
        // /0 takes everything of its family, and only that.
        TAddressCase{"0.0.0.0/0", "203.0.113.9", true}, TAddressCase{"0.0.0.0/0", "2001:db8::1", false},
        TAddressCase{"::/0", "2001:db8::1", true},
        // IPv4 ranges never take IPv6 peers, and the other way round.
        TAddressCase{"0.0.0.0/0", "::1", false},
        // Nothing listed, nothing trusted; bad items are left out.
        TAddressCase{"", "127.0.0.1", false}, TAddressCase{"127.0.0.1/33,localhost", "127.0.0.1", false},
        TAddressCase{"10.0.0.0/x", "10.0.0.1", false}, TAddressCase{"10.0.0.0/", "10.0.0.1", false},
        // A peer that is not an address is in no list.
        TAddressCase{"0.0.0.0/0,::/0", "", false}, TAddressCase{"0.0.0.0/0,::/0", "?", false}));

TEST(AddressList, ReportsTheItemsItCannotRead) {
    std::vector<std::string> bad;
    const TVtAddressList list = TVtAddressList::Parse("10.0.0.0/8, 10.0.0.0/33 ,host.example,::1/129,fe80::1", &bad);
    EXPECT_EQ(bad, (std::vector<std::string>{"10.0.0.0/33", "host.example", "::1/129"}));
    EXPECT_TRUE(list.Contains("10.2.3.4"));
    EXPECT_TRUE(list.Contains("fe80::1"));
}

// ---- Destination names for untrusted senders

struct TNamesCase {
    const char* Destinations;
    const char* Allowed;
    std::optional<std::string> Refused;
};

class DestinationNamesTest : public ::testing::TestWithParam<TNamesCase> {};

TEST_P(DestinationNamesTest, FirstRefused) {
    const TNamesCase& c = GetParam();
    EXPECT_EQ(FirstRefusedDestination(c.Destinations, c.Allowed), c.Refused) << c.Destinations << " / " << c.Allowed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationNamesTest,
    ::testing::Values(
        TNamesCase{"Viewer", "Viewer,File,TCP,UDP,HTTP,Alias", std::nullopt},
        // "*" stands for every name, also ones no destination has.
        TNamesCase{"File[Path=/x],Anything", " * ", std::nullopt},
        TNamesCase{"File[Path=/tmp/x.vtl]", "Viewer", "File"},
        TNamesCase{"File[Path=/tmp/x.vtl]", "Viewer, File", std::nullopt},
        // Every destination counts, not just the first.
        TNamesCase{"Viewer,HTTP[URL=http://example.com]", "Viewer", "HTTP"},
        // Names inside options are no destinations.
        TNamesCase{"Viewer[Colour=File,TCP]", "Viewer", std::nullopt},
        // Alias allows the operator's aliases, whatever they hold; listing
        // the names an alias resolves to does not allow the alias itself.
        TNamesCase{"Alias[Name=Team]", "Alias", std::nullopt},
        TNamesCase{"Alias[Name=Team]", "Viewer,File", "Alias"},
        // Destinations written after an alias are checked as well.
        TNamesCase{"Alias[Name=Team],File[Path=/etc/x]", "Alias", "File"},
        // Names are matched exactly, as the destinations themselves are.
        TNamesCase{"file[Path=/tmp/x]", "File", "file"}, TNamesCase{"File[Path=/tmp/x]", "file", "File"},
        // Nothing allowed: every destination is refused.
        TNamesCase{"Viewer", "", "Viewer"},
        // No destination at all is left to the parser's own error.
        TNamesCase{" , ", "", std::nullopt}));

// ---- Where HTTP addresses lead

struct TUrlCase {
    const char* Url;
    std::optional<std::string> Host;
    int32_t Port;
};

class UrlHostTest : public ::testing::TestWithParam<TUrlCase> {};

TEST_P(UrlHostTest, HostAndPort) {
    const TUrlCase& c = GetParam();
    const std::optional<TVtUrlHost> at = UrlHost(c.Url);
    ASSERT_EQ(at.has_value(), c.Host.has_value()) << c.Url;
    if (!at) return;
    EXPECT_EQ(at->Host, *c.Host) << c.Url;
    EXPECT_EQ(at->Port, c.Port) << c.Url;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlHostTest,
                         ::testing::Values(TUrlCase{"http://127.0.0.1:3434/x", "127.0.0.1", 3434},
                                           TUrlCase{"http://localhost", "localhost", 80},
                                           TUrlCase{"HTTPS://example.com/a:1", "example.com", 443},
                                           TUrlCase{"http://user:pw@[::1]:8080?q", "::1", 8080},
                                           TUrlCase{"http://[::1]/", "::1", 80},
                                           TUrlCase{"http://host:99999/", std::nullopt, 0},
                                           TUrlCase{"http://host:8x/", std::nullopt, 0},
                                           TUrlCase{"http:///path", std::nullopt, 0},
                                           TUrlCase{"http://[::1", std::nullopt, 0}));

// ---- The limit on destinations per string

TEST(TransporterListLimit, MoreThanTheMostIsInvalidAsAWhole) {
    const auto names = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += i == 0 ? "Nothing" : ",Nothing";
        return s;
    };
    // Unknown names are used so that nothing is created either way; the
    // count alone decides which error comes.
    TVtLogCapture capture;
    TVtTransporterList atLimit;
    atLimit.SetDestinationDetails(names(TVtTransporterList::MaxDestinations));
    EXPECT_EQ(capture.Errors().size(), static_cast<size_t>(TVtTransporterList::MaxDestinations));
    for (const std::string& e : capture.Errors()) EXPECT_NE(e.find("Unknown destination"), std::string::npos) << e;

    TVtLogCapture over;
    TVtTransporterList tooMany;
    tooMany.SetDestinationDetails(names(TVtTransporterList::MaxDestinations + 1));
    EXPECT_TRUE(tooMany.InvalidDestinationDetails());
    EXPECT_EQ(over.Errors(),
              std::vector<std::string>{VtFormat(texts::TooManyDestinations, TVtTransporterList::MaxDestinations)});
}

// ---- The reload limit

class RateLimiterTest : public ::testing::Test {
protected:
    using ms = std::chrono::milliseconds;
    std::chrono::steady_clock::time_point Now{std::chrono::seconds(100)};
    TVtRateLimiter Limit{ms(1000), [this] { return Now; }};
    int Runs = 0;

    // A request, as the host handles it; a pending run is left to Tick.
    void Ask() {
        if (Limit.Request() == TVtRateLimiter::TDecision::RunNow) ++Runs;
    }
    // Time passes; the host's timer fires when a run is due.
    void Tick(ms by) {
        Now += by;
        if (Limit.DueAt() && Now >= *Limit.DueAt() && Limit.RunDue()) ++Runs;
    }
};

TEST_F(RateLimiterTest, FirstRequestRunsAtOnce) {
    EXPECT_EQ(Limit.Request(), TVtRateLimiter::TDecision::RunNow);
    EXPECT_FALSE(Limit.DueAt());
}

TEST_F(RateLimiterTest, OneWithinTheWindowRunsWhenItEnds) {
    Ask();
    Tick(ms(300));
    EXPECT_EQ(Limit.Request(), TVtRateLimiter::TDecision::RunLater);
    EXPECT_EQ(*Limit.DueAt(), Now + ms(700));
    Tick(ms(699));
    EXPECT_EQ(Runs, 1);
    Tick(ms(1));
    EXPECT_EQ(Runs, 2);
    // The run is counted: nothing more is pending and it does not repeat.
    Tick(ms(5000));
    EXPECT_EQ(Runs, 2);
}

TEST_F(RateLimiterTest, ABurstMakesOneRunPerWindowAndLosesNone) {
    Ask();
    for (int i = 0; i < 50; ++i) {
        Tick(ms(10));
        Ask();
    }
    // 500 ms in: the burst waits for one run at the end of the window.
    EXPECT_EQ(Runs, 1);
    Tick(ms(500));
    EXPECT_EQ(Runs, 2);
    // Requests right after that run wait for the next window.
    Ask();
    Ask();
    Tick(ms(999));
    EXPECT_EQ(Runs, 2);
    Tick(ms(1));
    EXPECT_EQ(Runs, 3);
    Tick(ms(10000));
    EXPECT_EQ(Runs, 3);
}

TEST_F(RateLimiterTest, AnEarlyTimerRunsNothing) {
    Ask();
    Ask();
    EXPECT_FALSE(Limit.RunDue());
    EXPECT_EQ(Limit.Request(), TVtRateLimiter::TDecision::Merged);
    Now += ms(1000);
    EXPECT_TRUE(Limit.RunDue());
    EXPECT_FALSE(Limit.RunDue());
}

TEST_F(RateLimiterTest, ARequestAfterAQuietWindowRunsAtOnce) {
    Ask();
    Tick(ms(1000));
    Ask();
    EXPECT_EQ(Runs, 2);
}

}  // namespace
}  // namespace vt
