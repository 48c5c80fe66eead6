// Answers per second at one core count: every contender in interleaved
// rounds (A, B, A, B ...) under the same closed-loop load, so that the drift
// of a shared machine weighs on all of them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "contenders.h"
#include "options.h"

struct Measured {
    std::vector<double> rates;   // one per round
    std::vector<double> losses;  // one per round
};

// Everything measured at one core count, by contender name.
struct Point {
    unsigned cores = 0;
    std::map<std::string, Measured> results;

    // The median rate of name over the rounds; 0 when it was not measured.
    double Rate(const std::string& name) const;
    // The largest loss of name in any round; 0 when it was not measured.
    double WorstLoss(const std::string& name) const;
    // The median over the rounds of the ratio a/b within each round.
    double Ratio(const std::string& a, const std::string& b) const;
};

// Measures natwick-server, the echoes and the peers that environment has at
// cores cores, the load on the others.
Point MeasurePoint(const BenchOptions& options, const Environment& environment, unsigned cores);
