/*
 * Turns a rate and a burst into two spans in nanoseconds, then passes or refuses each request by
 * comparing one stored time with now.
 */
#include "server/client_state/token_bucket.h"

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;

}  // namespace

TokenBucket MakeTokenBucket(uint32_t perSecond, uint32_t burst)
{
    const uint64_t rate = perSecond == 0 ? 1 : perSecond;
    // Adding half the rate rounds to the nearest nanosecond: 6,000 a second gives 166,667 ns.
    uint64_t interval = (kNanosPerSecond + rate / 2) / rate;
    if (interval == 0) {
        interval = 1;
    }
    const uint64_t depth = burst == 0 ? 1 : burst;
    return TokenBucket{interval, (depth - 1) * interval};
}

bool TakeToken(const TokenBucket& bucket, uint64_t nowNs, uint64_t* state)
{
    // A time already past counts as now, so idling earns no more than a full burst and the
    // subtraction below cannot wrap.
    const uint64_t full = *state > nowNs ? *state : nowNs;
    if (full - nowNs > bucket.toleranceNs) {
        return false;
    }
    *state = full + bucket.intervalNs;
    return true;
}
