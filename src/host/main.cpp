// vtdispatcher: the Vantrel message dispatcher.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/VtIntText.h"
#include "client/VtMessageLines.h"
#include "config/VantrelPlatform.h"
#include "config/VtCommandLine.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtHelp.h"
#include "config/VtServiceControl.h"
#include "config/VtSettingsKeys.h"
#include "core/VtLogTexts.h"
#include "dispatch/VantrelDispatcher.h"
#include "host/VtDispatcherHost.h"
#include "host/VtDispatcherLog.h"
#include "host/VtHostCommandLine.h"
#include "host/VtHostEventLog.h"
#include "host/VtSettingsCheck.h"
#include "client/VtClientChannels.h"
#include "net/VtBindAddresses.h"
#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"
#include "platform/VtOsTerminal.h"
#include "transporters/VtTransporterHelp.h"

namespace {

// Printed by --version and given to the event log at start.
constexpr const char* kVersion = VT_VERSION;

// Printed unchanged by --help.
constexpr const char* kUsage = R"(Usage: vtdispatcher [options]

Receives log messages from local applications (local socket), other machines
and dispatchers (TCP and UDP), and routes each to the destinations its
application registered: log files, another dispatcher, an HTTP service.

Options (a switch starts with "-", "--" or "/"; letter case is ignored; an
unknown switch or an argument that is no switch is a usage error, exit
status 2, and nothing starts):
  -TCPPort=N        listen for TCP on port N (wins over the settings file)
  -UDPPort=N        listen for UDP on port N (wins over the settings file)
  -BindAddress=LIST listen for TCP, UDP and TLS only on these IPv4/IPv6
                    addresses, separated by commas ("127.0.0.1,::1"; an IPv6
                    address may stand in brackets); wins over [Ports]
                    BindAddress. Without it (and the key) every address is
                    listened on
  -Monitoring=ADDRESS:PORT
                    serve /metrics (Prometheus), /health and /bindings over
                    HTTP there ("127.0.0.1:9434", "[::1]:9434"); wins over
                    [Monitoring] Address. Off without either
  -LogFile=PATH     append the dispatcher log to PATH as well as to stderr
  -Settings=PATH    use this settings file instead of VtDispatcher.ini in the
                    dispatcher's data folder
  --check           check the settings file (or -Settings=PATH) and list its
                    mistakes as "PATH line N: text": values that are no
                    number or out of range, unknown sections and keys, keys
                    given twice, category values other than 0 and 1, folder
                    variables and aliases that do not work. Exit status 1
                    when there is one; a missing file is no mistake (the
                    defaults are in force). Nothing is started or created.
  --settings-template[=LOGSFOLDER]
                    print the commented settings file that the first start
                    writes (every key with its default) to standard output;
                    with LOGSFOLDER (an absolute path), a service's
                    settings: it names that folder as the folder variable
                    Logs and sets RestrictFolders=1, so that log files are
                    written only inside it
  --help-topic NAME
                    open the help page NAME (index, settings, destinations,
                    formats, tools) in the browser
  --help-destinations [--html]
                    show the help on destination strings: each destination,
                    its options with their defaults and meaning, examples. As
                    text on a terminal; as an HTML page with --html or when
                    standard output is not a terminal (a file or a pipe)
  --help, -h, -?    show this text
  --version         show the version

  vtdispatcher status [--json]
  vtdispatcher bindings [--json]
                    ask the running dispatcher (the one whose local socket
                    the tools use) for its health and figures, or its
                    bindings; exit status 1 when none answers

  vtdispatcher service status|start|stop
                    the systemd service VantrelDispatcher.service: its state
                    (and account), or ask systemd to start or stop it

Signals: SIGHUP reloads the settings file (at most once a second, shared with
reload requests from trusted TCP senders; none is lost); SIGTERM and SIGINT
stop the dispatcher (the saved bindings are written first).

Network: TCP and UDP senders outside [Security] TrustedAddresses (default
loopback) may register only the destinations in RemoteDestinations and may not
ask for a reload; see the README, "Exposing the dispatcher on a network".
TLS: [TLS] Port, Certificate and PrivateKey (PEM files) start a TLS receiver
that takes the TCP port's frames over TLS (ClientCA asks for client
certificates, TrustClientCertificates=1 trusts the senders that show one); a
TCP destination forwards over TLS with TLS=True (see --help-destinations).

