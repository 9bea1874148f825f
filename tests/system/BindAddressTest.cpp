// The addresses the real vtdispatcher listens on for TCP and UDP
// (-BindAddress=LIST, [Ports] BindAddress), and the mode of its local socket.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::WaitUntil;

// Whether a TCP connection to address:port is accepted.
bool Reachable(const std::string& address, uint16_t port) {
    // Each probe gets its own io_context and socket. The error_code overload of connect is used,
    // so a refused or unreachable address makes the function return false instead of throwing.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address(address), port}, ec);
    return !ec;
}

// Whether this machine has the IPv6 loopback address.
bool HasIpv6Loopback() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    asio::error_code ec;
    // Binding an IPv6 acceptor to ::1 with port 0 lets the system pick any free port. Failing to
    // open (no IPv6) or failing to bind (no ::1) returns false, and bind is only tried once open
    // has succeeded.
    a.open(asio::ip::tcp::v6(), ec);
    if (!ec) a.bind({asio::ip::make_address("::1"), 0}, ec);
    return !ec;
}

// Replaces the whole settings file with one [Ports] section, using CRLF line ends. Each call drops
// any keys written before, so every call must carry all the keys the test needs at that point.
void WriteSettings(const TDispatcherProcess& d, const std::string& ports) {
    test::TTempFolders::WriteFile(d.SettingsFile(), "[Ports]\r\n" + ports + "\r\n");
}

// Read anew at each call, so a failing expectation prints the log as it stands at that moment.
std::string Log(const TDispatcherProcess& d) { return test::TTempFolders::ReadFile(d.LogFile()); }

// Every address of 127/8 is this machine's: 127.0.0.2 is the other local
// address that needs no set-up.
TEST(BindAddress, CommandLineListensOnTheGivenAddressAlone) {
    test::TTempFolders folders;
    TDispatcherProcess d(folders, {"-BindAddress=127.0.0.1"});
    ASSERT_TRUE(d.Start());
    const std::string tcp = std::to_string(d.TcpPort()), udp = std::to_string(d.UdpPort());
    EXPECT_TRUE(d.WaitForLog("TCP Receiver listening on 127.0.0.1:" + tcp)) << Log(d);
    EXPECT_TRUE(d.WaitForLog("UDP Receiver listening on 127.0.0.1:" + udp)) << Log(d);
    // Exactly two listening lines, one per receiver, so neither receiver also listens on some
    // other address.
    EXPECT_EQ(d.CountLog("Receiver listening on"), 2u) << Log(d);
    EXPECT_TRUE(Reachable("127.0.0.1", d.TcpPort()));
    EXPECT_FALSE(Reachable("127.0.0.2", d.TcpPort()));
    if (HasIpv6Loopback()) {
        EXPECT_FALSE(Reachable("::1", d.TcpPort()));
    } else {
        // The test still passes here; the line only records that the IPv6 side was not checked.
        std::printf("no IPv6 loopback on this machine: ::1 not tried\n");
    }
    EXPECT_EQ(d.Stop(), 0);
}

TEST(BindAddress, SeveralAddressesOfBothFamilies) {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    test::TTempFolders folders;
    // The list mixes a bracketed IPv6 address with an IPv4 one and has a space after the comma.
    // The expected log lines show the space is dropped and the IPv6 address is logged in brackets.
    TDispatcherProcess d(folders, {"-BindAddress=[::1], 127.0.0.2"});
    ASSERT_TRUE(d.Start());
    const std::string tcp = std::to_string(d.TcpPort());
    // Both lines carry the same port: the one TCP port is listened on at each listed address.
    EXPECT_TRUE(d.WaitForLog("TCP Receiver listening on [::1]:" + tcp)) << Log(d);
    EXPECT_TRUE(d.WaitForLog("TCP Receiver listening on 127.0.0.2:" + tcp)) << Log(d);
    EXPECT_TRUE(Reachable("::1", d.TcpPort()));
    EXPECT_TRUE(Reachable("127.0.0.2", d.TcpPort()));
    EXPECT_FALSE(Reachable("127.0.0.1", d.TcpPort()));
    EXPECT_EQ(d.Stop(), 0);
}

