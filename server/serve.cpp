#include "server/serve.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "server/log.h"
#include "server/metrics.h"
#include "server/metrics_file.h"
#include "server/metrics_listener.h"
#include "server/server.h"
#include "server/start_lines.h"
#include "server/supervisor.h"

namespace {

// Seconds since the Unix epoch, now.
double RealtimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Tells systemd how the server stands when it started the server with
// NOTIFY_SOCKET set (Type=notify); nothing otherwise.
void Notify(const std::string& state)
{
    sd_notify(0, state.c_str());
}

// The interval of systemd's watchdog when the unit sets WatchdogSec= (it
// passes WATCHDOG_USEC); zero otherwise.
std::chrono::microseconds WatchdogInterval()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        return std::chrono::microseconds::zero();
    }
    return std::chrono::microseconds(usec);
}

// How long an idle worker sleeps at most under the watchdog, -1 for no
// bound: an eighth of its interval, so that each of the supervisor's looks
// (every half interval) sees each idle worker's heartbeat move several times.
int LongestIdleMs(std::chrono::microseconds watchdog)
{
    if (watchdog == std::chrono::microseconds::zero()) {
        return -1;
    }
    const auto eighth = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 8);
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(eighth.count(), 1, 60000));
}

// The signals that the supervisor waits for, blocked: the workers inherit
// this mask, so only the supervisor takes them.
sigset_t BlockServerSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int taken : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        sigaddset(&signals, taken);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// GET /metrics as --metrics-listen asks; none without it. Workers publish
// their counters once per batch and a scrape reads them with relaxed loads,
// so the HTTP thread never holds a worker up.
bool OpenListener(const ServeOptions& options, const Server& server, const MetricsContext& context,
                  std::unique_ptr<MetricsListener>* listener, std::string* error)
{
    if (options.metricsListen.empty()) {
        return true;
    }
    *listener = std::make_unique<MetricsListener>(
        [&server, context] { return FormatMetrics(server.Counters(), context); });
    if (!(*listener)->Open(options.metricsListen, error)) {
        return false;
    }
    for (const std::string& warning : (*listener)->Warnings()) {
        LogLine(LogPriority::kWarning, "natwick-server: %s", warning.c_str());
    }
    return true;
}

}  // namespace

int Serve(const ServeOptions& options, const char* version)
{
    // A reader of stderr or stdout that has gone away costs lines, not the server.
    signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = BlockServerSignals();
    ConfigureLogLines(options.timestamps);

    Server server(options.server, version);
    std::string error;
    if (!server.Check(&error)) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        return kExitUsage;
    }
    if (!server.Open(&error)) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        return kExitBind;
    }
    const MetricsContext context{RealtimeSeconds(), options.server.workers, version,
                                 server.Limits()};
    MetricsFile metrics(options.metricsFile, context);
    if (!options.metricsFile.empty() && !metrics.Write(ServerCounters{}, &error)) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        return kExitMetricsFile;
    }
    std::unique_ptr<MetricsListener> listener;
    if (!OpenListener(options, server, context, &listener, &error)) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        return kExitBind;
    }
    const std::chrono::microseconds watchdog = WatchdogInterval();
    Supervisor supervisor(&server, options, &metrics, watchdog);
    server.Start(LongestIdleMs(watchdog));
    LogSteering(server);
    LogStart(server, options, version, listener.get());
    for (const std::string& endpoint : server.Endpoints()) {
        std::printf("listening on %s\n", endpoint.c_str());
    }
    std::fflush(stdout);
    Notify(ReadyStatus(server, listener.get()));

    const int stopSignal = supervisor.Run(signals);
    Notify("STOPPING=1");
    if (listener != nullptr) {
        listener->Close();
    }
    const ServerCounters counters = server.Stop();
    supervisor.Finish(counters, stopSignal);
    std::fputs(FormatCounters(counters).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}
