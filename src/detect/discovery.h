// RFC 3489's discovery over the socket: the tests of a detection, each
// framed, announced, exchanged and read, in the order that the decision names.
#pragma once

#include <cstdint>

#include "detect/preparation.h"
#include "osal.h"
#include "protocol/response_body.h"

struct DiscoveryOutcome {
    int32_t status = 0;  // NAT_OK, or NAT_ERR_BAD_RESPONSE
    int32_t natType = 0;
    // What test 1's answer reported; empty when it was not answered.
    NatMappedAddress firstMapping{};
};

// Runs the tests through the bound socket to the prepared destinations.
DiscoveryOutcome RunDiscovery(OSAL_Socket socket, const DetectionAddresses& addresses);
