#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "receivers/VtDropReport.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using TClock = TVtDropReport::TClock;

// One step of a scenario: at `At`, `Drops` messages are dropped, then (with
// `Room`) the queue has room again and the report is asked for; `Reported`
// is what it must give.
struct TStep {
    std::chrono::milliseconds At;
    int Drops;
    bool Room;
    int64_t Reported;
};

struct TScenario {
    const char* Name;
    std::vector<TStep> Steps;
};

TEST(DropReport, OneReportPerEpisodeAndNeverTwoWithinTheInterval) {
    const TScenario scenarios[] = {
        {"nothing dropped, nothing told", {{0ms, 0, true, 0}, {20s, 0, true, 0}}},
        {"an episode is told when the queue has room again, with its count",
         {{0ms, 5, false, 0}, {100ms, 3, false, 0}, {200ms, 0, true, 8}, {300ms, 0, true, 0}}},
        {"a second episode within the interval waits, then is told whole",
         {{0ms, 2, true, 2}, {1s, 4, true, 0}, {5s, 1, true, 0}, {9999ms, 0, true, 0}, {10s, 0, true, 5}}},
        {"the interval counts from the last report, not from the drops",
         {{0ms, 1, true, 1}, {9s, 1, true, 0}, {19s, 1, true, 2}, {25s, 1, true, 0}, {29s, 0, true, 1}}},
        {"a long episode is one report at its end",
         {{0ms, 100, false, 0}, {15s, 100, false, 0}, {30s, 100, false, 0}, {31s, 0, true, 300}}},
        {"asking while the queue is still full tells nothing",
         {{0ms, 3, false, 0}, {12s, 0, false, 0}, {13s, 0, true, 3}}},
    };
    const TClock::time_point t0 = TClock::now();
    for (const TScenario& s : scenarios) {
        SCOPED_TRACE(s.Name);
        TVtDropReport report(10s);
        uint64_t total = 0;
        for (const TStep& step : s.Steps) {
            for (int i = 0; i < step.Drops; ++i) report.Dropped();
            total += static_cast<uint64_t>(step.Drops);
            const int64_t got = step.Room ? report.Due(t0 + step.At) : 0;
            EXPECT_EQ(got, step.Reported) << "at " << step.At.count() << " ms";
            EXPECT_EQ(report.Total(), total);
        }
        EXPECT_FALSE(report.Pending()) << "every drop was told in the end";
    }
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// A flood that goes on is reported while it lasts, once it has lasted the
// interval, and its next report comes an interval after the next drop.
TEST(DropReport, ALongEpisodeIsReportedWhileItLasts) {
    using namespace std::chrono_literals;
    TVtDropReport report(10s);
    report.Dropped();
    report.Dropped();
    const auto start = TVtDropReport::TClock::now();
    EXPECT_FALSE(report.LongEpisode(start + 9s));
    ASSERT_TRUE(report.LongEpisode(start + 10s));
    EXPECT_EQ(report.Due(start + 10s), 2);
    EXPECT_FALSE(report.LongEpisode(start + 30s));
    report.Dropped();
    EXPECT_FALSE(report.LongEpisode(TVtDropReport::TClock::now() + 9s));
}

}  // namespace
}  // namespace vt
