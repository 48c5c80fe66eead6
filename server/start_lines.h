// What natwick-server says once it has opened: the warning when the kernel
// refused to steer each source address to one worker, the start line
// (version, addresses, ports, workers, and what else is on), and the status
// that systemd shows for the running server.
#pragma once

#include <string>

#include "server/config.h"

class MetricsListener;
class Server;

void LogSteering(const Server& server);
// listener: the one that serves GET /metrics, null for none.
void LogStart(const Server& server, const ServeOptions& options, const char* version,
              const MetricsListener* listener);
// "READY=1" and the endpoints, for sd_notify.
std::string ReadyStatus(const Server& server, const MetricsListener* listener);
