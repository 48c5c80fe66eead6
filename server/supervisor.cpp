#include "server/supervisor.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "server/log.h"

namespace {

// How often the main thread reports the lines that --verbose held back.
constexpr auto kRequestLogFlush = std::chrono::seconds(1);

const char* SignalName(int signal)
{
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGUSR1:
            return "SIGUSR1";
        default:
            return "signal";
    }
}

timespec RealtimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

Supervisor::Supervisor(Server* server, const ServeOptions& options, MetricsFile* metrics,
                       Clock::duration watchdog)
    : server_(server),
      options_(options),
      metrics_(metrics),
      start_(Clock::now()),
      // Twice in each interval, as sd_watchdog_enabled(3) advises: a late
      // look still comes in time.
      watchdogLook_(watchdog / 2)
{
}

void Supervisor::Report(const char* occasion, const ServerCounters& counters)
{
    LogLine(LogPriority::kInfo, "counters%s: %s", occasion,
            FormatCountersLine(counters, Uptime()).c_str());
}

// The timers that are due: the request log's second, and the interval's round.
void Supervisor::Tick()
{
    if (options_.server.verbose) {
        server_->FlushRequestLog(RealtimeNow(), false);
    }
    const auto now = Clock::now();
    if (options_.statsInterval == 0 || now < nextRound_) {
        return;
    }
    const ServerCounters counters = server_->Counters();
    // The file first: whoever reads the line finds the file as new as the line.
    metrics_->Refresh(counters);
    if (options_.logStats) {
        Report("", counters);
    }
    const auto interval = std::chrono::seconds(options_.statsInterval);
    while (nextRound_ <= now) {
        nextRound_ += interval;
    }
}

// The watchdog's look, when it is due: WATCHDOG=1 only when every worker's
// heartbeat has moved since the last look. A worker that stands still is
// logged once, and again when every worker goes on.
void Supervisor::Watch(Clock::time_point now)
{
    if (watchdogLook_ == Clock::duration::zero() || now < nextLook_) {
        return;
    }
    nextLook_ = now + watchdogLook_;
    const std::vector<uint64_t> heartbeats = server_->Heartbeats();
    std::size_t standing = 0;  // the first worker that stood still, from 1; 0: none
    for (std::size_t i = 0; i < heartbeats.size() && standing == 0; ++i) {
        if (heartbeats[i] == heartbeats_[i]) {
            standing = i + 1;
        }
    }
    heartbeats_ = heartbeats;
    if (standing == 0) {
        if (standing_) {
            LogLine(LogPriority::kInfo,
                    "natwick-server: every worker makes progress again; systemd's watchdog is "
                    "told that the server is alive");
        }
        standing_ = false;
        sd_notify(0, "WATCHDOG=1");
        return;
    }
    if (!standing_) {
        LogLine(LogPriority::kWarning,
                "natwick-server: worker-%zu made no progress in %.1f s; systemd's watchdog is no "
                "longer told that the server is alive",
                standing, std::chrono::duration<double>(watchdogLook_).count());
    }
    standing_ = true;
}

// The earliest of the timers: the interval's round, the request log's
// second, the watchdog's look; Clock::time_point::max() for none.
Supervisor::Clock::time_point Supervisor::NextWake(Clock::time_point now) const
{
    Clock::time_point wake = Clock::time_point::max();
    if (options_.statsInterval > 0) {
        wake = nextRound_;
    }
    if (options_.server.verbose) {
        wake = std::min(wake, now + kRequestLogFlush);
    }
    if (watchdogLook_ > Clock::duration::zero()) {
        wake = std::min(wake, nextLook_);
    }
    return wake;
}

int Supervisor::Run(const sigset_t& signals)
{
    nextRound_ = start_ + std::chrono::seconds(options_.statsInterval);
    nextLook_ = Clock::now() + watchdogLook_;
    heartbeats_ = server_->Heartbeats();
    for (;;) {
        const auto now = Clock::now();
        const Clock::time_point wake = NextWake(now);
        timespec timeout{};
        if (wake != Clock::time_point::max() && wake > now) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
            timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        const bool timed = wake != Clock::time_point::max();
        const int signal = sigtimedwait(&signals, nullptr, timed ? &timeout : nullptr);
        if (signal == SIGINT || signal == SIGTERM) {
            return signal;
        }
        if (signal == SIGHUP || signal == SIGUSR1) {
            const ServerCounters counters = server_->Counters();
            metrics_->Refresh(counters);
            Report(signal == SIGHUP ? " (SIGHUP)" : " (SIGUSR1)", counters);
        }
        Tick();
        Watch(Clock::now());
    }
}

void Supervisor::Finish(const ServerCounters& counters, int stopSignal)
{
    server_->FlushRequestLog(RealtimeNow(), true);
    const std::string occasion = std::string(" at stop (") + SignalName(stopSignal) + ")";
    metrics_->Refresh(counters);
    Report(occasion.c_str(), counters);
}
