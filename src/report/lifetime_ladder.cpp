/*
 * Turns a longest delay into an ascending ladder of test delays, and the rungs' states into a
 * range for the lifetime. Bracket relies on the ascending order that BuildLadder gives.
 */
#include "report/lifetime_ladder.h"

namespace {

// The rungs from 5 s up: dense where NATs commonly time out (RFC 4787 asks
// for at least two minutes; many keep 30 s or less), a minute apart beyond.
constexpr uint32_t kStandardRungs[] = {5,   10,  15,  20,  30,  45,  60,  90, 120,
                                       180, 240, 300, 360, 420, 480, 540, 600};
constexpr uint32_t kShortLadderLimit = 5;

}  // namespace

int BuildLadder(uint32_t maxSeconds, uint32_t* delays)
{
    int count = 0;
    delays[count++] = 1;
    // The standard rungs start at 5 s, so shorter limits are filled second by second: 4 gives 1,
    // 2, 3, 4.
    if (maxSeconds < kShortLadderLimit) {
        for (uint32_t delay = 2; delay <= maxSeconds; ++delay) {
            delays[count++] = delay;
        }
        return count;
    }
    for (const uint32_t delay : kStandardRungs) {
        if (delay <= maxSeconds && count < kMaxLifetimeRungs) {
            delays[count++] = delay;
        }
    }
    // A limit between rungs becomes the last one: 100 gives 1, 5 up to 90, then 100.
    if (delays[count - 1] != maxSeconds && count < kMaxLifetimeRungs) {
        delays[count++] = maxSeconds;
    }
    return count;
}

LifetimeBracket Bracket(const uint32_t* delays, const RungState* states, int count)
{
    LifetimeBracket bracket;
    for (int i = 0; i < count; ++i) {
        if (states[i] == RungState::kAnswered) {
            bracket.lowerSeconds = delays[i];
            ++bracket.answered;
        }
        bracket.decided += states[i] != RungState::kPending ? 1 : 0;
    }
    // A second pass, since it needs the final lowerSeconds: 15 answered with 10 and 20 lost gives
    // 15 to 20, inconsistent.
    for (int i = 0; i < count; ++i) {
        if (states[i] != RungState::kLost) {
            continue;
        }
        if (delays[i] < bracket.lowerSeconds) {
            bracket.inconsistent = true;
        } else if (bracket.upperSeconds == 0) {
            bracket.upperSeconds = delays[i];
        }
    }
    return bracket;
}
