#include "server/serve.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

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
    return (*listener)->Open(options.metricsListen, error);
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
    if (!server.Open(&error)) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        return kExitUsage;
    }
    const MetricsContext context{RealtimeSeconds(), options.server.workers, version};
    MetricsFile metrics(options.metricsFile, context);
    if (!options.metricsFile.empty() && !metrics.Write(ServerCounters{}, &error)) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        return kExitMetricsFile;
    }
    std::unique_ptr<MetricsListener> listener;
    if (!OpenListener(options, server, context, &listener, &error)) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        return kExitUsage;
    }
    Supervisor supervisor(&server, options, &metrics);
    server.Start();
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
