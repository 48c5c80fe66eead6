/*
 * Keeps the main thread asleep until a signal or the nearest timer, then acts on what woke it. Run
 * is the loop: a stop signal ends it at once, and any other wake goes on to Tick, which judges by
 * the steady clock whether a round is due. Finish takes the signal that Run returned and reports
 * the counters under its name.
 */
#include "server/supervisor.h"

#include <time.h>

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

Supervisor::Supervisor(Server* server, const ServeOptions& options, MetricsFile* metrics)
    : server_(server), options_(options), metrics_(metrics), start_(Clock::now())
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
    // Skips the rounds that were missed, so a late wake gives one report and the rounds keep their
    // places counted from the start: with an interval of 10, a round due at 20 and a wake at 47,
    // the next is at 50.
    while (nextRound_ <= now) {
        nextRound_ += interval;
    }
}

int Supervisor::Run(const sigset_t& signals)
{
    nextRound_ = start_ + std::chrono::seconds(options_.statsInterval);
    for (;;) {
        const auto now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        if (options_.statsInterval > 0) {
            wake = nextRound_;
        }
        if (options_.server.verbose && now + kRequestLogFlush < wake) {
            wake = now + kRequestLogFlush;
        }
        timespec timeout{};
        // A wake time already past leaves the timeout at zero, so the wait below returns at once
        // and Tick runs the overdue round.
        if (wake != Clock::time_point::max() && wake > now) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
            timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        const bool timed = wake != Clock::time_point::max();
        // The signals must be blocked in every thread, or one could be delivered elsewhere instead
        // of being taken here. A null timeout waits without limit; a timeout or an interruption
        // gives -1, which matches no signal below and falls through to Tick.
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
    }
}

void Supervisor::Finish(const ServerCounters& counters, int stopSignal)
{
    server_->FlushRequestLog(RealtimeNow(), true);
    const std::string occasion = std::string(" at stop (") + SignalName(stopSignal) + ")";
    metrics_->Refresh(counters);
    Report(occasion.c_str(), counters);
}
