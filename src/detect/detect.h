// The detection procedure behind Stun_GetNATType.
#pragma once

#include <cstdint>

#include "osal.h"
#include "protocol/response_body.h"

// What a detection that ran found out.
struct DetectionResult {
    int32_t natType = 0;
    bool answered = false;             // test 1 was answered: publicMapping holds its mapping
    NatMappedAddress publicMapping{};  // the mapping that the server reported to test 1
};

// Resolves the three address texts, binds one UDP socket to localIp, runs
// the tests and classifies the path. All pointers must be valid. Returns
// NAT_OK with *result filled, or a negative status with *result untouched.
int32_t DetectNatType(const char* localIp, const char* server1Ip, int32_t server1Port,
                      const char* server2Ip, int32_t server2Port, DetectionResult* result);
