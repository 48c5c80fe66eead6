// The figures behind the process_* metrics that Prometheus' client libraries
// export for every program (metrics.cpp writes them), read from /proc/self
// alone: the unit's ProcSubset=pid hides the rest of /proc (/proc/stat with
// the boot time, from which a process's start would be reckoned), so the
// start time is the one the server records.
#pragma once

#include <cstdint>
#include <optional>

struct ProcessStats {
    std::optional<double> cpuSeconds;       // user and system time
    std::optional<uint64_t> residentBytes;  // resident set size
    std::optional<uint64_t> openFds;        // descriptors open now
    std::optional<uint64_t> maxFds;         // the soft limit; none when unlimited
};

// Reads the process's own figures now; a figure that cannot be read stays
// empty. From any thread.
ProcessStats ReadProcessStats();
