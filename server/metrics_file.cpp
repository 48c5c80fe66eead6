/*
 * Renders the counters with the context kept at construction and swaps the text into place,
 * remembering the last failure message between refreshes.
 */
#include "server/metrics_file.h"

#include <utility>

#include "server/log.h"

MetricsFile::MetricsFile(std::string path, const MetricsContext& context)
    : path_(std::move(path)), context_(context)
{
}

bool MetricsFile::Write(const ServerCounters& counters, std::string* error)
{
    return WriteFileAtomically(path_, FormatMetrics(counters, context_), error);
}

void MetricsFile::Refresh(const ServerCounters& counters)
{
    if (path_.empty()) {
        return;
    }
    std::string error;
    const bool written = Write(counters, &error);
    // Failures A, A, B, then two successes log A, B and one recovery.
    if (!written && error != lastError_) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
    } else if (written && !lastError_.empty()) {
        LogLine(LogPriority::kInfo, "natwick-server: the metrics file %s is written again",
                path_.c_str());
    }
    // Empty means the last refresh succeeded; a direct Write leaves this unchanged.
    lastError_ = written ? "" : error;
}
