// What natwick-server's main thread does while the workers answer: it waits
// for signals and timers. SIGHUP and SIGUSR1 log the counters and rewrite the
// metrics file, and the server goes on; SIGINT and SIGTERM stop it. Every
// interval it logs the counters and rewrites the metrics file, as asked, and
// with --verbose it reports each second the lines that were held back.
// Under systemd's watchdog (WatchdogSec=, which sets WATCHDOG_USEC) it looks
// at the workers' heartbeats every half interval and tells systemd
// WATCHDOG=1 only when each has moved since the last look; a worker that
// stands still is logged once, and systemd, told nothing more, restarts the
// server.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "server/config.h"
#include "server/counters.h"
#include "server/metrics_file.h"
#include "server/server.h"

class Supervisor {
public:
    using Clock = std::chrono::steady_clock;

    // server, options and metrics stay the caller's and outlive it; watchdog
    // is the interval of systemd's watchdog, zero for none.
    Supervisor(Server* server, const ServeOptions& options, MetricsFile* metrics,
               Clock::duration watchdog);

    // Waits for signals and timers until SIGINT or SIGTERM, which it returns.
    int Run(const sigset_t& signals);
    // The counters at the stop, to the log and the metrics file.
    void Finish(const ServerCounters& counters, int stopSignal);

private:
    double Uptime() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    Clock::time_point NextWake(Clock::time_point now) const;
    void Report(const char* occasion, const ServerCounters& counters);
    void Tick();
    void Watch(Clock::time_point now);

    Server* server_;
    const ServeOptions& options_;
    MetricsFile* metrics_;
    const Clock::time_point start_;
    Clock::time_point nextRound_;
    // The watchdog: how often it looks, when next, each worker's heartbeat
    // at the last look, and whether a worker stood still then.
    const Clock::duration watchdogLook_;
    Clock::time_point nextLook_;
    std::vector<uint64_t> heartbeats_;
    bool standing_ = false;
};
