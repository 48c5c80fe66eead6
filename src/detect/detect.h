// The detection procedure behind Stun_GetNATType.
#pragma once

#include <cstdint>

#include "osal.h"

// Resolves the three address texts, binds one UDP socket to localIp, runs
// the tests and classifies the path. All pointers must be valid. Returns
// NAT_OK with the type code stored through natType and the reported public
// address in g_natIp, or a negative status with both left as they were.
int32_t DetectNatType(const char* localIp, const char* server1Ip, int32_t server1Port,
                      const char* server2Ip, int32_t server2Port, int32_t* natType);

// Writes the dotted text of an IPv4 entry into text (64 bytes) and gives 1;
// leaves text alone for IPv6 and gives 1; prints a line and gives 0 otherwise.
int get_ipFromAddrInfo(char* text, const struct addrinfo* entry);
