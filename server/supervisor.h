// What natwick-server's main thread does while the workers answer: it waits
// for signals and timers. SIGHUP and SIGUSR1 log the counters and rewrite the
// metrics file, and the server goes on; SIGINT and SIGTERM stop it. Every
// interval it logs the counters and rewrites the metrics file, as asked, and
// with --verbose it reports each second the lines that were held back.
#pragma once

#include <signal.h>

#include <chrono>

#include "server/config.h"
#include "server/counters.h"
#include "server/metrics_file.h"
#include "server/server.h"

class Supervisor {
public:
    // server, options and metrics stay the caller's and outlive it.
    Supervisor(Server* server, const ServeOptions& options, MetricsFile* metrics);

    // Waits for signals and timers until SIGINT or SIGTERM, which it returns.
    int Run(const sigset_t& signals);
    // The counters at the stop, to the log and the metrics file.
    void Finish(const ServerCounters& counters, int stopSignal);

private:
    using Clock = std::chrono::steady_clock;

    double Uptime() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    void Report(const char* occasion, const ServerCounters& counters);
    void Tick();

    Server* server_;
    const ServeOptions& options_;
    MetricsFile* metrics_;
    const Clock::time_point start_;
    Clock::time_point nextRound_;
};