Environment: VANTREL_COMMON_DATA_DIR (settings), VANTREL_USER_DATA_DIR (saved
bindings), VANTREL_RUNTIME_DIR (local socket), VANTREL_INSTALL_PATH.

Under systemd (NOTIFY_SOCKET) it reports READY=1 once the local socket, TCP
and UDP listen, RELOADING=1 and READY=1 around a reload, STOPPING=1 at the
stop, and a STATUS= line (queue length, bindings) that systemctl status
shows; with WatchdogSec= (WATCHDOG_USEC) it sends WATCHDOG=1 every half
interval while the dispatch thread makes progress.
)";

// Prints to stderr and returns 2, the exit status for usage errors. Callers either return its
// value or return 2 after a check that called it.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "vtdispatcher: %s\nRun vtdispatcher --help for the switches.\n", text.c_str());
    return 2;
}

// An absent switch returns true with `port` left empty, so the settings file decides. -TCPPort=0
// is accepted; -TCPPort=70000 or -TCPPort=x prints a usage error and returns false.
bool PortSwitch(const vt::TVtCommandLine& cl, std::string_view name, std::optional<int32_t>& port) {
    if (!cl.FindOption(name)) return true;
    int32_t v = 0;
    if (vt::ParseInt32Text(cl.GetOption(name), v) != vt::TIntTextResult::Ok || v < 0 || v > 65535) {
        UsageError("the switch -" + std::string(name) + " needs a port number from 0 to 65535");
        return false;
    }
    port = v;
    return true;
}

// A list with any entry that is no address is refused as a whole: nothing
// starts on a guess of what was meant.
bool BindAddressSwitch(const vt::TVtCommandLine& cl, std::optional<std::vector<std::string>>& addresses) {
    if (!cl.FindOption(vt::hostswitch::BindAddress)) return true;
    const vt::TVtBindAddresses parsed = vt::ParseBindAddresses(cl.GetOption(vt::hostswitch::BindAddress));
    if (!parsed.Bad.empty()) {
        std::string quoted;
        for (const std::string& bad : parsed.Bad) {
            if (!quoted.empty()) quoted += ", ";
            quoted += "\"";
            // User text is passed through AppendForTerminal before it is printed.
            vt::AppendForTerminal(quoted, bad);
            quoted += "\"";
        }
        UsageError("the switch -BindAddress needs IPv4 or IPv6 addresses separated by commas; not an address: " +
                   quoted);
        return false;
    }
    addresses = parsed.Addresses;
    return true;
}

bool MonitoringSwitch(const vt::TVtCommandLine& cl, std::optional<std::string>& address) {
    if (!cl.FindOption(vt::hostswitch::Monitoring)) return true;
    std::string value = cl.GetOption(vt::hostswitch::Monitoring);
    // Only a value ParseListenEndpoint accepts is kept; it is stored as given.
    if (!vt::ParseListenEndpoint(value)) {
        std::string shown;
        vt::AppendForTerminal(shown, value);
        UsageError("the switch -Monitoring needs ADDRESS:PORT (an IPv4 address, or an IPv6 address in brackets): \"" +
                   shown + "\"");
        return false;
    }
    address = std::move(value);
    return true;
}

int CheckSettings(const std::string& fileName) {
    const std::optional<std::vector<vt::TVtSettingsProblem>> found = vt::CheckSettingsFile(fileName);
    // A missing file is no mistake: a note and exit status 0.
    if (!found) {
        std::printf("%s: %s\n", fileName.c_str(), vt::texts::SettingsNoFile);
        return 0;
    }
    const std::vector<vt::TVtSettingsProblem>& problems = *found;
    // Each problem comes first as "PATH line N: text", then the count line.
    for (const vt::TVtSettingsProblem& p : problems) std::printf("%s\n", p.Describe(fileName).c_str());
    if (problems.empty()) {
        std::printf("%s: no problems found\n", fileName.c_str());
        return 0;
    }
    // "1 problem" but "2 problems"; any problem gives exit status 1.
    std::printf("%s: %zu problem%s\n", fileName.c_str(), problems.size(), problems.size() == 1 ? "" : "s");
    return 1;
}

