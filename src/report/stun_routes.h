// Where a STUN report's change tests and phase-2 requests go: the server's
// one address A:P given by the caller, and the other address B:Q that its
// first answer named. The address comes from an answer, so it must keep the
// rules of a hairpin target before anything is sent to it. No sockets.
#pragma once

#include <cstdint>

#include "osal.h"
#include "report/wire.h"

struct StunRoutes {
    uint16_t reason = 0;          // NatStunOtherReason: NAT_STUN_OTHER_USED when both are known
    bool otherPortKnown = false;  // A:Q: Z's change-port route, X's request to A:Q
    OSAL_Inet_Addr otherPort;
    bool secondKnown = false;  // B:P and B:Q: Y's change route, X's requests there
    OSAL_Inet_Addr secondary;
    OSAL_Inet_Addr secondaryOtherPort;
};

// The routes from the first answer's reading (its other address, if it
// named one), the server's address A:P, the local family and X's local
// address text. An other address that is A:P itself, of another family, or
// no ordinary unicast address (loopback only from loopback) gives no route;
// one with A's IP address and another port gives A:Q alone.
StunRoutes ChooseStunRoutes(const AnswerReading& first, const OSAL_Inet_Addr& primary,
                            int localFamily, const char* localText);
