// The outcomes of registrations kept for the senders' questions: per
// connection and dispatch ID, the latest only, and never more than the limit.

#include <gtest/gtest.h>

#include <string>

#include "core/VtFormatCodes.h"
#include "dispatch/VantrelDispatcher.h"

namespace vt {
namespace {

TEST(RegistrationOutcomes, KeepsTheLatestPerConnectionAndID) {
    TVtRegistrationOutcomes o;
    o.Record(1, "App", vrsRefused, "bad");
    o.Record(1, "APP", vrsBound, "Viewer");  // the same ID in another case
    o.Record(2, "App", vrsKept, "Viewer");
    EXPECT_EQ(o.Size(), 2u);
    EXPECT_EQ(o.Find(1, "app").State, vrsBound);
    EXPECT_EQ(o.Find(1, "app").Text, "Viewer");
    EXPECT_EQ(o.Find(2, "App").State, vrsKept);
    EXPECT_EQ(o.Find(3, "App").State, vrsNone);
    EXPECT_EQ(o.Find(1, "Other").State, vrsNone);
}

TEST(RegistrationOutcomes, ForgetsTheLeastRecentlyRecordedBeyondTheLimit) {
    TVtRegistrationOutcomes o(3);
    o.Record(1, "a", vrsBound, "1");
    o.Record(1, "b", vrsBound, "2");
    o.Record(1, "c", vrsBound, "3");
    o.Record(1, "a", vrsKept, "4");  // recorded again: now the latest
    o.Record(1, "d", vrsBound, "5");  // "b" goes
    EXPECT_EQ(o.Size(), 3u);
    EXPECT_EQ(o.Find(1, "b").State, vrsNone);
    EXPECT_EQ(o.Find(1, "a").State, vrsKept);
    EXPECT_EQ(o.Find(1, "c").Text, "3");
    EXPECT_EQ(o.Find(1, "d").Text, "5");
    // A flood of new IDs stays within the limit.
    for (int i = 0; i < 1000; ++i) o.Record(2, "id" + std::to_string(i), vrsBound, "x");
    EXPECT_EQ(o.Size(), 3u);
    EXPECT_EQ(o.Find(2, "id999").State, vrsBound);
    EXPECT_EQ(o.Find(2, "id996").State, vrsNone);
}

}  // namespace
}  // namespace vt
