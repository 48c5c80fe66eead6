// After a detection that no answer reached ("UDP blocked"): one more mapping
// request tells a closed port from a silent path. A host on which nothing
// listens on the port answers with ICMP port unreachable, and a connected
// socket that asks for errors hears of it; a firewall that drops, or a server
// of another kind, stays silent. server_probe_linux.cpp and
// server_probe_win32.cpp hold the sending and the wait.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/options.h"

namespace natwick_cli {

// How long the probe waits for an error to come back.
constexpr int kProbeWaitMs = 300;

enum class ProbeOutcome {
    kSilent,           // no error within the wait (an answer counts as none)
    kPortUnreachable,  // the server's host reported that nothing listens on the port
    kNotSent,          // no socket, or the send failed: nothing learned
};

// The probe's datagram: a mapping request as the detection's first test
// sends it, framed by the library's own protocol code.
std::vector<uint8_t> ProbeRequest();

// Sends ProbeRequest() to server (ipText and port) from a fresh socket and
// waits up to kProbeWaitMs for an error.
ProbeOutcome ProbeServer(const ServerEndpoint& server);

}  // namespace natwick_cli
