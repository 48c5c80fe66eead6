// The metrics file (--metrics-file), rewritten whole each time by
// metrics.cpp's writer; a failure is logged when it begins and when it ends,
// not every interval in between.
#pragma once

#include <string>

#include "server/counters.h"
#include "server/metrics.h"

class MetricsFile {
public:
    // The file at path, empty for none, with the counters in context.
    MetricsFile(std::string path, const MetricsContext& context);

    // Writes the file now; false with a message naming the file and the
    // reason when it cannot.
    bool Write(const ServerCounters& counters, std::string* error);
    // Rewrites the file, if there is one, and logs what changed: the first
    // failure of a kind, and that the file is written again.
    void Refresh(const ServerCounters& counters);

private:
    const std::string path_;
    const MetricsContext context_;
    std::string lastError_;
};
