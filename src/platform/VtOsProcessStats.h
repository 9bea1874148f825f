#pragma once
// This process's own figures, as monitoring systems expect them of every
// program: resident memory, open descriptors, CPU time and start time.

#include <cstdint>
#include <optional>

namespace vt::os {

struct TProcessStats {
    std::optional<uint64_t> ResidentBytes;
    std::optional<uint64_t> OpenFds;
    double CpuSeconds = 0;  // user and system
    // Seconds since the Unix epoch; nullopt when it cannot be learnt.
    std::optional<double> StartTimeSeconds;
};

// Read now; a figure the system does not tell stays unset.
TProcessStats ReadProcessStats();

}  // namespace vt::os
