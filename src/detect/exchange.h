// One request sent with retries, and the wait for its answer.
#pragma once

#include <cstdint>

#include "osal.h"

// Sends request to destination in up to five attempts of five sends and waits
// at most one second per attempt for a datagram that echoes the request's
// sequence with NAT_CMD_RSP. On success the answer lies in answer (1024 bytes)
// from offset 0, its length in receivedLength, and the result is 1; else 0.
int32_t ExchangeNatMsg(OSAL_Socket socket, const OSAL_Inet_Addr* destination,
                       const uint8_t* request, int32_t requestLength, uint8_t* answer,
                       int32_t* receivedLength);
