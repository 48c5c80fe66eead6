// The life of natwick-server on its main thread once the flags are read: it
// opens the server, writes the start-up lines (start_lines.h), then waits
// for signals and timers while the workers answer (supervisor.h). SIGHUP and
// SIGUSR1 log the counters and the server goes on; SIGINT and SIGTERM stop
// it, and its counters go to the log and, as before, to stdout. Every
// interval it logs the counters and rewrites the metrics file
// (metrics_file.h), as asked.
#pragma once

#include "server/config.h"

// A failed bind may pass once an address is up, so a supervisor may start the
// server again after 2; after a usage error (BSD's EX_USAGE) no new start
// can succeed until the configuration changes (the unit's
// RestartPreventExitStatus=).
constexpr int kExitBind = 2;         // a socket it cannot bind or open
constexpr int kExitMetricsFile = 3;  // the metrics file cannot be written at start
constexpr int kExitUsage = 64;       // a bad flag, or a configuration that no start can serve

// Runs the server until SIGINT or SIGTERM; the process's exit status.
int Serve(const ServeOptions& options, const char* version);
