// The runtime tests' process ends only after every delivery lane has done
// what it was given, the closing of destinations included: a lane thread
// still at work while the process destroys its static objects (asio's error
// categories among them) would use them after their end.

#include <gtest/gtest.h>

#include <chrono>

#include "transporters/VtDeliveryLane.h"

namespace vt {
namespace {

class TLanesAtExit : public ::testing::Environment {
public:
    void TearDown() override { TVtDeliveryLanes::Finish(std::chrono::steady_clock::now() + std::chrono::seconds(10)); }
};

[[maybe_unused]] ::testing::Environment* const gLanesAtExit = ::testing::AddGlobalTestEnvironment(new TLanesAtExit);

}  // namespace
}  // namespace vt
