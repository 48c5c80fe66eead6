// natwick-bench: natwick-server and the library measured side by side with
// their yardsticks and peers on loopback, in one run, and printed as one
// table. Every figure that a goal compares is a ratio of two contenders
// measured in interleaved rounds (A, B, A, B ...), the median of the
// per-round ratios, so that the drift of a shared machine weighs on both.
//
// - Answers per second at 1, 2, 4 ... cores for natwick-server, a plain UDP
//   echo (recvfrom/sendto), a batched echo (recvmmsg/sendmmsg, 64 a call),
//   Debian's stund (1 core: it is single-threaded) and coturn's turnserver
//   --stun-only with a relay thread per core; each server pinned to the
//   point's cores, the closed-loop load generator on the others. A point
//   whose batched echo does not answer the most was limited by the load: it
//   is measured again with a heavier one, and judged only once it saturates.
// - The same points on STUN, like for like: natwick-server, stund and coturn
//   sent the same 20-byte Binding request, the echoes that same datagram.
// - The responder's time per request beside one MD5 over its answer body.
// - The detection on the open path beside its wire baseline, with its heap
//   allocations; Debian's stun client against stund; the worst case.
// The run exits 1 when a goal is not met and 3 when one could not be judged
// (--show: 0 either way).
// The figures also go to data files, and gnuplot draws the two pictures;
// both land in the build tree (make bench-docs copies the pictures into
// docs/).
//
// One file per part: options, cores, requests, contenders, throughput, the
// responder alone (responder_bench), the detection (detection_bench), the
// table, the goals, the data files and pictures; this one runs them in order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "contenders.h"
#include "cores.h"
#include "detection_bench.h"
#include "goals.h"
#include "natwick.h"
#include "natwick_debug.h"
#include "options.h"
#include "pictures.h"
#include "responder_bench.h"
#include "statistics.h"
#include "table.h"
#include "throughput.h"

namespace {

void DropDebugLine(const char* /*text*/, void* /*context*/) {}

// The data files into options.dataDir and, unless --no-plots, the pictures
// into options.picturesDir.
void WriteFiles(const BenchOptions& options, const std::vector<Point>& points,
                const std::vector<Point>& stunPoints, const DetectionFigures& detection,
                const std::string& date)
{
    const std::string throughputData = options.dataDir + "/throughput.dat";
    const std::string stunData = options.dataDir + "/stun_throughput.dat";
    const std::string latencyData = options.dataDir + "/detection_latency.dat";
    std::system(("mkdir -p '" + options.dataDir + "'").c_str());
    WriteThroughputData(throughputData, points);
    WriteLatencyData(latencyData, detection);
    std::printf("\ndata: %s, %s", throughputData.c_str(), latencyData.c_str());
    if (!stunPoints.empty()) {
        WriteThroughputData(stunData, stunPoints);
        std::printf(", %s", stunData.c_str());
    }
    std::printf("\n");
    if (options.plots) {
        std::system(("mkdir -p '" + options.picturesDir + "'").c_str());
        const std::string title = date + ", " + std::to_string(MachineCores()) + " cores";
        Draw(options.plotsDir, "answers_vs_cores.gp", throughputData,
             options.picturesDir + "/answers_vs_cores.png", title);
        Draw(options.plotsDir, "detection_latency.gp", latencyData,
             options.picturesDir + "/detection_latency.png", title);
        if (!stunPoints.empty()) {
            Draw(options.plotsDir, "answers_vs_cores.gp", stunData,
                 options.picturesDir + "/stun_answers_vs_cores.png",
                 title + ", STUN: the same 20-byte Binding request to every server");
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    BenchOptions options;
    if (int parsed = ParseOptions(argc, argv, &options); parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }
    SetFirstServerCore(options.firstCore);
    Environment environment;
    environment.stund = FindProgram("stund");
    environment.turnserver = FindProgram("turnserver");
    // The detection's diagnostic lines go nowhere: the bench measures the
    // library, not a terminal.
    OSAL_SetDebugSink(DropDebugLine, nullptr);
    if (Stun_Init() != 1) {
        std::fprintf(stderr, "natwick-bench: Stun_Init failed\n");
        return 1;
    }
    const auto benchStart = std::chrono::steady_clock::now();
    int status = 0;
    try {
        environment.rateLimitSwitch = ServerHasRateLimitSwitch(options.server);
        const std::string date = Now();
        PrintHeader(options, environment, date);
        std::fflush(stdout);

        std::vector<Point> points;
        for (unsigned cores : options.cores) {
            points.push_back(MeasurePoint(options, environment, cores, Workload::kNatwickProtocol));
        }
        PrintThroughput(points);
        std::fflush(stdout);
        std::vector<Point> stunPoints;
        for (unsigned cores : options.stun ? options.cores : std::vector<unsigned>{}) {
            stunPoints.push_back(MeasurePoint(options, environment, cores, Workload::kStunBinding));
        }
        PrintThroughput(stunPoints);

        const ResponderFigures responder = MeasureResponder(options.rounds);
        PrintResponder(responder);

        const DetectionFigures detection = MeasureDetectionsOnServer(
            options.server, environment.rateLimitSwitch, 6 * options.rounds);
        const DetectionRatios detectionRatios = DetectionRatiosOf(detection);
        PrintDetection(detection, detectionRatios.median, detectionRatios.p99);
        PrintStunClient(MeasureStunClient(3), detection);
        double worst = 0;
        if (options.worstCase) {
            worst = MeasureWorstCase();
            PrintWorstCase(worst);
        }

        const GoalCounts goals = PrintGoals(points, stunPoints, environment, responder,
                                            detectionRatios, options.worstCase ? &worst : nullptr);
        WriteFiles(options, points, stunPoints, detection, date);
        std::printf(
            "bench time: %.0f s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - benchStart).count());
        status = options.failOnGoals ? GoalStatus(goals) : 0;
        if (status != 0) {
            std::fflush(stdout);
            std::fprintf(stderr, "natwick-bench: %s (--show prints the table and exits 0)\n",
                         status == 1 ? "a goal was not met" : "a goal could not be judged");
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "natwick-bench: %s\n", failure.what());
        Stun_Finit();
        return 1;
    }
    Stun_Finit();
    return status;
}
