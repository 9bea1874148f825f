// What the real vtdispatcher tells at its start and at each reload: the
// sockets it listens on (or could not bind), the settings file in force and
// the mistakes found in it; and the commented settings file it writes at its
// first start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::WaitUntil;

// The texts of the log lines of one type ("Info", "Warning", "Error"), after
// the first `skip` lines.
std::vector<std::string> Texts(const TDispatcherProcess& d, const std::string& type, size_t skip = 0) {
    // Each log line holds its type between two tab characters. The text after the marker is kept,
    // so a line such as "...\tWarning\tunknown key..." yields "unknown key...". Lines before
    // `skip` are ignored, which lets a caller look only at what was logged after a signal.
    std::vector<std::string> out;
    const std::vector<std::string> lines = d.LogLines();
    const std::string marker = std::string("\t") + type + "\t";
    for (size_t i = skip; i < lines.size(); ++i)
        if (const size_t at = lines[i].find(marker); at != std::string::npos)
            out.push_back(lines[i].substr(at + marker.size()));
    return out;
}

// The addresses named by "<caption> Receiver listening on ..." lines.
std::set<std::string> Listening(const TDispatcherProcess& d, const std::string& caption, size_t skip = 0) {
    // A set, so an address logged twice counts once and the result can be compared with the
    // allowed sets below.
    std::set<std::string> out;
    const std::string prefix = caption + " Receiver listening on ";
    for (const std::string& t : Texts(d, "Info", skip))
        if (t.starts_with(prefix)) out.insert(t.substr(prefix.size()));
    return out;
}

// Every local address: one dual-stack IPv6 socket, or IPv6 and IPv4 sockets,
// or IPv4 alone on a system without IPv6.
void ExpectEveryAddress(const std::set<std::string>& addresses, uint16_t port) {
    const std::string p = std::to_string(port);
    const std::set<std::set<std::string>> allowed = {
        {std::string("[::]:") + p}, {std::string("[::]:") + p, std::string("0.0.0.0:") + p}, {std::string("0.0.0.0:") + p}};
    EXPECT_TRUE(allowed.contains(addresses)) << "port " << p << ", got " << addresses.size() << " addresses"
                                             << (addresses.empty() ? "" : std::string(": ") + *addresses.begin());
}

// Returns the first Error text after `skip` that names the caption and ends in ":<port>", or an
// empty string when there is none.
std::string NotListening(const std::string& caption, uint16_t port, const TDispatcherProcess& d, size_t skip = 0) {
    for (const std::string& t : Texts(d, "Error", skip))
        if (t.starts_with(caption + " Receiver is not listening on ") && t.ends_with(std::string(":").append(std::to_string(port))))
            return t;
    return {};
}

TEST(DispatcherStartLines, NameEverySocketAndTheSettingsFile) {
    TTempFolders folders;
    TDispatcherProcess d(folders);
    // The file is written before the start, so the first load reads it; it holds one valid
    // setting, which is why no Warning is expected.
    TTempFolders::WriteFile(d.SettingsFile(), "[Ports]\r\nMonitorPorts=1\r\n");
    ASSERT_TRUE(d.Start());
    ExpectEveryAddress(Listening(d, "TCP"), d.TcpPort());
    ExpectEveryAddress(Listening(d, "UDP"), d.UdpPort());
    const std::vector<std::string> info = Texts(d, "Info");
    // The Info lines must hold the exact settings path in force, not just some "Settings file"
    // line.
    EXPECT_NE(std::find(info.begin(), info.end(), std::string("Settings file: ") + d.SettingsFile().string()), info.end());
    EXPECT_TRUE(Texts(d, "Error").empty());
    EXPECT_TRUE(Texts(d, "Warning").empty());
    EXPECT_EQ(d.Stop(), 0);
}

