// How a NAT allocates public ports, read from X's mappings and its local
// port: pure, no sockets, no clock, so every combination is tested as a
// table.
#pragma once

#include <cstdint>

// One of X's mappings, by its public port.
struct PortSample {
    bool known = false;  // answered
    uint16_t port = 0;
};

// X's mappings in the order their requests were sent: A:P in phase 1 (Y's
// and Z's flows follow it), then A:Q, B:P and B:Q back to back in phase 2.
struct PortSamples {
    uint16_t localPort = 0;
    PortSample first;        // A:P
    PortSample phaseTwo[3];  // A:Q, B:P, B:Q
    // Every answered phase-2 request was answered to its first copy, so its
    // mapping was made in the order sent, before later tests' flows.
    bool phaseTwoInLine = true;
};

struct PortAllocation {
    int32_t kind = 0;  // NatPortAllocation
    int32_t step = 0;  // the constant step of a sequential allocation, else 0
};

// The first of these that holds:
//   fewer than two mappings known (A:P among them)         -> unknown
//   every known public port equals the local port          -> preserved
//   every known public port equals A:P's                   -> one port
//   A:Q, B:P and B:Q known, distinct from each other and
//   from A:P, and B:P - A:Q equals B:Q - B:P               -> sequential
//   all four known, at least three distinct ports, every
//   phase-2 mapping made in line                           -> random
//   otherwise                                              -> unknown
// A:P stays out of the step: Y's and Z's flows took ports after it.
PortAllocation ClassifyPortAllocation(const PortSamples& samples);
