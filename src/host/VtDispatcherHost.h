#pragma once
// The dispatcher host: owns the settings, the receivers and the dispatch
// thread, keeps the dispatcher log, decides which folders log files may use,
// and runs the main event loop (the local channel, UDP datagrams, signals and
// the reload request that window message 1106 stands for).

#include "net/VtAsio.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/VtDispatcherSettings.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtRateLimiter.h"
#include "dispatch/VantrelDispatcher.h"
#include "host/VtDispatcherLog.h"
#include "host/VtSettingsCheck.h"

namespace vt {

class TVtCopyDataReceiver;
class TVtTcpReceiver;
class TVtTlsReceiver;
class TVtUdpReceiver;
class TVtLocalChannelServer;
class TVtMonitoring;
struct TVtMonitoringSources;

struct TVtHostOptions {
    std::string SettingsFile;  // "" = VtDispatcher.ini in the dispatcher's data folder
    std::optional<int32_t> TCPPort;  // from the command line; wins over the settings
    std::optional<int32_t> UDPPort;
    // From the command line, already checked: the addresses the TCP and UDP
    // receivers listen on (ParseBindAddresses); wins over the settings.
    std::optional<std::vector<std::string>> BindAddresses;
    // From the command line, already checked: "ADDRESS:PORT" of the
    // monitoring endpoint; wins over the settings.
    std::optional<std::string> MonitoringAddress;
};

class TVtDispatcherHost : public IVtDispatcherHost {
public:
    TVtDispatcherHost(TVtDispatcherCore& core, TVtDispatcherLog& log, TVtHostOptions options);
    ~TVtDispatcherHost() override;
    TVtDispatcherHost(const TVtDispatcherHost&) = delete;
    TVtDispatcherHost& operator=(const TVtDispatcherHost&) = delete;

    // IVtDispatcherHost
    void AddLogMessage(TLogMessageType type, std::string_view text) override { FLog.Write(type, text); }
    TVtDispatcherSettings* Settings() override { return FSettings.get(); }
    bool IsPathAllowed(const std::string& path) override;
    std::optional<TVtLogFilePlace> LogFilePlace(const std::string& name) override;
    void PostWindowMessage(uint32_t msg) override;
    TVtListeningPorts ListeningPorts() override;

    // Starts everything in order; false (with the reason logged) when the
    // dispatcher cannot run.
    bool Start();
    // Runs the main loop until a stop is asked for (SIGTERM, SIGINT, Stop).
    void Run();
    // Asks the main loop to end; safe from any thread.
    void Stop();
    // Stops everything in order (also done by the destructor).
    void Shutdown();

    // Reloads the settings file and applies what changed (main thread).
    void ReloadSettings();
    // A reload asked for by a client or SIGHUP (main thread): runs at most
    // once a second; a request within a second of the last reload runs when
    // that second is over, and requests in between make that one reload.
    void RequestReload();
    static constexpr std::chrono::milliseconds ReloadInterval{1000};
    // How often the service manager's status line is brought up to date.
    static constexpr std::chrono::seconds StatusInterval{5};
    // The longest the dispatch thread may go without finishing a pass while
    // messages wait before /health reports it and the watchdog is no longer
    // told that all is well (shorter for the watchdog when its half interval
    // is).
    static constexpr std::chrono::seconds StallLimit{10};

    asio::io_context& IoContext() { return FIo; }

    // Why the dispatcher is not healthy now (empty when it is): the dispatch
    // thread stuck with messages waiting, a receiver that should listen and
    // does not. Main thread.
    std::vector<std::string> HealthProblems() const;
    // The monitoring endpoint's port, 0 when there is none (for tests).
    uint16_t MonitoringPort() const;
    // The JSON answer to a status question on the local socket ("status" or
    // "bindings"); "" for anything else. Main thread.
    std::string StatusAnswer(std::string_view what);

private:
    struct TLoaded {
        bool FileFound = false;
        std::vector<TVtSettingsProblem> Problems;
    };
    // Reads the settings file into FSettings; throws when it cannot be read.
    TLoaded LoadSettingsFile();
    // Each mistake found in the file as a warning.
    void ReportSettingsMistakes(const TLoaded& loaded);
    void ApplySettings();
    // Moves both receivers to the addresses in force (the command line's,
    // else the settings'), logging bad entries. False when they cannot
    // listen there (logged): nothing usable was given, or a move failed.
    bool ApplyBindAddresses(bool& tcpMoved, bool& udpMoved, bool& tlsMoved);
    // Reads the [TLS] files again and hands the TLS receiver the new
    // context; false (logged) when there is no usable one.
    bool LoadTlsContext();
    // False when the receiver could not be moved to the port (logged).
    bool ApplyPort(const char* caption, int32_t wanted, int32_t (*get)(TVtDispatcherHost&),
                   void (*set)(TVtDispatcherHost&, int32_t));
    void WaitForSignals();
    // What the monitoring endpoint and the status questions report on.
    TVtMonitoringSources MonitoringSources();
    // The service manager (VtOsServiceNotify): ready, the status line every
    // StatusInterval, and the watchdog's keep-alive every half interval
    // while the dispatch thread makes progress. Main loop only.
    void NotifyServiceReady();
    std::string ServiceStatusText() const;
    void ScheduleServiceStatus();
    void StartWatchdog();
    void ScheduleWatchdog();
    void FeedWatchdog();

    TVtDispatcherCore& FCore;
    TVtDispatcherLog& FLog;
    TVtHostOptions FOptions;
    asio::io_context FIo;
    asio::signal_set FSignals;
    TVtRateLimiter FReloadLimit{ReloadInterval};
    asio::steady_timer FReloadTimer{FIo};
    asio::steady_timer FStatusTimer{FIo};
    asio::steady_timer FWatchdogTimer{FIo};
    std::chrono::microseconds FWatchdogInterval{0};  // 0: no watchdog
    bool FWatchdogWithheld = false;
    // The receivers' ports, for the dispatch thread (ListeningPorts).
    std::atomic<uint16_t> FTcpListening{0};
    std::atomic<uint16_t> FUdpListening{0};
    std::atomic<uint16_t> FTlsListening{0};
    std::unique_ptr<TVtDispatcherSettings> FSettings;
    std::unique_ptr<TVtCopyDataReceiver> FCopyData;
    std::unique_ptr<TVtLocalChannelServer> FLocal;
    std::unique_ptr<TVtTcpReceiver> FTcp;
    std::unique_ptr<TVtUdpReceiver> FUdp;
    std::unique_ptr<TVtTlsReceiver> FTlsReceiver;
    std::unique_ptr<TVtDispatchThread> FThread;
    std::unique_ptr<TVtMonitoring> FMonitoring;
    bool FStarted = false;
    bool FShutDown = false;
    // Delivery threads still stuck with a remote when the stop ended.
    int FStuckLanes = 0;
};

}  // namespace vt
