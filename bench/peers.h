// The peers that the bench measures natwick-server beside: Debian's stund and
// coturn's turnserver in STUN-only mode, each run as a child process on
// loopback, pinned to the cores of the point, and the binding requests that
// the load generator sends them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "load_generator.h"
#include "osal.h"

// A child process with its output discarded; killed when it goes.
class PeerProcess {
public:
    // Starts argv under taskset on cores (all cores when empty); throws
    // std::runtime_error when it cannot start.
    PeerProcess(const std::vector<std::string>& argv, const std::vector<int>& cores);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

private:
    pid_t pid_;
};

// "0-3" or "2,5" for taskset.
std::string CoreList(const std::vector<int>& cores);
// A UDP port that is free on both addresses right now.
uint16_t FreeUdpPort(const char* first, const char* second);
// Sends request to target until something answers, for up to seconds.
bool AnswersWithin(const OSAL_Inet_Addr& target, const Datagram& request, double seconds);

// RFC 3489 binding request (stund): type 0x0001, length 0, 16-byte transaction id.
Datagram Rfc3489BindingRequest(unsigned id);
// RFC 5389 binding request (coturn): the magic cookie and a 12-byte transaction id.
Datagram Rfc5389BindingRequest(unsigned id);

// The installed programs, "" when missing.
std::string FindProgram(const char* name);
