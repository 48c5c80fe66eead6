// The per-source rate limit: a token bucket of `burst` tokens that refills at
// `perSecond` tokens a second, each request taking one. Kept as one number per
// source, the time at which its bucket would be full again (the generic cell
// rate algorithm, which is the token bucket in other words): a request passes
// when that time is at most burst - 1 intervals ahead of now, and moves it one
// interval on. A zero state is a full bucket. Pure: the caller passes the time.
#pragma once

#include <cstdint>

struct TokenBucket {
    uint64_t intervalNs;   // the time one token takes to come back
    uint64_t toleranceNs;  // (burst - 1) intervals
};

// The bucket for perSecond tokens a second (at least 1) and a burst of at least 1.
TokenBucket MakeTokenBucket(uint32_t perSecond, uint32_t burst);

// Takes one token from the bucket whose state is *state at time nowNs (a clock
// that never goes back); false, and the state unchanged, when it is empty.
bool TakeToken(const TokenBucket& bucket, uint64_t nowNs, uint64_t* state);
