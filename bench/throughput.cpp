/*
 * Measures one core count by running each contender under the same closed-loop load, and repeats
 * the whole set with a heavier load until it saturates or the raises run out. The contenders are
 * built once and stay up through the raises; the vector in MeasurePoint owns them, and they are
 * destroyed when it returns. The results of a lighter load are dropped, so a Point describes its
 * last load only.
 */
#include "throughput.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "cores.h"
#include "statistics.h"

namespace {

// plan is taken by value because each contender's requests and check are written into it; the
// caller's load keeps its own.
void MeasureRounds(const BenchOptions& options,
                   const std::vector<std::unique_ptr<Contender>>& contenders, LoadPlan plan,
                   Point* point)
{
    // Samples are appended below, so without this the rounds of a lighter load would mix with
    // those of the raised one.
    point->results.clear();
    const std::vector<int> serverCores = FirstCores(point->cores);
    for (int round = 0; round < options.rounds; ++round) {
        for (const auto& contender : contenders) {
            plan.requests = contender->traffic.requests;
            plan.check = contender->traffic.check;
            const double busyBefore = BusySeconds(serverCores);
            const auto start = std::chrono::steady_clock::now();
            const LoadResult result = RunClosedLoop(contender->address, plan);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            Measured& measured = point->results[contender->name];
            measured.busySeconds += BusySeconds(serverCores) - busyBefore;
            // A run of 1.5 s on 2 cores adds 3.0 core seconds; with 2.4 busy seconds the cores
            // were 80% busy.
            measured.coreSeconds += took.count() * double(serverCores.size());
            measured.answers += double(result.answered);
            measured.rates.push_back(result.AnswersPerSecond());
            measured.losses.push_back(result.LossRate());
        }
    }
}

}  // namespace

Point MeasurePoint(const BenchOptions& options, const Environment& environment, unsigned cores,
                   Workload workload)
{
    const WorkloadTraffic traffic = TrafficOf(workload);
    std::vector<std::unique_ptr<Contender>> contenders;
    contenders.push_back(NatwickContender(kNatwick, options.server, cores,
                                          environment.rateLimitSwitch, traffic.natwick));
    contenders.push_back(EchoContender(kBatchedEcho, cores, kEchoBatch, traffic.echo));
    contenders.push_back(EchoContender(kPlainEcho, cores, 0, traffic.echo));
    if (!environment.turnserver.empty()) {
        contenders.push_back(CoturnContender(environment.turnserver, cores, traffic.coturn));
    }
    // stund takes no core count and is compared at 1 core only.
    if (cores == 1 && !environment.stund.empty()) {
        contenders.push_back(StundContender(environment.stund, traffic.stund));
    }
    // With a single core count, first and last are the same point and the default-limit run is
    // still added once. Without the switch, kNatwick itself runs with false here, so a second run
    // would repeat it.
    const bool firstOrLast = cores == options.cores.front() || cores == options.cores.back();
    if (environment.rateLimitSwitch && firstOrLast && workload == Workload::kNatwickProtocol) {
        contenders.push_back(
            NatwickContender(kNatwickDefault, options.server, cores, false, traffic.natwick));
    }
    LoadPlan base;
    base.cores = OtherCores(cores);
    // Two sender threads per server core and two more, on the cores that the
    // servers leave: more threads than that woke the servers for smaller
    // batches and lost datagrams at 1 core without a higher rate, and a load
    // that falls short is raised below.
    const std::size_t loadCores = base.cores.empty() ? MachineCores() : base.cores.size();
    // For 1, 4 and 8 server cores this gives 4, 10 and 16 threads (18 before the cap), if the load
    // has that many cores; with 3 load cores, 2 server cores get 3 threads and not 6. Where the
    // servers leave no core, the whole machine's cores set the cap.
    base.threads = options.senders != 0
                       ? options.senders
                       : unsigned(std::clamp<std::size_t>(2 * cores + 2, 2,
                                                          std::min<std::size_t>(loadCores, 16)));
    base.seconds = options.seconds;
    base.sources = options.sources;
    Point point;
    point.cores = cores;
    point.workload = workload;
    point.loadApart = !base.cores.empty();
    // Each load is worked out from base and not from the previous load. maxRaises of 2 allows
    // three measurements, the first one unraised.
    for (unsigned raises = 0;; ++raises) {
        point.load = RaisedLoad(base, raises);
        point.raises = raises;
        MeasureRounds(options, contenders, point.load, &point);
        point.saturated = Saturated(point);
        if (point.saturated || raises >= options.maxRaises) {
            break;
        }
        std::printf(
            "  %u cores%s: load-bound with %u threads x %u sockets x %u in flight; "
            "raising the load\n",
            cores, workload == Workload::kStunBinding ? ", STUN" : "", point.load.threads,
            point.load.socketsPerThread, point.load.inFlight);
        std::fflush(stdout);
    }
    point.load.requests.clear();
    return point;
}
