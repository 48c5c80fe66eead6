#include "serve.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log.h"
#include "metrics.h"
#include "metrics_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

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

double SecondsOf(const timespec& when)
{
    return static_cast<double>(when.tv_sec) + static_cast<double>(when.tv_nsec) / 1e9;
}

// The metrics file, rewritten whole each time; a failure is logged when it
// begins and when it ends, not every interval in between.
class MetricsFile {
public:
    MetricsFile(const ServeOptions& options, const MetricsContext& context)
        : path_(options.metricsFile), context_(context)
    {
    }

    bool Write(const ServerCounters& counters, std::string* error)
    {
        return WriteFileAtomically(path_, FormatMetrics(counters, context_), error);
    }

    void Refresh(const ServerCounters& counters)
    {
        if (path_.empty()) {
            return;
        }
        std::string error;
        const bool written = Write(counters, &error);
        if (!written && error != lastError_) {
            LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        } else if (written && !lastError_.empty()) {
            LogLine(LogPriority::kInfo, "natwick-server: the metrics file %s is written again",
                    path_.c_str());
        }
        lastError_ = written ? "" : error;
    }

private:
    const std::string path_;
    const MetricsContext context_;
    std::string lastError_;
};

// Tells systemd how the server stands when it started the server with
// NOTIFY_SOCKET set (Type=notify); nothing otherwise.
void Notify(const std::string& state)
{
    sd_notify(0, state.c_str());
}

// Everything that the main thread does while the workers answer.
class Supervisor {
public:
    Supervisor(Server* server, const ServeOptions& options, MetricsFile* metrics)
        : server_(server), options_(options), metrics_(metrics), start_(Clock::now())
    {
    }

    // Waits for signals and timers until SIGINT or SIGTERM, which it returns.
    int Run(const sigset_t& signals);
    // The counters at the stop, to the log and the metrics file.
    void Finish(const ServerCounters& counters, int stopSignal);

private:
    double Uptime() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    void Report(const char* occasion, const ServerCounters& counters);
    void Tick();

    Server* server_;
    const ServeOptions& options_;
    MetricsFile* metrics_;
    const Clock::time_point start_;
    Clock::time_point nextRound_;
};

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
    }
}

void Supervisor::Finish(const ServerCounters& counters, int stopSignal)
{
    server_->FlushRequestLog(RealtimeNow(), true);
    const std::string occasion = std::string(" at stop (") + SignalName(stopSignal) + ")";
    metrics_->Refresh(counters);
    Report(occasion.c_str(), counters);
}

std::string MiB(std::size_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// The start line: version, addresses, ports, workers, and what else is on.
void LogStart(const Server& server, const ServeOptions& options, const char* version,
              const MetricsListener* listener)
{
    const ServerConfig& config = options.server;
    std::string limit = "rate limit off";
    if (config.rateLimit) {
        limit = "rate limit " + std::to_string(config.ratePerSecond) + " requests/s, burst " +
                std::to_string(config.rateBurst) +
                (server.SteeringError() == 0 ? ", per source" : ", per source in each worker");
    }
    std::string extras;
    if (options.logStats) {
        extras += ", counters every " + std::to_string(options.statsInterval) + " s";
    }
    if (!options.metricsFile.empty()) {
        extras += ", metrics in " + options.metricsFile + " every " +
                  std::to_string(options.statsInterval) + " s";
    }
    if (listener != nullptr) {
        extras += ", metrics at http://" + listener->Endpoint() + "/metrics";
    }
    if (config.verbose) {
        extras += ", verbose";
    }
    LogLine(LogPriority::kInfo,
            "natwick-server %s starting: addresses %s and %s, ports %d and %d, %u %s, %s, "
            "%zu sources per worker (%s in all)%s",
            version, AddressText(server.Endpoint(0)).c_str(),
            AddressText(server.Endpoint(2)).c_str(), OSAL_GetAddrPort(&server.Endpoint(0)),
            OSAL_GetAddrPort(&server.Endpoint(1)), config.workers,
            config.workers == 1 ? "worker" : "workers", limit.c_str(), config.sourceTableSize,
            MiB(server.SourceTableBytes()).c_str(), extras.c_str());
}

// What systemd shows for the running server: its endpoints, and where the
// metrics are served.
std::string ReadyStatus(const Server& server, const MetricsListener* listener)
{
    std::string status = "READY=1\nSTATUS=listening on";
    const char* separator = " ";
    for (const std::string& endpoint : server.Endpoints()) {
        status += separator + endpoint;
        separator = ", ";
    }
    if (listener != nullptr) {
        status += "; metrics at http://" + listener->Endpoint() + "/metrics";
    }
    return status;
}

void LogSteering(const Server& server)
{
    if (server.SteeringError() != 0) {
        LogLine(LogPriority::kWarning,
                "natwick-server: the kernel refused to steer each source address to one worker "
                "(%s): a source may meet every worker, and the rate limit and the detections "
                "count in each",
                std::strerror(server.SteeringError()));
    }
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

    Server server(options.server);
    std::string error;
    if (!server.Open(&error)) {
        LogLine(LogPriority::kError, "natwick-server: %s", error.c_str());
        return kExitUsage;
    }
    const MetricsContext context{SecondsOf(RealtimeNow()), options.server.workers, version};
    MetricsFile metrics(options, context);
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