// The settings key, and a reload that moves the receivers to another address.
TEST(BindAddress, SettingsKeyAndAReloadThatMovesIt) {
    test::TTempFolders folders;
    TDispatcherProcess d(folders);
    WriteSettings(d, "BindAddress=127.0.0.1");
    ASSERT_TRUE(d.Start());
    // The port is kept before the reload because the later checks expect the receivers to keep it
    // and move only their address.
    const uint16_t port = d.TcpPort();
    EXPECT_TRUE(d.WaitForLog("TCP Receiver listening on 127.0.0.1:" + std::to_string(port))) << Log(d);
    EXPECT_TRUE(Reachable("127.0.0.1", port));
    EXPECT_FALSE(Reachable("127.0.0.2", port));

    WriteSettings(d, "BindAddress=127.0.0.2");
    // The count of lines before the signal is passed to WaitForLog, so only lines written after
    // this reload match and the identical start-up lines do not.
    const size_t before = d.LogLines().size();
    d.Signal("HUP");
    EXPECT_TRUE(d.WaitForLog("Bind addresses changed from 127.0.0.1 to 127.0.0.2", 10s, before)) << Log(d);
    EXPECT_TRUE(d.WaitForLog("TCP Receiver listening on 127.0.0.2:" + std::to_string(port), 10s, before)) << Log(d);
    EXPECT_TRUE(d.WaitForLog("UDP Receiver listening on 127.0.0.2:", 10s, before)) << Log(d);
    EXPECT_TRUE(Reachable("127.0.0.2", port));
    EXPECT_FALSE(Reachable("127.0.0.1", port));

    // Nothing usable: the receivers stop rather than listen everywhere.
    WriteSettings(d, "BindAddress=nowhere");
    const size_t bad = d.LogLines().size();
    d.Signal("HUP");
    EXPECT_TRUE(d.WaitForLog("Bind addresses changed from 127.0.0.2 to no usable address", 10s, bad)) << Log(d);
    EXPECT_TRUE(d.WaitForLog("No usable bind address", 10s, bad)) << Log(d);
    // "Stopped" is logged as the sockets begin to close.
    EXPECT_TRUE(WaitUntil([&] { return !Reachable("127.0.0.2", port); }));
    EXPECT_FALSE(Reachable("127.0.0.1", port));

    // Emptied, the key means every address again.
    WriteSettings(d, "BindAddress=");
    const size_t later = d.LogLines().size();
    d.Signal("HUP");
    EXPECT_TRUE(d.WaitForLog("Bind addresses changed from no usable address to every address", 10s, later))
        << Log(d);
    // WaitUntil is used because reachability can lag behind the log line. Both addresses accept
    // only once the receivers listen on every address.
    EXPECT_TRUE(WaitUntil([&] { return Reachable("127.0.0.1", port) && Reachable("127.0.0.2", port); }));
    EXPECT_EQ(d.Stop(), 0);
}

TEST(BindAddress, CommandLineWinsOverTheSettingsOnReload) {
    test::TTempFolders folders;
    TDispatcherProcess d(folders, {"-BindAddress=127.0.0.1"});
    // The settings name an address other than the command line does, so the start shows which of
    // the two wins.
    WriteSettings(d, "BindAddress=127.0.0.3");
    ASSERT_TRUE(d.Start());
    const uint16_t port = d.TcpPort();
    EXPECT_TRUE(Reachable("127.0.0.1", port));
    EXPECT_FALSE(Reachable("127.0.0.3", port));

    WriteSettings(d, "BindAddress=127.0.0.2");
    const size_t before = d.LogLines().size();
    d.Signal("HUP");
    // The settings file was changed, yet the command-line address holds. The old address stays
    // reachable and the new one stays refused.
    EXPECT_TRUE(d.WaitForLog("Bind addresses stay 127.0.0.1 (set on the command line)", 10s, before)) << Log(d);
    EXPECT_TRUE(Reachable("127.0.0.1", port));
    EXPECT_FALSE(Reachable("127.0.0.2", port));
    EXPECT_EQ(d.Stop(), 0);
}

