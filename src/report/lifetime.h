// The procedure behind NatLifetime_Run and NatLifetime_RunStun: one bound
// socket per rung, the mapping and delayed requests of the first second (over
// STUN: each rung's opening Binding request, and RESPONSE-PORT probes from a
// socket of their own once each rung's delay has passed), then the wait for
// the answers, with the bracket handed to the progress function as the rungs
// are decided.
#pragma once

#include <cstdint>

#include "natwick_report.h"
#include "report/wire.h"

// The caller's arguments, checked for null and range by the API face.
struct LifetimeArguments {
    const char* localIp;
    const char* serverIp;
    int32_t serverPort;
    uint32_t maxSeconds;
    NatLifetimeProgress progress;  // may be null
    void* context;
    // natwick's delayed requests, or STUN's RESPONSE-PORT probes
    WireProtocol protocol = WireProtocol::kNatwick;
};

// Runs the measurement; the runtime must be started. Fills the whole of
// *result (its size field included) on NAT_OK and NAT_ERR_LIFETIME_CANCELLED,
// and leaves it untouched otherwise.
int32_t RunLifetime(const LifetimeArguments& arguments, uint64_t startMicros, NatLifetime* result);
