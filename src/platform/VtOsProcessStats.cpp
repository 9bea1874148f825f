/*
 * Reads figures about the running process from /proc and getrusage; each one is optional and stays
 * unset when its source cannot be read or parsed. The start time is the boot time from /proc/stat
 * plus the process's start tick count converted to seconds.
 */
#include "platform/VtOsProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vt::os {

namespace {

std::optional<uint64_t> ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    // The second figure of statm is resident pages: 1000 pages at a 4096-byte page size give
    // 4096000 bytes.
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<uint64_t> OpenFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    uint64_t n = 0;
    // The leading-dot test skips "." and "..", which are not descriptors.
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    // The descriptor of the listing itself was counted.
    return n > 0 ? n - 1 : 0;
}

std::optional<double> BootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            double t = 0;
            if (in >> t) return t;
            return std::nullopt;
        }
        // Each key's line is skipped up to its newline, reading at most 1 MiB.
        in.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

std::optional<double> StartTime() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The program's name, field 2, may hold blanks and parentheses: the
    // fields after it start behind the last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // close + 2 skips ") " and starts at field 3. For example, 250000 ticks at 100 ticks per
    // second add 2500 seconds to the boot time.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields 3 to 21, then 22: the start time in clock ticks since boot.
    for (int i = 3; i <= 21; ++i)
        if (!(rest >> field)) return std::nullopt;
    double ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    const std::optional<double> boot = BootTime();
    if (!boot) return std::nullopt;
    return *boot + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

TProcessStats ReadProcessStats() {
    TProcessStats s;
    s.ResidentBytes = ResidentBytes();
    s.OpenFds = OpenFds();
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        // User and system time together, microseconds summed before dividing: 1 s 600000 us plus 0
        // s 500000 us give 2.1 seconds.
        s.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    s.StartTimeSeconds = StartTime();
    return s;
}

}  // namespace vt::os
