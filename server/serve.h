// The life of natwick-server on its main thread once the flags are read: it
// opens the server, writes the start-up lines, then waits for signals and
// timers while the workers answer. SIGHUP and SIGUSR1 log the counters and
// the server goes on; SIGINT and SIGTERM stop it, and its counters go to the
// log and, as before, to stdout. Every interval it logs the counters and
// rewrites the metrics file, as asked.
#pragma once

#include <string>

#include "server/server.h"

constexpr int kExitUsage = 2;        // a bad flag, or an address it cannot use or bind
constexpr int kExitMetricsFile = 3;  // the metrics file cannot be written at start

struct ServeOptions {
    ServerConfig server;
    bool timestamps = false;     // --timestamps
    unsigned statsInterval = 0;  // seconds between two rounds of the below; 0: none
    bool logStats = false;       // each round logs the counters
    std::string metricsFile;     // each round rewrites it; empty: none
    std::string metricsListen;   // ADDRESS:PORT that serves GET /metrics; empty: none
};

// Runs the server until SIGINT or SIGTERM; the process's exit status.
int Serve(const ServeOptions& options, const char* version);