TEST(DispatcherStartLines, MissingSettingsFileLeavesTheDefaults) {
    TTempFolders folders;
    // A file that cannot be created: its name is a link into a folder that
    // does not exist.
    const fs::path settings = folders.Root() / "link.ini";
    // The link dangles, so the dispatcher can neither read the settings file nor create one
    // through it, and has to fall back to its defaults.
    fs::create_symlink(folders.Root() / "gone" / "VtDispatcher.ini", settings);
    TDispatcherProcess d(folders, {std::string("-Settings=") + settings.string()});
    ASSERT_TRUE(d.Start());
    const std::string missing = std::string("No settings file at ") + settings.string() + ": defaults in force";
    std::vector<std::string> info = Texts(d, "Info");
    EXPECT_NE(std::find(info.begin(), info.end(), missing), info.end());
    EXPECT_TRUE(Texts(d, "Warning").empty());
    EXPECT_TRUE(Texts(d, "Error").empty());
    EXPECT_EQ(d.Stop(), 0);

    // A file removed while the dispatcher runs is named so at the reload.
    TDispatcherProcess e(folders);
    ASSERT_TRUE(e.Start());
    fs::remove(e.SettingsFile());
    // Lines logged before the signal are counted, so both waits look only at what the reload
    // wrote.
    const size_t before = e.LogLines().size();
    e.Signal("HUP");
    ASSERT_TRUE(e.WaitForLog("Settings reloaded", 10s, before));
    EXPECT_TRUE(e.WaitForLog("No settings file at " + e.SettingsFile().string() + ": defaults in force", 10s, before));
    EXPECT_EQ(e.Stop(), 0);
}

// A port held by another dispatcher (a process of its own, so that none of
// its sockets are inherited by the one under test).
TEST(DispatcherStartLines, BusyPortIsAnErrorAndTheOtherReceiverListens) {
    test::TTempFolders blockerFolders;
    TDispatcherProcess blocker(blockerFolders);
    // The blocker is started once and holds its TCP and UDP ports for both cases.
    ASSERT_TRUE(blocker.Start());
    struct TCase {
        const char* Busy;
        const char* Free;
    };
    for (const TCase c : {TCase{"TCP", "UDP"}, TCase{"UDP", "TCP"}}) {
        SCOPED_TRACE(c.Busy);
        const bool tcpBusy = std::string(c.Busy) == "TCP";
        // When TCP is the busy one, TCP takes the blocker's port and UDP a free one; otherwise the
        // roles swap.
        const uint16_t tcp = tcpBusy ? blocker.TcpPort() : test::FreeTcpPort();
        const uint16_t udp = tcpBusy ? test::FreeUdpPort() : blocker.UdpPort();
        TTempFolders folders;
        // usePortSwitches is false, and the ports come from the two switches given here.
        TDispatcherProcess d(folders, {std::string("-TCPPort=") + std::to_string(tcp), std::string("-UDPPort=") + std::to_string(udp)}, false);
        ASSERT_TRUE(d.Start());
        const uint16_t busy = tcpBusy ? tcp : udp;
        const std::string error = NotListening(c.Busy, busy, d);
        // A failed bind may name either the IPv6 or the IPv4 wildcard address, depending on which
        // socket the system tried.
        EXPECT_TRUE(error == std::string(c.Busy) + std::string(" Receiver is not listening on [::]:") + std::to_string(busy) ||
                    error == std::string(c.Busy) + std::string(" Receiver is not listening on 0.0.0.0:") + std::to_string(busy))
            << error;
        // The lines logged so far stay.
        EXPECT_TRUE(d.WaitForLog(std::string(c.Busy) + " Receiver could not allocate a socket"));
        // The receiver that could not bind must log no listening address at all.
        EXPECT_TRUE(Listening(d, c.Busy).empty());
        // The other receiver still listens on every local address of its own port.
        ExpectEveryAddress(Listening(d, c.Free), tcpBusy ? udp : tcp);
        EXPECT_EQ(d.Stop(), 0);
    }
    EXPECT_EQ(blocker.Stop(), 0);
}

