// A detection's tests: each framed, announced, exchanged and read, in the
// order that the decision names them.
#pragma once

#include <cstdint>

#include "detect/preparation.h"
#include "osal.h"
#include "protocol/response_body.h"

struct TestSequenceOutcome {
    int32_t status = 0;  // NAT_OK, or NAT_ERR_BAD_RESPONSE
    int32_t natType = 0;
    // What test 1's answer reported; empty when it was not answered.
    NatMappedAddress firstMapping{};
};

// Runs the tests through the bound socket to the prepared destinations.
TestSequenceOutcome RunTestSequence(OSAL_Socket socket, const DetectionAddresses& addresses);
