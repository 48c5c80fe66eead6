/*
 * Puts into words what an opened server is doing: a warning and a start line for the log, and the
 * status string for sd_notify. The functions only read the Server, the options and the listener,
 * and they take ports and the steering result from the Server, which has them once Open has
 * succeeded.
 */
#include "server/start_lines.h"

#include <cstdio>
#include <cstring>

#include "server/log.h"
#include "server/metrics_listener.h"
#include "server/server.h"

namespace {

std::string MiB(std::size_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

}  // namespace

// The start line: version, addresses, ports, workers, and what else is on.
void LogStart(const Server& server, const ServeOptions& options, const char* version,
              const MetricsListener* listener)
{
    const ServerConfig& config = options.server;
    std::string limit = "rate limit off";
    if (config.rateLimit) {
        // Without steering, a source's packets may be spread over several workers that each count
        // alone. At 10 requests/s and 4 workers, one source could then get up to 40, so the line
        // says which case holds.
        limit = "rate limit " + std::to_string(config.ratePerSecond) + " requests/s, burst " +
                std::to_string(config.rateBurst) +
                (server.SteeringError() == 0 ? ", per source" : ", per source in each worker");
    }
    std::string extras =
        config.stun ? ", STUN served (RFC 8489, RFC 5780, RFC 3489)" : ", STUN off";
    if (config.stunSoftware) {
        extras += " with SOFTWARE";
    }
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
    // Endpoints 0 and 2 differ in address, 0 and 1 in port, so these three cover both addresses
    // and both ports. The temporary strings behind the c_str() calls live until LogLine returns.
    LogLine(LogPriority::kInfo,
            "natwick-server %s starting: addresses %s and %s, ports %d and %d, %u %s, %s, "
            "%zu sources per worker (%s in all)%s",
            version, AddressText(server.Endpoint(0)).c_str(),
            AddressText(server.Endpoint(2)).c_str(), OSAL_GetAddrPort(&server.Endpoint(0)),
            OSAL_GetAddrPort(&server.Endpoint(1)), config.workers,
            config.workers == 1 ? "worker" : "workers", limit.c_str(), config.sourceTableSize,
            MiB(server.SourceTableBytes()).c_str(), extras.c_str());
}

// What systemd shows for the running server: its endpoints, the protocols
// it serves, and where the metrics are served.
std::string ReadyStatus(const Server& server, const MetricsListener* listener)
{
    // sd_notify takes one assignment per line, so the text added to STATUS below must hold no
    // newline.
    std::string status = "READY=1\nSTATUS=listening on";
    // A space follows "on" before the first endpoint, then a comma stands before each later one.
    const char* separator = " ";
    for (const std::string& endpoint : server.Endpoints()) {
        status += separator + endpoint;
        separator = ", ";
    }
    status += server.ServesStun() ? "; serving natwick and STUN" : "; serving natwick, STUN off";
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
