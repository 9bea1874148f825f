// Host-name look-ups that hang: the caller gives up at its bound while the
// look-up goes on elsewhere. (The remote destinations' side of it is in
// VtRemoteTransportersTest.cpp.)

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/VtHostLookup.h"
#include "support/HostLookupStub.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TStatus = TVtHostAddresses::TStatus;

TEST(HostLookupConcurrency, CallersOfAHungNameShareOneLookUpAndEachKeepsItsOwnBound) {
    test::THostLookupStub stub;
    std::vector<std::thread> callers;
    std::vector<TStatus> got(4, TStatus::Resolved);
    for (size_t i = 0; i < got.size(); ++i)
        callers.emplace_back([&got, i] { got[i] = LookUpHost("db.hang.test", Clock::now() + 200ms).Status; });
    for (std::thread& t : callers) t.join();
    for (const TStatus s : got) EXPECT_EQ(s, TStatus::TimedOut);
    EXPECT_EQ(stub.Asked(), std::vector<std::string>{"db.hang.test"});
    EXPECT_EQ(PendingHostLookups(), 1u);
    EXPECT_EQ(LookUpHost("db.hang.test", Clock::now() + 100ms).FailureText(100ms),
              "the host name could not be resolved within 100 ms");

    // Other names go on meanwhile; an address needs no look-up at all.
    const TVtHostAddresses loop = LookUpHost("box.loop.test", Clock::now() + 10s);
    EXPECT_TRUE(loop.Resolved());
    EXPECT_EQ(loop.Addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(LookUpHost("::1", Clock::now()).Addresses, std::vector<std::string>{"::1"});
    const TVtHostAddresses unknown = LookUpHost("nowhere.test", Clock::now() + 10s);
    EXPECT_EQ(unknown.Status, TStatus::Failed);
    EXPECT_EQ(unknown.FailureText(1s), "no such host");

    // Hung look-ups of ever new names tie up only a few threads; beyond them
    // a look-up fails at once.
    size_t busy = 0;
    for (int i = 0; i < 20; ++i)
        busy += LookUpHost("n" + std::to_string(i) + ".hang.test", Clock::now() + 10ms).Status == TStatus::Busy;
    EXPECT_GT(busy, 0u);
    EXPECT_LE(PendingHostLookups(), 8u);
    EXPECT_TRUE(LookUpHost("busy.loop.test", Clock::now() + 10s).Status == TStatus::Busy);

    // Once the name service answers, the late answers are dropped and new
    // look-ups run again.
    stub.Release();
    const auto deadline = Clock::now() + 30s;
    while (PendingHostLookups() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(PendingHostLookups(), 0u);
    EXPECT_TRUE(LookUpHost("again.loop.test", Clock::now() + 10s).Resolved());
}

}  // namespace
}  // namespace vt
