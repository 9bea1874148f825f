// Programs started through the platform layer, as the dispatcher starts the
// viewer, xdg-open and systemctl.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <chrono>
#include <string>

#include "platform/VtOsProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// A started program gets standard input, output and error and nothing else,
// not even a descriptor that was opened without close-on-exec.
TEST(StartedProgram, GetsOnlyStandardInputOutputAndError) {
    asio::io_context io;
    asio::ip::tcp::acceptor plainAsio(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    ASSERT_TRUE(plainAsio.is_open());
    const auto [status, out] = os::RunProcess({"sh", "-c", "ls /proc/$$/fd"}, 10s);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "0\n1\n2\n");
}

}  // namespace
}  // namespace vt
