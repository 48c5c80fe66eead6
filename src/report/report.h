// The procedure behind NatReport_Run: address preparation, three bound
// sockets, the two phases of tests, and the conclusions.
#pragma once

#include <cstdint>

#include "natwick_report.h"
#include "protocol/response_body.h"
#include "report/classify.h"
#include "report/loss.h"
#include "report/port_allocation.h"

// The caller's arguments, checked for null and range by the API face.
struct ReportArguments {
    const char* localIp;
    const char* server1Ip;
    int32_t server1Port;
    int32_t server1AltPort;  // 0: the tests to A:Q and B:Q are skipped
    const char* server2Ip;
    int32_t server2Port;
    uint64_t waitMicros;  // per phase
};

struct ReportOutcome {
    ReportFindings findings;
    NatMappedAddress publicMapping{};         // X's mapping from A:P; empty when unanswered
    uint16_t localPort = 0;                   // X's bound port
    LossEstimate loss;                        // over the whole report
    PortAllocation allocation;                // from X's mappings and its local port
    uint32_t unreadableAnswers = 0;           // dropped: they reported no mapping
    uint32_t foreignAnswers = 0;              // dropped: from elsewhere than their routes
    int32_t protocol = NAT_PROTOCOL_NATWICK;  // NatProtocol
    NatMappedAddress stunOther{};             // the other address a STUN server named
    uint16_t stunOtherReason = NAT_STUN_OTHER_USED;
    uint32_t errorAnswers = 0;  // STUN error responses
};

// Runs the report; the runtime must be started. Returns NAT_OK with *outcome
// filled, or a negative status with *outcome untouched.
int32_t RunReport(const ReportArguments& arguments, ReportOutcome* outcome);

// Runs the report against a STUN server at server1Ip:server1Port, the rest
// of arguments unused; the runtime must be started. Returns NAT_OK or
// NAT_STUN_ONE_ADDRESS with *outcome filled, or another negative status
// with *outcome untouched.
int32_t RunStunReport(const ReportArguments& arguments, ReportOutcome* outcome);