// systemctl with our standard output and error, so that its own messages
// (access denied, unit not found) reach the user.
std::optional<std::pair<int, std::string>> RunShown(const std::vector<std::string>& argv) {
    // Output goes straight to the terminal, so the pair's string stays empty.
    try {
        const int32_t pid = vt::os::StartProcess(argv);
        // Waits at most 60 seconds for the process.
        if (const std::optional<int> status = vt::os::WaitProcess(pid, std::chrono::seconds(60))) {
            return std::make_pair(*status, std::string());
        }
        // On timeout the process is killed and given 5 seconds to be reaped. The result is
        // nullopt, as it is after an exception.
        vt::os::SignalProcess(pid, "KILL");
        vt::os::WaitProcess(pid, std::chrono::seconds(5));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vtdispatcher: %s\n", e.what());
    }
    return std::nullopt;
}

int ServiceCommand(int argc, char** argv) {
    // An action is read only with exactly three arguments. "service" alone or with extra arguments
    // ends as a usage error below.
    const std::string_view action = argc == 3 ? argv[2] : "";
    if (action == "status") {
        const vt::TVtServiceStatus s = vt::QueryDispatcherService(vt::SystemCommandRunner());
        if (!s.Installed) {
            // Exit status 3 when the unit is missing or systemd cannot be asked.
            std::printf("%s: not installed (or systemd cannot be asked), state 0\n", vt::VtDispatcherServiceUnit);
            return 3;
        }
        std::printf("%s: %s (state %u), account %s\n", vt::VtDispatcherServiceUnit,
                    std::string(vt::ServiceStateName(s.State)).c_str(), s.State, s.Account.c_str());
        // 0 only when running; any other state gives 3.
        return s.State == vt::VtServiceRunning ? 0 : 3;
    }
    if (action == "start" || action == "stop") {
        const std::optional<int> status = vt::ControlDispatcherService(action, RunShown);
        // Without a status, the reason has already been printed; exit status 1.
        if (!status) return 1;
        if (*status != 0) std::fprintf(stderr, "vtdispatcher: systemctl ended with status %d\n", *status);
        return *status == 0 ? 0 : 1;
    }
    return UsageError("usage: vtdispatcher service status|start|stop");
}

}  // namespace

// Asks the running dispatcher (the one whose local socket the tools would
// use) about itself.
int StatusCommand(int argc, char** argv) {
    // main calls this only with "status" or "bindings" here.
    const std::string what = argv[1];
    bool json = false;
    for (int i = 2; i < argc; ++i) {
        // Only "--json" may follow; anything else is a usage error.
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            return UsageError("usage: vtdispatcher " + what + " [--json]");
        }
    }
    const std::string socketPath = vt::TVtLocalChannel::DefaultSocketPath();
    try {
        vt::TVtLocalChannel channel(socketPath, std::chrono::seconds(10));
        // JSON is asked as "status" or "bindings", text as "status text" or "bindings text".
        const std::string answer = channel.AskStatus(json ? what : what + " text");
        std::fputs(answer.c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vtdispatcher: no dispatcher answers at %s: %s\n", socketPath.c_str(), e.what());
        return 1;
    }
}