// A bad entry is named in an Error line and left out; with no good entry the
// receivers listen nowhere rather than on every address.
TEST(BindAddress, BadEntriesInTheSettings) {
    // ListensOn127001 is the expected outcome: true when a good entry is left once the bad one is
    // removed.
    struct TCase {
        const char* Value;
        bool ListensOn127001;
    };
    const TCase cases[] = {{"127.0.0.1, not-an-address", true}, {"not-an-address", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        test::TTempFolders folders;
        TDispatcherProcess d(folders);
        WriteSettings(d, std::string("BindAddress=") + c.Value);
        ASSERT_TRUE(d.Start());
        // The same Error line is expected in both cases, whether or not another entry is usable.
        EXPECT_TRUE(d.WaitForLog("Error\tBind address \"not-an-address\" is not an IPv4 or IPv6 address")) << Log(d);
        EXPECT_EQ(Reachable("127.0.0.1", d.TcpPort()), c.ListensOn127001);
        EXPECT_FALSE(Reachable("127.0.0.2", d.TcpPort()));
        // The "No usable bind address" line appears once, and only when every entry was bad.
        EXPECT_EQ(d.CountLog("No usable bind address"), c.ListensOn127001 ? 0u : 1u) << Log(d);
        EXPECT_EQ(d.Stop(), 0);
    }
}

// 192.0.2.1 is kept for documentation: no machine has it.
TEST(BindAddress, AnAddressNotOnThisMachineIsNotListenedOn) {
    test::TTempFolders folders;
    TDispatcherProcess d(folders, {"-BindAddress=192.0.2.1"});
    ASSERT_TRUE(d.Start());
    // Starting still succeeds: each receiver logs its own Error line and the process keeps
    // running, as Stop returning 0 confirms.
    EXPECT_TRUE(d.WaitForLog("Error\tTCP Receiver is not listening on 192.0.2.1:" + std::to_string(d.TcpPort()))) << Log(d);
    EXPECT_TRUE(d.WaitForLog("Error\tUDP Receiver is not listening on 192.0.2.1:" + std::to_string(d.UdpPort()))) << Log(d);
    // Loopback is refused as well, so the unusable address does not turn into listening on every
    // address.
    EXPECT_FALSE(Reachable("127.0.0.1", d.TcpPort()));
    EXPECT_EQ(d.Stop(), 0);
}

// Masking with perms::mask keeps the special bits (set-user-ID, set-group-ID, sticky) in the
// result, so the comparisons below also fail if any of them is set.
fs::perms SocketMode(const TDispatcherProcess& d) {
    return fs::status(d.SocketPath()).permissions() & fs::perms::mask;
}

// The mode never depends on the umask (0755 for a socket under the usual
// 022).
TEST(LocalSocketMode, PrivateFolderGivesOwnerAlone) {
    test::TTempFolders folders;
    TDispatcherProcess d(folders);
    ASSERT_TRUE(d.Start());
    // Read and write for the owner only: no execute bits, and nothing for group or others.
    EXPECT_EQ(SocketMode(d), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(d.Stop(), 0);
}

TEST(LocalSocketMode, GroupSharedFolderGivesTheGroupToo) {
    test::TTempFolders folders;
    std::error_code ec;
    // Errors go to ec instead of throwing, so a folder whose mode cannot be set leads to the skip
    // below.
    fs::create_directories(folders.Runtime(), ec);
    fs::permissions(folders.Runtime(), fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid, ec);
    // The status is read back because a filesystem can accept the call and still drop the
    // set-group-ID bit.
    if (ec || (fs::status(folders.Runtime()).permissions() & fs::perms::set_gid) == fs::perms::none)
        GTEST_SKIP() << "the set-group-ID bit cannot be set on " << folders.Runtime();
    TDispatcherProcess d(folders);
    ASSERT_TRUE(d.Start());
    // When the folder is shared with its group, the group also gets read and write, and there are
    // still no execute bits.
    EXPECT_EQ(SocketMode(d),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
    EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace vt
