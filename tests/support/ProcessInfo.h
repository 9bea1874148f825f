#pragma once
// What /proc shows of a running process: its open descriptors and the
// processor time it has used.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vt::test {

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

}  // namespace vt::test
