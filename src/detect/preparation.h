// A detection's preparation: the three address texts resolved, the one UDP
// socket bound, the two server destinations built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osal.h"

constexpr std::size_t kAddressTextSize = 64;

// The socket's addresses: its own, bound, and the two server destinations.
struct DetectionAddresses {
    OSAL_Inet_Addr local;
    uint16_t localPort = 0;
    // The local address as the system writes addresses ("127.1" becomes
    // "127.0.0.1"), the form in which a server reports it.
    char localText[kAddressTextSize] = {};
    OSAL_Inet_Addr server1;
    OSAL_Inet_Addr server2;
};

// Resolves the local text: NAT_OK with its family, or the status of a
// resolver or family failure after its line on standard output.
int32_t ResolveLocal(const char* localIp, int* localFamily);

// Binds socket to localIp with a port that the system chooses, and learns
// that port: NAT_OK, or NAT_ERR_BIND after its debug line.
int32_t BindLocal(OSAL_Socket socket, int localFamily, const char* localIp,
                  DetectionAddresses* addresses);

// Resolves both server texts and builds their destinations: NAT_OK, or the
// status of the first failure after its line on standard output.
int32_t PrepareServers(const char* server1Ip, int32_t server1Port, const char* server2Ip,
                       int32_t server2Port, int localFamily, DetectionAddresses* addresses);
