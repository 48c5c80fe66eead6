// The detection procedure behind Stun_GetNATType.
#pragma once

#include <cstdint>

#include "osal/osal.h"

// Writes the dotted text of an IPv4 entry into text (64 bytes) and gives 1;
// leaves text alone for IPv6 and gives 1; prints a line and gives 0 otherwise.
int get_ipFromAddrInfo(char* text, const struct addrinfo* entry);