// A reload that moves a receiver names its new socket; a move onto a port in
// use is an error line.
TEST(DispatcherStartLines, ReloadNamesTheMovedReceiversSockets) {
    test::TTempFolders blockerFolders;
    TDispatcherProcess blocker(blockerFolders);
    ASSERT_TRUE(blocker.Start());
    // A std::string copy, so the caption can be compared with == and concatenated below.
    for (const std::string caption : {"TCP", "UDP"}) {
        SCOPED_TRACE(caption);
        TTempFolders folders;
        uint16_t tcp = test::FreeTcpPort(), udp = test::FreeUdpPort();
        // tcp and udp are captured by reference, so each call writes their current values into the
        // settings file.
        const auto write = [&] {
            TTempFolders::WriteFile(folders.CommonData() / "VtDispatcher.ini",
                                    std::string("[Ports]\r\nTCPPort=") + std::to_string(tcp) + std::string("\r\nUDPPort=") + std::to_string(udp) + "\r\n");
        };
        write();
        TDispatcherProcess d(folders, {}, /*usePortSwitches=*/false);
        ASSERT_TRUE(d.Start());
        // `moved` refers to tcp or udp itself, so assigning it changes what the next write() puts
        // into the file.
        uint16_t& moved = caption == "TCP" ? tcp : udp;

        moved = caption == "TCP" ? test::FreeTcpPort() : test::FreeUdpPort();
        write();
        size_t before = d.LogLines().size();
        d.Signal("HUP");
        // Only the first new line of the move is awaited here; the second reload below is what
        // guarantees that all of its lines are in.
        ASSERT_TRUE(d.WaitForLog(caption + " Receiver switching from port", 10s, before));
        // The move's lines are written before the reload returns; the
        // dispatcher answers the next signal after it.
        d.Signal("HUP");
        // CountLog looks at the whole log, so 2 means the reload of this case and the one after
        // it.
        ASSERT_TRUE(WaitUntil([&] { return d.CountLog("Settings reloaded") >= 2; }));
        // Only the lines logged since the first reload are looked at, so the listening lines from
        // the start do not count.
        ExpectEveryAddress(Listening(d, caption, before), moved);
        // The receiver that was not moved must not announce its sockets again.
        EXPECT_TRUE(Listening(d, caption == "TCP" ? "UDP" : "TCP", before).empty());

        moved = caption == "TCP" ? blocker.TcpPort() : blocker.UdpPort();
        write();
        before = d.LogLines().size();
        d.Signal("HUP");
        // The blocker's port is taken, so the move fails.
        ASSERT_TRUE(d.WaitForLog(caption + " Receiver could not be moved to port", 10s, before));
        // The file's log is attached to the failure message to show what the dispatcher did
        // instead.
        EXPECT_NE(NotListening(caption, moved, d, before), "") << TTempFolders::ReadFile(d.LogFile());
        // After the failed move the receiver names no listening address.
        EXPECT_TRUE(Listening(d, caption, before).empty());
        EXPECT_EQ(d.Stop(), 0);
    }
    EXPECT_EQ(blocker.Stop(), 0);
}

// One mistake of each kind, as the file's line and the warning's text.
struct TMistake {
    const char* Line;
    const char* Warning;
};
const TMistake kMistakes[] = {
    {"[Settings]", ""},
    {"UIMode=9", "\"UIMode\" in [Settings] is 9, not 0, 1 or 2"},
    {"UIModus=1", "unknown key \"UIModus\" in [Settings]"},
    {"[Ports]", ""},
    {"UDPPort=abc", "\"UDPPort\" in [Ports] is not a number: \"abc\""},
    {"udpport=1", "\"udpport\" in [Ports] is given again (first on line 5); the first one is used"},
    {"[Categories]", ""},
    {"Noise=yes", "category \"Noise\" in [Categories] is \"yes\", not 0 or 1"},
    {"[NamedPaths]", ""},
    {"Logs=$(Nope)", "folder variable \"Logs\" uses the unknown folder variable \"Nope\""},
    {"[Dispatcher]", ""},
    {"BlockedMessages=01x", "\"BlockedMessages\" in [Dispatcher] holds characters other than \"0\" and \"1\": \"01x\""},
    {"[Team]", ""},
    {"DestinationDetails=Viewer", ""},
    {"Colour=red", "unknown key \"Colour\" in [Team]"},
    {"[Misspelt]", "unknown section [Misspelt] (neither a settings section nor an alias with \"DestinationDetails\")"},
    {"Key=1", ""},
};

std::string MistakesFile() {
    std::string text = "\xEF\xBB\xBF";
    // Lines end in CRLF, like the files the dispatcher writes.
    for (const TMistake& m : kMistakes) text += std::string(m.Line) + "\r\n";
    return text;
}

