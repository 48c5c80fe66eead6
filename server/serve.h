// The life of natwick-server on its main thread once the flags are read: it
// opens the server, writes the start-up lines (start_lines.h), then waits
// for signals and timers while the workers answer (supervisor.h). SIGHUP and
// SIGUSR1 log the counters and the server goes on; SIGINT and SIGTERM stop
// it, and its counters go to the log and, as before, to stdout. Every
// interval it logs the counters and rewrites the metrics file
// (metrics_file.h), as asked.
#pragma once

#include "server/config.h"

constexpr int kExitUsage = 2;        // a bad flag, or an address it cannot use or bind
constexpr int kExitMetricsFile = 3;  // the metrics file cannot be written at start

// Runs the server until SIGINT or SIGTERM; the process's exit status.
int Serve(const ServeOptions& options, const char* version);
