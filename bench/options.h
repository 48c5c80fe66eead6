// natwick-bench's command line: what it measures, how long, and where its
// files go.
#pragma once

#include <string>
#include <vector>

#include "load_generator.h"

struct BenchOptions {
    std::string server = NATWICK_SERVER_PATH;
    std::string dataDir = NATWICK_BENCH_DATA_DIR;
    std::string picturesDir = NATWICK_BENCH_DATA_DIR;
    std::string plotsDir = NATWICK_BENCH_PLOTS_DIR;
    int rounds = 7;
    double seconds = 0.4;
    std::vector<unsigned> cores;  // the points, in the order given
    unsigned senders = 0;         // 0: 2 per server core and 2 more (see --help)
    unsigned sources = kDefaultSources;
    unsigned maxRaises = 2;
    unsigned firstCore =
        0;  // where the servers' cores begin  // raises of a load that does not saturate
    bool plots = true;
    bool worstCase = true;
    bool stun = true;  // the points on STUN beside those on natwick's protocol
    // Whether a goal not met, or not judged, fails the run (exit status 1 or
    // 3); --show prints the same table and exits 0.
    bool failOnGoals = true;
};

// Fills options from the command line; without --cores, the points are 1, 2,
// 4 ... and half the machine's cores, so that the load has the other half. Gives 0 to run, 1 after
// --help (printed), 2 on a bad option (named on standard error).
int ParseOptions(int argc, char** argv, BenchOptions* options);
