#include "throughput.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "cores.h"
#include "statistics.h"

double Point::Rate(const std::string& name) const
{
    auto found = results.find(name);
    return found == results.end() ? 0 : Median(found->second.rates);
}

double Point::WorstLoss(const std::string& name) const
{
    auto found = results.find(name);
    return found == results.end()
               ? 0
               : *std::max_element(found->second.losses.begin(), found->second.losses.end());
}

double Point::Ratio(const std::string& a, const std::string& b) const
{
    auto first = results.find(a);
    auto second = results.find(b);
    if (first == results.end() || second == results.end()) {
        return 0;
    }
    std::vector<double> ratios;
    for (std::size_t round = 0; round < first->second.rates.size(); ++round) {
        const double other = second->second.rates.at(round);
        ratios.push_back(other > 0 ? first->second.rates[round] / other : 0);
    }
    return Median(ratios);
}

Point MeasurePoint(const BenchOptions& options, const Environment& environment, unsigned cores)
{
    std::vector<std::unique_ptr<Contender>> contenders;
    contenders.push_back(
        NatwickContender(kNatwick, options.server, cores, environment.rateLimitSwitch));
    contenders.push_back(EchoContender(kBatchedEcho, cores, kEchoBatch));
    contenders.push_back(EchoContender(kPlainEcho, cores, 0));
    if (!environment.turnserver.empty()) {
        contenders.push_back(CoturnContender(environment.turnserver, cores));
    }
    if (cores == 1 && !environment.stund.empty()) {
        contenders.push_back(StundContender(environment.stund));
    }
    const bool firstOrLast = cores == options.cores.front() || cores == options.cores.back();
    if (environment.rateLimitSwitch && firstOrLast) {
        contenders.push_back(NatwickContender(kNatwickDefault, options.server, cores, false));
    }
    LoadPlan plan;
    plan.cores = OtherCores(cores);
    // One sender thread per core that it may use: fewer leave a server that
    // shares all cores waiting on the load rather than on the kernel.
    const std::size_t loadCores = plan.cores.empty() ? MachineCores() : plan.cores.size();
    plan.threads = options.senders != 0 ? options.senders
                                        : unsigned(std::clamp<std::size_t>(loadCores, 2, 16));
    plan.seconds = options.seconds;
    plan.sources = options.sources;
    Point point;
    point.cores = cores;
    for (int round = 0; round < options.rounds; ++round) {
        for (const auto& contender : contenders) {
            plan.requests = contender->requests;
            const LoadResult result = RunClosedLoop(contender->address, plan);
            Measured& measured = point.results[contender->name];
            measured.rates.push_back(result.AnswersPerSecond());
            measured.losses.push_back(result.LossRate());
        }
    }
    return point;
}
