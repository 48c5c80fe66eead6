// What a point holds and whether its load saturated, apart from how it is
// measured (throughput.cpp), so that the verdicts can be tested alone.
#include <algorithm>
#include <cstddef>

#include "statistics.h"
#include "throughput.h"

// An absent contender and one without rates both give 0, which callers take as not measured.
double Point::Rate(const std::string& name) const
{
    auto found = results.find(name);
    return found == results.end() ? 0 : Median(found->second.rates);
}

// The highest loss of the rounds, not their median. A contender that is present must have at least
// one loss recorded.
double Point::WorstLoss(const std::string& name) const
{
    auto found = results.find(name);
    return found == results.end()
               ? 0
               : *std::max_element(found->second.losses.begin(), found->second.losses.end());
}

// Divides round by round before taking the median, so that what slows a whole round weighs on both
// sides. Rates 100, 200, 300 against 100, 50, 200 give 1, 4 and 1.5, hence 1.5, where the medians
// alone would give 2.
double Point::Ratio(const std::string& a, const std::string& b) const
{
    auto first = results.find(a);
    auto second = results.find(b);
    if (first == results.end() || second == results.end()) {
        return 0;
    }
    std::vector<double> ratios;
    for (std::size_t round = 0; round < first->second.rates.size(); ++round) {
        // Rounds are paired by index; at() throws if b has fewer of them than a.
        const double other = second->second.rates.at(round);
        ratios.push_back(other > 0 ? first->second.rates[round] / other : 0);
    }
    return Median(ratios);
}

double Point::BusyNanosPerAnswer(const std::string& name) const
{
    auto found = results.find(name);
    // Without answers there is nothing to divide by. 2 busy seconds over 1,000,000 answers are
    // 2000 ns.
    return found == results.end() || found->second.answers <= 0
               ? 0
               : 1e9 * found->second.busySeconds / found->second.answers;
}

double Point::BusyFraction(const std::string& name) const
{
    auto found = results.find(name);
    return found == results.end() || found->second.coreSeconds <= 0
               ? 0
               : found->second.busySeconds / found->second.coreSeconds;
}

// The batched echo serves as the yardstick: it must beat the plain echo outright, no other
// contender may exceed it, and its cores must be about as busy as the busiest contender's, within
// kBusyShare. A tie with the plain echo fails, a tie with another contender passes.
bool Saturated(const Point& point)
{
    const double batched = point.Rate(kBatchedEcho);
    if (batched <= 0 || batched <= point.Rate(kPlainEcho)) {
        return false;
    }
    double busiest = 0;
    for (const auto& [name, measured] : point.results) {
        if (name != kBatchedEcho && point.Rate(name) > batched) {
            return false;
        }
        busiest = std::max(busiest, point.BusyFraction(name));
    }
    return point.BusyFraction(kBatchedEcho) >= kBusyShare * busiest;
}

// Grows the plan step by step, with a cap on each number. 4 threads, 32 sockets and 4 in flight
// become 6, 48 and 6 after one raise, then 9, 64 (capped from 72) and 8 after two.
LoadPlan RaisedLoad(const LoadPlan& base, unsigned raises)
{
    LoadPlan plan = base;
    for (unsigned raise = 0; raise < raises; ++raise) {
        plan.inFlight = std::min(plan.inFlight + 2, 32u);
        // Half is rounded up here, so that a single thread still grows to 2.
        plan.threads = std::min(plan.threads + (plan.threads + 1) / 2, 64u);
        plan.socketsPerThread = std::min(plan.socketsPerThread + plan.socketsPerThread / 2, 64u);
    }
    return plan;
}