std::vector<std::string> ExpectedWarnings(const fs::path& file) {
    std::vector<std::string> out;
    for (size_t i = 0; i < std::size(kMistakes); ++i)
        if (*kMistakes[i].Warning != '\0')
            out.push_back(file.string() + std::string(" line ") + std::to_string(i + 1) + std::string(": ") + kMistakes[i].Warning);
    return out;
}

TEST(DispatcherSettingsMistakes, AreWarningsAtTheStartAndAtEveryReload) {
    TTempFolders folders;
    TDispatcherProcess d(folders);
    TTempFolders::WriteFile(d.SettingsFile(), MistakesFile());
    ASSERT_TRUE(d.Start());
    // Order and count must match exactly, not just the presence of each warning.
    EXPECT_EQ(Texts(d, "Warning"), ExpectedWarnings(d.SettingsFile()));

    // A clean file: no warnings; then each mistake alone.
    TTempFolders::WriteFile(d.SettingsFile(), "[Ports]\r\nMonitorPorts=1\r\n");
    size_t before = d.LogLines().size();
    d.Signal("HUP");
    ASSERT_TRUE(d.WaitForLog("Settings reloaded", 10s, before));
    EXPECT_TRUE(Texts(d, "Warning", before).empty());
    // Each case holds one mistake and must cause exactly one warning. Its expected text starts
    // after the file name and is sometimes only the beginning of the warning.
    const struct {
        const char* Text;
        const char* Warning;
    } cases[] = {
        {"[Ports]\r\nTCPPort=70000\r\n", "line 2: \"TCPPort\" in [Ports] is 70000, not a port number from 0 to 65535"},
        {"[Extra]\r\n", "line 1: unknown section [Extra] (neither a settings section nor an alias"},
        {"[Dispatcher]\r\nDisabled=0\r\nDisabled=1\r\n", "line 3: \"Disabled\" in [Dispatcher] is given again"},
        {"[Categories]\r\nNoise=2\r\n", "line 2: category \"Noise\" in [Categories] is \"2\", not 0 or 1"},
        {"[Ports]\r\nTCPort=1\r\n", "line 2: unknown key \"TCPort\" in [Ports]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TTempFolders::WriteFile(d.SettingsFile(), c.Text);
        before = d.LogLines().size();
        d.Signal("HUP");
        ASSERT_TRUE(d.WaitForLog("Settings reloaded", 10s, before));
        ASSERT_TRUE(d.WaitForLog(c.Warning, 10s, before));
        const std::vector<std::string> warnings = Texts(d, "Warning", before);
        ASSERT_EQ(warnings.size(), 1u);
        // starts_with, because some expected texts stop before the end of the warning.
        EXPECT_TRUE(warnings[0].starts_with(d.SettingsFile().string() + std::string(" ") + c.Warning)) << warnings[0];
    }
    EXPECT_EQ(d.Stop(), 0);
}

// The check prints what the dispatcher would log, and changes nothing.
TEST(DispatcherSettingsMistakes, CheckPrintsTheSameLines) {
    TTempFolders folders;
    const fs::path file = folders.Root() / "mistakes.ini";
    TTempFolders::WriteFile(file, MistakesFile());
    test::TToolRunner tool(folders);
    const test::TToolResult r = tool.Run({TDispatcherProcess::ProgramPath(), "--check", std::string("-Settings=") + file.string()});
    EXPECT_EQ(r.Status, 1);
    std::string expected;
    for (const std::string& w : ExpectedWarnings(file)) expected += w + "\n";
    EXPECT_EQ(r.Out, expected + file.string() + std::string(": ") + std::to_string(ExpectedWarnings(file).size()) + " problems\n");
}

TEST(DispatcherSettingsCheck, MissingFileIsFineAndNothingIsCreated) {
    TTempFolders folders;
    const fs::path data = folders.Root() / "not" / "there";
    // The folder is given with a trailing slash; the expected output joins the file name straight
    // onto it.
    folders.SetEnv("VANTREL_COMMON_DATA_DIR", data.string() + "/");
    test::TToolRunner tool(folders);
    test::TToolResult r = tool.Run({TDispatcherProcess::ProgramPath(), "--check"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, data.string() + "/VtDispatcher.ini: no settings file: defaults in force\n");
    // --check must not create the settings folder it looked in.
    EXPECT_FALSE(fs::exists(folders.Root() / "not"));

    const fs::path other = folders.Root() / "elsewhere" / "my.ini";
    r = tool.Run({TDispatcherProcess::ProgramPath(), "--check", std::string("-Settings=") + other.string()});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, other.string() + ": no settings file: defaults in force\n");
    EXPECT_FALSE(fs::exists(folders.Root() / "elsewhere"));

    // Printing the template creates nothing either.
    r = tool.Run({TDispatcherProcess::ProgramPath(), "--settings-template"});
    EXPECT_EQ(r.Status, 0);
    // Printing the template must not create the folder either.
    EXPECT_FALSE(fs::exists(folders.Root() / "not"));
}

TEST(DispatcherSettingsTemplate, FirstStartWritesItAndItLoadsWithoutWarnings) {
    TTempFolders folders;
    test::TToolRunner tool(folders);
    const test::TToolResult printed = tool.Run({TDispatcherProcess::ProgramPath(), "--settings-template"});
    ASSERT_EQ(printed.Status, 0);
    // The printed template uses CRLF line ends and holds TCPPort=3434.
    ASSERT_NE(printed.Out.find("\r\nTCPPort=3434\r\n"), std::string::npos);

    TDispatcherProcess d(folders);
    ASSERT_FALSE(fs::exists(d.SettingsFile()));
    ASSERT_TRUE(d.Start());
    // The first start writes exactly the text --settings-template prints.
    EXPECT_EQ(TTempFolders::ReadFile(d.SettingsFile()), printed.Out);
    EXPECT_TRUE(Texts(d, "Warning").empty());
    const size_t before = d.LogLines().size();
    d.Signal("HUP");
    ASSERT_TRUE(d.WaitForLog("Settings reloaded", 10s, before));
    // Loading it changed nothing: no setting line, no warning.
    EXPECT_TRUE(Texts(d, "Setting", before + 1).empty());
    // Reloading the written template must produce no warnings.
    EXPECT_TRUE(Texts(d, "Warning", before).empty());
    EXPECT_EQ(d.Stop(), 0);

    const test::TToolResult checked = tool.Run({TDispatcherProcess::ProgramPath(), "--check"});
    EXPECT_EQ(checked.Status, 0);
    EXPECT_EQ(checked.Out, d.SettingsFile().string() + ": no problems found\n");
}

TEST(DispatcherSettingsTemplate, LogsFolderSwitch) {
    TTempFolders folders;
    test::TToolRunner tool(folders);
    const std::string program = TDispatcherProcess::ProgramPath();
    test::TToolResult r = tool.Run({program, "--settings-template=/var/log/vantrel"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_NE(r.Out.find("\r\n[NamedPaths]\r\n"), std::string::npos);
    EXPECT_NE(r.Out.find("\r\nLogs=/var/log/vantrel\r\n"), std::string::npos) << r.Out;
    // The folder must appear only as an active Logs line; there must be no ";Logs=" line for it.
    EXPECT_EQ(r.Out.find(";Logs="), std::string::npos);
    EXPECT_NE(r.Out.find("\r\nRestrictFolders=1\r\n"), std::string::npos) << r.Out;

    // The folder becomes one line of the file, or the switch is refused.
    for (const std::string bad : {"relative/logs", "/var/log\r\n[Ports]\r\nTCPPort=1", ""}) {
        SCOPED_TRACE(bad);
        r = tool.Run({program, std::string("--settings-template=") + bad});
        EXPECT_EQ(r.Status, 2);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find("--settings-template"), std::string::npos) << r.Err;
    }

    // A template with a folder that exists passes the check.
    const fs::path file = folders.Root() / "t.ini";
    // The template is made with the test's root folder, which exists, then written to a file and
    // checked.
    TTempFolders::WriteFile(file, tool.Run({program, std::string("--settings-template=") + folders.Root().string()}).Out);
    r = tool.Run({program, "--check", std::string("-Settings=") + file.string()});
    EXPECT_EQ(r.Status, 0) << r.Out;
}

}  // namespace
}  // namespace vt
