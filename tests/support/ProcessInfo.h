#pragma once
// What /proc shows of a running process: its open descriptors, the
// processor time it has used and its resident memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vt::test {

// The sanitizers' runtime checks memory through a pipe of its own and opens
// files to report, so a program built with them fails inside the sanitizer
// once it has no descriptor left. Tests that starve a program of descriptors
// therefore run only in builds without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool VtBuiltWithSanitizers = true;
#else
inline constexpr bool VtBuiltWithSanitizers = false;
#endif

struct TOpenDescriptor {
    int Fd = -1;
    // What it refers to: a path, "socket:[inode]", "pipe:[inode]",
    // "anon_inode:[eventpoll]" and the like.
    std::string Target;
    bool CloseOnExec = false;
};

// The descriptors the process has open now (one that closes while they are
// read is left out).
inline std::vector<TOpenDescriptor> OpenDescriptors(int32_t pid) {
    namespace fs = std::filesystem;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::vector<TOpenDescriptor> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
        TOpenDescriptor d;
        d.Fd = std::stoi(entry.path().filename().string());
        d.Target = fs::read_symlink(entry.path(), ec).string();
        if (ec) continue;
        // "flags:" holds the open flags in octal; O_CLOEXEC is 02000000.
        std::ifstream info(proc / "fdinfo" / entry.path().filename());
        std::string line;
        while (std::getline(info, line))
            if (line.rfind("flags:", 0) == 0) d.CloseOnExec = (std::stoul(line.substr(6), nullptr, 8) & 02000000) != 0;
        out.push_back(d);
    }
    return out;
}

// The processor time that all threads of the process have used so far.
inline std::chrono::nanoseconds CpuTime(int32_t pid) {
    namespace fs = std::filesystem;
    std::chrono::nanoseconds total{0};
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long onCpu = 0;
        if (in >> onCpu) total += std::chrono::nanoseconds(onCpu);
    }
    return total;
}

// The share of one core that the process uses over `window` (1 when one of
// its threads runs all the time).
inline double CoreShare(int32_t pid, std::chrono::milliseconds window) {
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds before = CpuTime(pid);
    std::this_thread::sleep_for(window);
    const std::chrono::nanoseconds used = CpuTime(pid) - before;
    const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(used.count()) / static_cast<double>(elapsed.count());
}

// The number of the process's threads; 0 when it cannot be read.
inline long ThreadCount(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return 0;
}

// The process's resident memory (VmRSS) in bytes; 0 when it cannot be read.
inline uint64_t ResidentBytes(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        uint64_t kib = 0;
        fields >> kib;
        return kib * 1024;
    }
    return 0;
}

}  // namespace vt::test
