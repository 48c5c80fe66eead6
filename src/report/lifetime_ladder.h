// The lifetime measurement's pure half: the ladder of delays for a longest
// delay, and the bracket that the rungs decided so far give. No I/O.
#pragma once

#include <cstdint>

#include "natwick_report.h"

constexpr int kMaxLifetimeRungs = NAT_LIFETIME_MAX_RUNGS;

// Fills delays (kMaxLifetimeRungs entries) with the ladder for maxSeconds
// (2 to 600), ascending, the 1 s control rung first, and gives its length.
int BuildLadder(uint32_t maxSeconds, uint32_t* delays);

enum class RungState { kPending, kAnswered, kLost };

struct LifetimeBracket {
    uint32_t lowerSeconds = 0;  // the longest rung answered; 0: none yet
    uint32_t upperSeconds = 0;  // the shortest rung lost above it; 0: none
    bool inconsistent = false;  // a rung below lowerSeconds was lost
    uint32_t answered = 0;
    uint32_t decided = 0;
};

// The bracket of count rungs (delays ascending, as BuildLadder gives them).
LifetimeBracket Bracket(const uint32_t* delays, const RungState* states, int count);