int main(int argc, char** argv) {
    namespace sw = vt::hostswitch;
    // Subcommands are recognised only as the first argument, before any switch is parsed.
    if (argc > 1 && std::strcmp(argv[1], "service") == 0) return ServiceCommand(argc, argv);
    if (argc > 1 && (std::strcmp(argv[1], "status") == 0 || std::strcmp(argv[1], "bindings") == 0))
        return StatusCommand(argc, argv);
    // All arguments are checked before any is acted on. A bad one prints a usage error and nothing
    // starts.
    const vt::TVtHostArguments arguments = vt::CheckHostArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!arguments.Error.empty()) return UsageError(arguments.Error);
    vt::InitVtCommandLine(arguments.Switches);
    const vt::TVtCommandLine& cl = vt::VtCommandLine();
    // The first informational switch found, in this order, is the only one acted on: with --help
    // and --version, only the help is printed.
    if (cl.FindOption(sw::HelpTopic)) {
        if (vt::GetInstallPath().empty()) {
            std::fputs("vtdispatcher: no installation folder, so no help pages (set VANTREL_INSTALL_PATH)\n", stderr);
            return 1;
        }
        const bool opened = vt::ShowHelpTopic(cl.GetOption(sw::HelpTopic));
        vt::CloseHelp();
        return opened ? 0 : 1;
    }
    if (cl.FindOption(sw::HelpDestinations)) {
        // HTML with --html, or when stdout is no terminal.
        const bool html = cl.FindOption(sw::Html) || !vt::os::StdoutIsTerminal();
        std::fputs((html ? vt::DestinationsHelpPage() : vt::DestinationsHelpText()).c_str(), stdout);
        return 0;
    }
    if (cl.FindOption(sw::SettingsTemplate)) {
        const std::string logs = cl.GetOption(sw::SettingsTemplate);
        // Without a value the plain template is printed; a given folder must pass
        // IsUsableTemplateFolder.
        if (!logs.empty() && !vt::IsUsableTemplateFolder(logs))
            return UsageError("the switch --settings-template takes an absolute folder without control characters");
        std::fputs(vt::VtSettingsTemplate(logs).c_str(), stdout);
        // The exit status reports whether stdout was written, e.g. 1 when the pipe was closed or
        // the disk is full.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (cl.FindOption(sw::Help)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cl.FindOption(sw::Version)) {
        std::printf("vtdispatcher %s\n", kVersion);
        return 0;
    }

    vt::TVtHostOptions options;
    options.SettingsFile = cl.GetOption(sw::Settings);
    // Parsed before --check, so a bad port, address or monitoring switch fails a check run with
    // status 2 as well.
    if (!PortSwitch(cl, sw::TCPPort, options.TCPPort) || !PortSwitch(cl, sw::UDPPort, options.UDPPort) ||
        !BindAddressSwitch(cl, options.BindAddresses) || !MonitoringSwitch(cl, options.MonitoringAddress))
        return 2;
    // The check uses -Settings when given, otherwise the default file in the data folder.
    if (cl.FindOption(sw::Check)) {
        // The folder is only named, not created: a check changes nothing.
        return CheckSettings(options.SettingsFile.empty() ? vt::DispatcherDataFolderName() + vt::VtSettingsFileName
                                                          : options.SettingsFile);
    }

    vt::TVtHostEventLog eventLog;
    vt::TVtDispatcherLog log;
    // eventLog is declared before log and so outlives it; the listener's reference stays valid for
    // log's whole life.
    log.SetListener([&eventLog](vt::TLogMessageType type, std::string_view text) { eventLog.Entry(type, text); });
    if (const std::string logFile = cl.GetOption(sw::LogFile); !logFile.empty()) {
        try {
            // A log file that cannot be opened stops the program with status 2 before anything
            // starts.
            log.OpenFile(logFile);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vtdispatcher: %s\n", e.what());
            return 2;
        }
    }

    // Event, queue and registry first; the host reference, settings,
    // receivers and dispatch thread follow in Start.
    vt::TVtDispatcherCore core;
    vt::TVtDispatcherHost host(core, log, options);
    // A failed Start gives exit status 1; the event log records a start only after Start succeeds.
    if (!host.Start()) return 1;
    eventLog.Started(kVersion, vt::os::CurrentProcessId());
    host.Run();
    // Shutdown runs after Run has returned, and the event log's stop entry follows it.
    host.Shutdown();
    eventLog.Stopped();
    return 0;
}
