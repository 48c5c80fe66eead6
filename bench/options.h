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
    int rounds = 5;
    double seconds = 0.4;
    std::vector<unsigned> cores;  // the points, in the order given
    unsigned senders = 0;         // 0: one per core of the load, 2 to 16
    unsigned sources = kDefaultSources;
    bool plots = true;
    bool worstCase = true;
};

// Fills options from the command line; without --cores, the points are 1, 2,
// 4 ... and all cores. Gives 0 to run, 1 after --help (printed), 2 on a bad
// option (named on standard error).
int ParseOptions(int argc, char** argv, BenchOptions* options);
