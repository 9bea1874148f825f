#pragma once
// Runs a built program as a user would: arguments, standard input from a
// text, standard output and error captured, the exit status returned.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/VtOsProcess.h"
#include "support/TempFolders.h"

namespace vt::test {

struct TToolResult {
    int Status = -1;
    std::string Out;
    std::string Err;
};

class TToolRunner {
public:
    explicit TToolRunner(const TTempFolders& folders) : FDir(folders.Root() / "tool-io") {
        std::filesystem::create_directories(FDir);
    }

    // Starts the program; its output goes to files named after `tag`.
    int32_t Start(const std::vector<std::string>& argv, const std::string& tag, const std::string* input = nullptr) {
        os::TProcessOptions o;
        o.StdoutFile = (FDir / (tag + ".out")).string();
        o.StderrFile = (FDir / (tag + ".err")).string();
        if (input != nullptr) {
            o.StdinFile = (FDir / (tag + ".in")).string();
            TTempFolders::WriteFile(o.StdinFile, *input);
        } else {
            o.StdinFile = "/dev/null";
        }
        return os::StartProcess(argv, o);
    }

    std::string Out(const std::string& tag) const { return ReadIfThere(FDir / (tag + ".out")); }
    std::string Err(const std::string& tag) const { return ReadIfThere(FDir / (tag + ".err")); }

    // Waits for the program's end (killing it after `timeout`).
    TToolResult Finish(int32_t pid, const std::string& tag, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        TToolResult r;
        const std::optional<int> status = os::WaitProcess(pid, timeout);
        if (!status) {
            os::SignalProcess(pid, "KILL");
            os::WaitProcess(pid, std::chrono::seconds(5));
            ADD_FAILURE() << "the program did not end in time";
        } else {
            r.Status = *status;
        }
        r.Out = Out(tag);
        r.Err = Err(tag);
        return r;
    }

    TToolResult Run(const std::vector<std::string>& argv, const std::string* input = nullptr) {
        const std::string tag = "run" + std::to_string(++FRuns);
        return Finish(Start(argv, tag, input), tag);
    }
    TToolResult Run(const std::vector<std::string>& argv, const std::string& input) { return Run(argv, &input); }

    // Waits until `done` holds for the text of the program's standard output.
    template <class Pred>
    bool WaitForOutput(const std::string& tag, Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (done(Out(tag))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done(Out(tag));
    }

private:
    static std::string ReadIfThere(const std::filesystem::path& p) {
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) return {};
        return TTempFolders::ReadFile(p);
    }

    std::filesystem::path FDir;
    int FRuns = 0;
};

}  // namespace vt::test
