/*
 * Every hook the dispatcher calls appends to a vector under one mutex, so calls from several
 * threads are kept in arrival order. The Log, CheckedPaths and Posted getters return copies taken
 * under that same lock, so a test can inspect them while the dispatcher keeps running. The
 * settings pointer is handed back as given and is not owned. The rules are std::function values
 * set by the test: with none set, IsPathAllowed answers true and LogFilePlace falls back to the
 * interface's default.
 */
#pragma once
// A dispatcher host for tests: records every dispatcher-log entry and every
// posted window message, answers IsPathAllowed and LogFilePlace from settable
// rules, and installs itself as the process-wide host for its lifetime.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/VtDispatcherGlobal.h"

namespace vt::test {

// The defaulted equality lets a test compare a whole expected vector of entries against Log().
struct TLogEntry {
    TLogMessageType Type;
    std::string Text;
    bool operator==(const TLogEntry&) const = default;
};

class TRecordingHost : public IVtDispatcherHost {
public:
    // FInstalled remembers whether this host registered itself, so only such a host clears the
    // registration again; with install false a test can build a host without replacing the current
    // one.
    explicit TRecordingHost(TVtDispatcherSettings* settings = nullptr, bool install = true)
        : FSettings(settings), FInstalled(install) {
        if (install) SetVtHost(this);
    }
    ~TRecordingHost() override {
        if (FInstalled) SetVtHost(nullptr);
    }
    // A copy would carry FInstalled and clear the process-wide host when it died while the
    // original still lived; the mutex is not copyable either.
    TRecordingHost(const TRecordingHost&) = delete;
    TRecordingHost& operator=(const TRecordingHost&) = delete;

    void AddLogMessage(TLogMessageType type, std::string_view text) override {
        std::lock_guard lock(FLock);
        FLog.push_back({type, std::string(text)});
    }
    TVtDispatcherSettings* Settings() override { return FSettings; }
    void SetSettings(TVtDispatcherSettings* settings) { FSettings = settings; }

    // The path is recorded before the rule runs, so rejected paths appear in CheckedPaths too. The
    // rule is called while FLock is held.
    bool IsPathAllowed(const std::string& path) override {
        std::lock_guard lock(FLock);
        FCheckedPaths.push_back(path);
        return FPathRule ? FPathRule(path) : true;
    }
    void SetPathRule(std::function<bool(const std::string&)> rule) {
        std::lock_guard lock(FLock);
        FPathRule = std::move(rule);
    }

    // Where log files may be reached: by the rule when one is set, else as
    // the interface's default (from IsPathAllowed).
    std::optional<TVtLogFilePlace> LogFilePlace(const std::string& name) override {
        // The rule is copied out under the lock and called after it is released. The interface's
        // default consults IsPathAllowed, which locks FLock again, and std::mutex is not
        // recursive.
        std::function<std::optional<TVtLogFilePlace>(const std::string&)> rule;
        {
            std::lock_guard lock(FLock);
            rule = FPlaceRule;
        }
        return rule ? rule(name) : IVtDispatcherHost::LogFilePlace(name);
    }
    void SetPlaceRule(std::function<std::optional<TVtLogFilePlace>(const std::string&)> rule) {
        std::lock_guard lock(FLock);
        FPlaceRule = std::move(rule);
    }

    void PostWindowMessage(uint32_t msg) override {
        std::lock_guard lock(FLock);
        FPosted.push_back(msg);
    }

    std::vector<TLogEntry> Log() const {
        std::lock_guard lock(FLock);
        return FLog;
    }
    std::vector<std::string> CheckedPaths() const {
        std::lock_guard lock(FLock);
        return FCheckedPaths;
    }
    std::vector<uint32_t> Posted() const {
        std::lock_guard lock(FLock);
        return FPosted;
    }
    void ClearLog() {
        std::lock_guard lock(FLock);
        FLog.clear();
    }

private:
    // Mutable so the const getters can lock it.
    mutable std::mutex FLock;
    TVtDispatcherSettings* FSettings;
    bool FInstalled;
    std::vector<TLogEntry> FLog;
    std::vector<std::string> FCheckedPaths;
    std::vector<uint32_t> FPosted;
    std::function<bool(const std::string&)> FPathRule;
    std::function<std::optional<TVtLogFilePlace>(const std::string&)> FPlaceRule;
};

}  // namespace vt::test
