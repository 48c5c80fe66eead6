// The loss a report measures on its own copies, and when silence counts.
#include "report/loss.h"

#include <cmath>

namespace {

// z for a one-sided 90 % bound: enough for two answered copies out of two on
// a clean path to make ten silent copies (one wait at the default spacing)
// strong evidence, as the report's timing promises.
constexpr double kZ = 1.2815515655446004;
constexpr double kSilenceChance = 0.001;

bool Answered(const CopyHistory& test, uint64_t now)
{
    for (int i = 0; i < test.count; ++i) {
        const uint64_t answered = test.copies[i].answeredMicros;
        if (answered != 0 && answered <= now) {
            return true;
        }
    }
    return false;
}

}  // namespace

LossEstimate EstimateLoss(const CopyHistory* tests, int count, uint64_t now)
{
    LossEstimate estimate;
    for (int t = 0; t < count; ++t) {
        for (int i = 0; i < tests[t].count; ++i) {
            const CopyRecord& copy = tests[t].copies[i];
            if (copy.answeredMicros != 0 && copy.answeredMicros <= now &&
                copy.answeredMicros - copy.sentMicros > estimate.roundTripMicros) {
                estimate.roundTripMicros = copy.answeredMicros - copy.sentMicros;
            }
        }
    }
    for (int t = 0; t < count; ++t) {
        if (!Answered(tests[t], now)) {
            continue;  // silent throughout: perhaps a filter, not loss
        }
        for (int i = 0; i < tests[t].count; ++i) {
            const CopyRecord& copy = tests[t].copies[i];
            const bool answered = copy.answeredMicros != 0 && copy.answeredMicros <= now;
            if (!answered && copy.sentMicros + estimate.roundTripMicros > now) {
                continue;  // perhaps still on its way
            }
            ++estimate.counted;
            if (!answered) {
                ++estimate.lost;
            }
        }
    }
    return estimate;
}

double LossUpperBound(const LossEstimate& estimate)
{
    if (estimate.counted == 0) {
        return 1.0;
    }
    const double n = estimate.counted;
    const double p = estimate.lost / n;
    const double z2 = kZ * kZ;
    const double centre = p + z2 / (2 * n);
    const double spread = kZ * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
    const double bound = (centre + spread) / (1 + z2 / n);
    return bound < 1.0 ? bound : 1.0;
}

int SettledCopies(const CopyHistory& test, const LossEstimate& estimate, uint64_t now)
{
    int settled = 0;
    for (int i = 0; i < test.count; ++i) {
        if (test.copies[i].sentMicros + estimate.roundTripMicros <= now) {
            ++settled;
        }
    }
    return settled;
}

bool SilenceIsEvidence(int copies, const LossEstimate& estimate)
{
    if (estimate.counted == 0) {
        return true;
    }
    return std::pow(LossUpperBound(estimate), copies) < kSilenceChance;
}
