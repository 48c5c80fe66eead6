// The counters in the Prometheus text exposition format, and the file that
// holds them for node_exporter's textfile collector: written whole into a
// temporary file beside it and renamed over it, so that a reader sees either
// the old file or the new one, never a part.
#pragma once

#include <string>

#include "server/config.h"
#include "server/counters.h"

struct MetricsContext {
    double startTimeSeconds;  // since the Unix epoch
    unsigned workers;
    const char* version;
    ServerLimits limits;
};

// The counters, the limits in context, and the process's own figures read
// from /proc/self as it formats them.
std::string FormatMetrics(const ServerCounters& counters, const MetricsContext& context);

// Replaces the file at path with text; false with a message naming the
// file and the reason when it cannot. Whatever path names must be a regular
// file, a symbolic link (replaced itself, its target never touched) or
// nothing: a directory, FIFO, device or socket there is refused and stays
// as it is.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);
