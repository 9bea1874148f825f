#include "host/VtDispatcherHost.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "config/VantrelPlatform.h"
#include "config/VtPathRules.h"
#include "core/VtLogTexts.h"
#include "config/VtIniFile.h"
#include "host/VtLocalChannel.h"
#include "host/VtMonitoring.h"
#include "host/VtSettingsCheck.h"
#include "net/VtBindAddresses.h"
#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"
#include "platform/VtOsServiceNotify.h"
#include "receivers/VtReceivers.h"
#include "transporters/VtDeliveryLane.h"
#include "transporters/VtLiveViewerTransporter.h"

namespace vt {

namespace {

const char* OnOff(bool v) { return v ? "on" : "off"; }

int Milliseconds(std::chrono::steady_clock::duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string BindText(const TVtBindAddresses& b) {
    return !b.Bad.empty() && b.Addresses.empty() ? std::string(texts::BindNoUsableAddress) : BindAddressesText(b.Addresses);
}

// What a reload compares.
struct TSettingsSnapshot {
    TUIMode UIMode;
    bool MonitorPorts, Disabled, RestrictFolders;
    int32_t TCPPort, UDPPort, TLSPort;
    std::string BindAddresses;  // as a Setting line shows them
    int32_t QueueMaxMessages, QueueMaxMegabytes;
    std::vector<std::pair<std::string, bool>> Categories;
    TVtFolderVariables FolderVariables;
    std::string Blocked;

    explicit TSettingsSnapshot(const TVtDispatcherSettings& s)
        : UIMode(s.UIMode()),
          MonitorPorts(s.MonitorPorts()),
          Disabled(s.Disabled()),
          RestrictFolders(s.RestrictFolders()),
          TCPPort(s.TCPPort()),
          UDPPort(s.UDPPort()),
          TLSPort(s.Tls().Port),
          BindAddresses(BindText(ParseBindAddresses(s.BindAddress()))),
          QueueMaxMessages(s.QueueMaxMessages()),
          QueueMaxMegabytes(s.QueueMaxMegabytes()),
          Categories(s.Categories().Entries()),
          FolderVariables(*s.FolderVariables()),
          Blocked(s.BlockedMessagesAsString()) {}
};

std::string JoinLines(const TVtFolderVariables& lines) {
    std::string out;
    for (const std::string& l : lines) {
        if (!out.empty()) out += ", ";
        out += l;
    }
    return out.empty() ? "(none)" : out;
}

}  // namespace

TVtDispatcherHost::TVtDispatcherHost(TVtDispatcherCore& core, TVtDispatcherLog& log, TVtHostOptions options)
    : FCore(core), FLog(log), FOptions(std::move(options)), FSignals(FIo) {}

TVtDispatcherHost::~TVtDispatcherHost() { Shutdown(); }

bool TVtDispatcherHost::IsPathAllowed(const std::string& path) {
    const TVtDispatcherSettings* settings = FSettings.get();
    return settings != nullptr && IsPathAllowedBySettings(*settings, path);
}

std::optional<TVtLogFilePlace> TVtDispatcherHost::LogFilePlace(const std::string& name) {
    const TVtDispatcherSettings* settings = FSettings.get();
    if (settings == nullptr) return std::nullopt;
    return LogFilePlaceBySettings(*settings, name);
}

void TVtDispatcherHost::PostWindowMessage(uint32_t msg) {
    if (msg != WM_VT_RELOADSETTINGS) return;
    asio::post(FIo, [this] { RequestReload(); });
}

TVtListeningPorts TVtDispatcherHost::ListeningPorts() {
    return {FTcpListening.load(std::memory_order_acquire), FUdpListening.load(std::memory_order_acquire),
            FTlsListening.load(std::memory_order_acquire)};
}

void TVtDispatcherHost::RequestReload() {
    switch (FReloadLimit.Request()) {
        case TVtRateLimiter::TDecision::RunNow:
            ReloadSettings();
            break;
        case TVtRateLimiter::TDecision::RunLater:
            FReloadTimer.expires_at(*FReloadLimit.DueAt());
            FReloadTimer.async_wait([this](const asio::error_code& ec) {
                if (ec) return;
                if (FReloadLimit.RunDue()) ReloadSettings();
            });
            break;
        case TVtRateLimiter::TDecision::Merged:
            break;
    }
}

std::vector<std::string> TVtDispatcherHost::HealthProblems() const {
    std::vector<std::string> problems;
    if (FThread && FThread->Stalled(StallLimit))
        problems.push_back(VtFormat(texts::HealthDispatchStalled, static_cast<int>(StallLimit.count()),
                                    static_cast<int>(FCore.Queue.Backlog())));
    if (!FLocal) problems.push_back(VtFormat(texts::HealthNotListening, std::string("local socket")));
    if (FTcp && FTcp->Active() && !FTcp->Listening())
        problems.push_back(VtFormat(texts::HealthNotListening, std::string("TCP")));
    if (FUdp && FUdp->Active() && !FUdp->Listening())
        problems.push_back(VtFormat(texts::HealthNotListening, std::string("UDP")));
    if (FTlsReceiver && FTlsReceiver->Active() && !FTlsReceiver->Listening())
        problems.push_back(VtFormat(texts::HealthNotListening, std::string("TLS")));
    return problems;
}

TVtMonitoringSources TVtDispatcherHost::MonitoringSources() {
    return {
        [this] { return FCore.Queue.Backlog(); },
        [this] { return FThread ? FThread->BindingCount() : 0; },
        [this] { return FThread ? FThread->Bindings() : nullptr; },
        [this] { return HealthProblems(); },
    };
}

std::string TVtDispatcherHost::StatusAnswer(std::string_view what) {
    const TVtMonitoringSources sources = MonitoringSources();
    if (what == "status") return RenderStatus(sources);
    if (what == "status text") return RenderStatusText(sources);
    if (what == "bindings" || what == "bindings text") {
        const auto list = sources.Bindings();
        const std::vector<TVtBindingInfo> none;
        return what == "bindings" ? RenderBindings(list ? *list : none) : RenderBindingsText(list ? *list : none);
    }
    return {};
}

uint16_t TVtDispatcherHost::MonitoringPort() const { return FMonitoring ? FMonitoring->Port() : 0; }

bool TVtDispatcherHost::Start() {
    os::IgnoreBrokenPipeSignal();
    (void)os::RaiseOpenFileLimit();
    SetVtHost(this);

    FSettings = FOptions.SettingsFile.empty() ? std::make_unique<TVtDispatcherSettings>()
                                              : std::make_unique<TVtDispatcherSettings>(FOptions.SettingsFile);
    try {
        const TLoaded loaded = LoadSettingsFile();
        AddLogMessage(lmInfo, VtFormat(loaded.FileFound ? texts::SettingsFileInForce : texts::SettingsFileMissing,
                                       FSettings->SettingsFileName()));
        ReportSettingsMistakes(loaded);
    } catch (const std::exception& e) {
        AddLogMessage(lmError, VtFormat(texts::SettingsLoadFailed, FSettings->SettingsFileName(), std::string(e.what())));
    }

    FCopyData = std::make_unique<TVtCopyDataReceiver>(FCore.Queue);
    std::string socketPath;
    try {
        socketPath = GetRuntimeFolder() + VtDispatcherSocketName;
        FLocal = std::make_unique<TVtLocalChannelServer>(
            FIo, *FCopyData, FCore.Queue, socketPath, [this](std::string_view what) { return StatusAnswer(what); });
        FLocal->Open();
    } catch (const std::exception& e) {
        AddLogMessage(lmError, e.what());
        FLocal.reset();
        FCopyData.reset();
        SetVtHost(nullptr);
        return false;
    }
    AddLogMessage(lmInfo, VtFormat(texts::LocalChannelListening, socketPath));

    FTcp = std::make_unique<TVtTcpReceiver>(FCore.Queue);
    FUdp = std::make_unique<TVtUdpReceiver>(FCore.Queue, FIo);
    // On its port from the start: a start is no move from port 0.
    FTlsReceiver = std::make_unique<TVtTlsReceiver>(FCore.Queue, static_cast<uint16_t>(FSettings->Tls().Port));
    FMonitoring = std::make_unique<TVtMonitoring>(FIo, MonitoringSources());
    ApplySettings();

    FThread = std::make_unique<TVtDispatchThread>(FCore.Queue, FCore.MessageAvailable, FCore.Registry);
    FSignals.add(SIGTERM);
    FSignals.add(SIGINT);
    FSignals.add(SIGHUP);
    // Viewers started for the Viewer destination are this process's
    // children; each is collected when it ends.
    FSignals.add(SIGCHLD);
    WaitForSignals();
    FStarted = true;
    AddLogMessage(lmInfo, VtFormat(texts::HostStarted, std::string(VT_VERSION), static_cast<int>(os::CurrentProcessId())));
    // Every receiver that is to listen has its socket listening by now (the
    // local socket above, TCP and UDP in ApplySettings), so a client may
    // connect as soon as the service manager passes READY=1 on. One that
    // could not listen (a port in use) was logged and does not hold READY
    // back: the dispatcher runs without it, as it would outside a service,
    // and the status line names it.
    NotifyServiceReady();
    StartWatchdog();
    return true;
}

void TVtDispatcherHost::NotifyServiceReady() {
    if (!os::ServiceManagerListens()) return;
    os::NotifyReady();
    os::NotifyStatus(ServiceStatusText());
    ScheduleServiceStatus();
}

std::string TVtDispatcherHost::ServiceStatusText() const {
    const int64_t queued = FCore.Queue.Backlog();
    const int bindings = FThread ? FThread->BindingCount() : 0;
    std::string text = VtFormat("Queue %d %s, %d %s", static_cast<int>(queued), queued == 1 ? "message" : "messages",
                                bindings, bindings == 1 ? "binding" : "bindings");
    // Switched on, yet without a socket: a port in use, say.
    if (FTcp && FTcp->Active() && !FTcp->Listening()) text.append(", TCP not listening");
    if (FUdp && FUdp->Active() && !FUdp->Listening()) text.append(", UDP not listening");
    return text;
}

void TVtDispatcherHost::ScheduleServiceStatus() {
    // A new deadline cancels the wait in progress: one timer at a time.
    FStatusTimer.expires_after(StatusInterval);
    FStatusTimer.async_wait([this](const asio::error_code& ec) {
        if (ec || FShutDown) return;
        os::NotifyStatus(ServiceStatusText());
        ScheduleServiceStatus();
    });
}

void TVtDispatcherHost::StartWatchdog() {
    const std::optional<std::chrono::microseconds> interval = os::WatchdogInterval();
    if (!interval) return;
    FWatchdogInterval = *interval;
    AddLogMessage(lmInfo, VtFormat(texts::WatchdogOn, Milliseconds(FWatchdogInterval / 2)));
    FeedWatchdog();
    ScheduleWatchdog();
}

void TVtDispatcherHost::ScheduleWatchdog() {
    // Twice per interval, so that one late turn of the loop is no restart.
    const auto period = std::max<std::chrono::microseconds>(FWatchdogInterval / 2, std::chrono::milliseconds(1));
    FWatchdogTimer.expires_after(period);
    FWatchdogTimer.async_wait([this](const asio::error_code& ec) {
        if (ec || FShutDown) return;
        FeedWatchdog();
        ScheduleWatchdog();
    });
}

void TVtDispatcherHost::FeedWatchdog() {
    // A main loop that turns says little when the dispatch thread is stuck
    // in a destination: then the keep-alive stops, and the service manager
    // restarts the service.
    const auto limit = std::min<std::chrono::steady_clock::duration>(FWatchdogInterval / 2, StallLimit);
    if (FThread && FThread->Stalled(limit)) {
        if (!FWatchdogWithheld) {
            FWatchdogWithheld = true;
            AddLogMessage(lmError, VtFormat(texts::WatchdogWithheld, Milliseconds(limit),
                                            static_cast<int>(FCore.Queue.Backlog())));
        }
        return;
    }
    if (FWatchdogWithheld) {
        FWatchdogWithheld = false;
        AddLogMessage(lmInfo, texts::WatchdogResumed);
    }
    os::NotifyWatchdog();
}

TVtDispatcherHost::TLoaded TVtDispatcherHost::LoadSettingsFile() {
    // The file is read once: the values taken and the mistakes reported come
    // from the same content.
    const std::string fileName = FSettings->SettingsFileName();
    TLoaded loaded;
    loaded.FileFound = os::FileExists(fileName);
    const TVtIniFile ini(fileName);
    FSettings->LoadFrom(ini);
    loaded.Problems = CheckSettingsIni(ini);
    return loaded;
}

void TVtDispatcherHost::ReportSettingsMistakes(const TLoaded& loaded) {
    const std::string fileName = FSettings->SettingsFileName();
    for (const TVtSettingsProblem& p : loaded.Problems) AddLogMessage(lmWarning, p.Describe(fileName));
}

bool TVtDispatcherHost::ApplyPort(const char* caption, int32_t wanted, int32_t (*get)(TVtDispatcherHost&),
                                  void (*set)(TVtDispatcherHost&, int32_t)) {
    if (get(*this) == wanted) return true;
    try {
        set(*this, wanted);
        return true;
    } catch (const std::exception& e) {
        AddLogMessage(lmError, VtFormat(texts::ReceiverPortFailed, std::string(caption), wanted, std::string(e.what())));
        return false;
    }
}

namespace {

// A receiver that was switched on before and still does not listen (its
// start failed, say on a port in use) starts again: its port may be free by
// now, or it has a new one. Switching it on again would do nothing, since it
// counts as on. `moved` is false when moving it to its port failed just now.
template <class TReceiver>
void ListenAgain(TReceiver& receiver, bool wasOn, bool moved) {
    if (wasOn && moved && receiver.Active() && !receiver.Listening()) receiver.Activate();
}

}  // namespace

bool TVtDispatcherHost::ApplyBindAddresses(bool& tcpMoved, bool& udpMoved, bool& tlsMoved) {
    std::vector<std::string> wanted;
    if (FOptions.BindAddresses) {
        wanted = *FOptions.BindAddresses;
    } else {
        TVtBindAddresses parsed = ParseBindAddresses(FSettings->BindAddress());
        for (const std::string& bad : parsed.Bad) AddLogMessage(lmError, VtFormat(texts::BindAddressBad, bad));
        if (!parsed.Bad.empty() && parsed.Addresses.empty()) {
            // Every address would be more than was asked for.
            AddLogMessage(lmError, texts::BindAddressNoneUsable);
            return false;
        }
        wanted = std::move(parsed.Addresses);
    }
    const auto move = [&](const char* caption, auto& receiver) {
        if (receiver.Addresses() == wanted) return true;
        try {
            receiver.SetAddresses(wanted);
            return true;
        } catch (const std::exception& e) {
            AddLogMessage(lmError, VtFormat(texts::ReceiverAddressesFailed, std::string(caption),
                                            BindAddressesText(wanted), std::string(e.what())));
            return false;
        }
    };
    tcpMoved = move("TCP", *FTcp) && tcpMoved;
    udpMoved = move("UDP", *FUdp) && udpMoved;
    tlsMoved = move("TLS", *FTlsReceiver) && tlsMoved;
    return true;
}

bool TVtDispatcherHost::LoadTlsContext() {
    const TVtTlsSettings& tls = FSettings->Tls();
    try {
        FTlsReceiver->SetContext(NewTlsReceiverContext(tls), tls.TrustClientCertificates);
        return true;
    } catch (const std::exception& e) {
        FTlsReceiver->SetContext(nullptr, false);
        AddLogMessage(lmError, VtFormat(texts::TlsReceiverNotStarted, std::string(e.what())));
        return false;
    }
}

void TVtDispatcherHost::ApplySettings() {
    const TVtDispatcherSettings& s = *FSettings;
    const bool tcpMoved = ApplyPort(
        "TCP", FOptions.TCPPort.value_or(s.TCPPort()), [](TVtDispatcherHost& h) { return h.FTcp->Port(); },
        [](TVtDispatcherHost& h, int32_t p) { h.FTcp->SetPort(p); });
    const bool udpMoved = ApplyPort(
        "UDP", FOptions.UDPPort.value_or(s.UDPPort()), [](TVtDispatcherHost& h) { return h.FUdp->Port(); },
        [](TVtDispatcherHost& h, int32_t p) { h.FUdp->SetPort(p); });
    // Port 0 keeps the TLS receiver off, rather than on a port the system picks.
    const int32_t tlsPort = s.Tls().Port;
    const bool tlsMoved =
        tlsPort == 0 || ApplyPort(
                            "TLS", tlsPort, [](TVtDispatcherHost& h) { return h.FTlsReceiver->Port(); },
                            [](TVtDispatcherHost& h, int32_t p) { h.FTlsReceiver->SetPort(p); });
    bool tcpPlaced = tcpMoved, udpPlaced = udpMoved, tlsPlaced = tlsMoved;
    const bool listen = ApplyBindAddresses(tcpPlaced, udpPlaced, tlsPlaced) && s.MonitorPorts();
    // The certificate and key are read again at every start and reload, so
    // that renewed files are used by the next connection.
    const bool tlsListen = listen && tlsPort != 0 && LoadTlsContext();
    const bool tcpWasOn = FTcp->Active(), udpWasOn = FUdp->Active(), tlsWasOn = FTlsReceiver->Active();
    FTcp->SetActive(listen);
    FUdp->SetActive(listen);
    FTlsReceiver->SetActive(tlsListen);
    ListenAgain(*FTcp, tcpWasOn, tcpPlaced);
    ListenAgain(*FUdp, udpWasOn, udpPlaced);
    ListenAgain(*FTlsReceiver, tlsWasOn, tlsPlaced);
    FTcpListening.store(FTcp->Listening() ? FTcp->ListeningPort() : 0, std::memory_order_release);
    FUdpListening.store(FUdp->Listening() ? FUdp->ListeningPort() : 0, std::memory_order_release);
    FTlsListening.store(FTlsReceiver->Listening() ? FTlsReceiver->ListeningPort() : 0, std::memory_order_release);
    const std::string monitoring = FOptions.MonitoringAddress.value_or(s.MonitoringAddress());
    if (FStarted && monitoring != FMonitoring->Address())
        AddLogMessage(lmSetting, VtFormat(texts::SettingMonitoringChanged, FMonitoring->Address(), monitoring));
    FMonitoring->Apply(monitoring);
    FCore.Queue.SetDisabled(s.Disabled());
    FCore.Queue.SetLimits(s.QueueMaxMessages(), int64_t{s.QueueMaxMegabytes()} * 1024 * 1024);
    FTcp->SetMaxConnections(s.MaxConnections());
    FTlsReceiver->SetMaxConnections(s.MaxConnections());
}

void TVtDispatcherHost::ReloadSettings() {
    if (!FStarted || FShutDown) return;
    // The service manager hears READY=1 again when the reload is over,
    // whether it changed something or not.
    os::NotifyReloading();
    const TSettingsSnapshot before(*FSettings);
    TLoaded loaded;
    try {
        loaded = LoadSettingsFile();
    } catch (const std::exception& e) {
        AddLogMessage(lmError,
                      VtFormat(texts::SettingsReloadFailed, FSettings->SettingsFileName(), std::string(e.what())));
        NotifyServiceReady();
        return;
    }
    const TSettingsSnapshot after(*FSettings);
    AddLogMessage(lmSetting, VtFormat(texts::SettingsReloaded, FSettings->SettingsFileName()));
    if (!loaded.FileFound) AddLogMessage(lmInfo, VtFormat(texts::SettingsFileMissing, FSettings->SettingsFileName()));
    ReportSettingsMistakes(loaded);

    const auto port = [&](const char* name, int32_t from, int32_t to, const std::optional<int32_t>& fixed) {
        if (from == to) return;
        if (fixed) {
            AddLogMessage(lmSetting, VtFormat(texts::SettingPortFromCommandLine, std::string(name), *fixed));
        } else {
            AddLogMessage(lmSetting, VtFormat(texts::SettingPortChanged, std::string(name), from, to));
        }
    };
    port("TCP", before.TCPPort, after.TCPPort, FOptions.TCPPort);
    port("UDP", before.UDPPort, after.UDPPort, FOptions.UDPPort);
    port("TLS", before.TLSPort, after.TLSPort, std::nullopt);
    if (before.BindAddresses != after.BindAddresses) {
        if (FOptions.BindAddresses) {
            AddLogMessage(lmSetting, VtFormat(texts::SettingBindAddressFromCommandLine,
                                              BindAddressesText(*FOptions.BindAddresses)));
        } else {
            AddLogMessage(lmSetting,
                          VtFormat(texts::SettingBindAddressChanged, before.BindAddresses, after.BindAddresses));
        }
    }
    if (before.MonitorPorts != after.MonitorPorts)
        AddLogMessage(lmSetting, VtFormat(texts::SettingMonitorPorts, OnOff(after.MonitorPorts)));
    if (before.Disabled != after.Disabled)
        AddLogMessage(lmSetting, VtFormat(texts::SettingDisabled, after.Disabled ? "disabled" : "enabled"));
    if (before.RestrictFolders != after.RestrictFolders)
        AddLogMessage(lmSetting, VtFormat(texts::SettingRestrictFolders, OnOff(after.RestrictFolders)));
    if (before.UIMode != after.UIMode)
        AddLogMessage(lmSetting, VtFormat(texts::SettingUIMode, static_cast<int>(before.UIMode),
                                          static_cast<int>(after.UIMode)));
    for (const auto& [name, blocked] : after.Categories) {
        bool found = false, was = false;
        for (const auto& [n, b] : before.Categories)
            if (n == name) found = true, was = b;
        if (!found || was != blocked)
            AddLogMessage(lmSetting, VtFormat(texts::SettingCategory, name, blocked ? "blocked" : "not blocked"));
    }
    for (const auto& [name, blocked] : before.Categories) {
        bool found = false;
        for (const auto& [n, b] : after.Categories) found = found || n == name;
        if (!found) AddLogMessage(lmSetting, VtFormat(texts::SettingCategory, name, "removed"));
    }
    if (before.FolderVariables != after.FolderVariables)
        AddLogMessage(lmSetting, VtFormat(texts::SettingFolderVariables, JoinLines(after.FolderVariables)));
    if (before.Blocked != after.Blocked) AddLogMessage(lmSetting, VtFormat(texts::SettingBlockedMessages, after.Blocked));
    if (before.QueueMaxMessages != after.QueueMaxMessages || before.QueueMaxMegabytes != after.QueueMaxMegabytes)
        AddLogMessage(lmSetting,
                      VtFormat(texts::SettingQueueLimits, after.QueueMaxMessages, after.QueueMaxMegabytes));

    ApplySettings();
    // Files kept open may now lie in folders that changed or became forbidden.
    if (FThread) FThread->RequestCloseFiles();
    NotifyServiceReady();
}

void TVtDispatcherHost::WaitForSignals() {
    FSignals.async_wait([this](const asio::error_code& ec, int sig) {
        if (ec) return;
        if (sig == SIGHUP) {
            // Shares the limit with the clients' requests: a signal sent in a
            // loop costs one reload a second, and none is lost.
            RequestReload();
            WaitForSignals();
        } else if (sig == SIGCHLD) {
            TVtLiveViewerTransporter::CollectEndedViewers();
            WaitForSignals();
        } else {
            Stop();
        }
    });
}

void TVtDispatcherHost::Run() {
    auto guard = asio::make_work_guard(FIo);
    FIo.run();
}

void TVtDispatcherHost::Stop() { FIo.stop(); }

void TVtDispatcherHost::Shutdown() {
    if (!FStarted || FShutDown) return;
    FShutDown = true;
    os::NotifyStopping();
    // What is queued is dispatched first, which may take the drain time.
    if (os::ServiceManagerListens()) os::NotifyStatus("Stopping: dispatching the queued messages");
    FStatusTimer.cancel();
    FWatchdogTimer.cancel();
    AddLogMessage(lmInfo, texts::HostStopping);
    // Receivers first, so nothing new arrives; then the dispatch thread
    // dispatches what is queued and ends (its destruction saves the
    // bindings); then every binding goes, and the destinations that deliver
    // on threads of their own get what is left of the drain time; then the
    // settings. Every message was acknowledged to its sender, so none is
    // thrown away while there is time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(FSettings->DrainSeconds());
    FReloadTimer.cancel();
    if (FMonitoring) FMonitoring->Close();
    FTcp->SetActive(false);
    FUdp->SetActive(false);
    FTlsReceiver->SetActive(false);
    FTcpListening.store(0);
    FUdpListening.store(0);
    FTlsListening.store(0);
    if (FLocal) FLocal->Close();
    FCopyData->SetActive(false);
    FThread->StopAfterDraining(deadline);
    FThread.reset();
    FCore.Registry.Clear();
    FStuckLanes = TVtDeliveryLanes::Finish(deadline);
    FTcp.reset();
    FUdp.reset();
    FTlsReceiver.reset();
    FLocal.reset();
    FCopyData.reset();
    AddLogMessage(lmInfo, texts::HostStopped);
    SetVtHost(nullptr);
    FSettings.reset();
}

}  // namespace vt
