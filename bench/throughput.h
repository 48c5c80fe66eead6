// Answers per second at one core count: every contender in interleaved
// rounds (A, B, A, B ...) under the same closed-loop load, so that the drift
// of a shared machine weighs on all of them.
//
// A point stands only if its load saturated: the batched echo, which does no
// work and amortises its system calls over a batch, must answer more than the
// plain echo and at least as much as every other contender. Where it does
// not, the generator was the limit, so the point is measured again with a
// heavier load (more sender threads, sockets and requests in flight), and if
// the heaviest load still falls short the point is load-bound: it is printed,
// but no goal is judged on it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "contenders.h"
#include "load_generator.h"
#include "options.h"

struct Measured {
    std::vector<double> rates;   // one per round
    std::vector<double> losses;  // one per round
    // Over all rounds: the seconds that the server's cores were busy (their
    // own work and the kernel's, whoever asked for it) and the answers.
    double busySeconds = 0;
    double answers = 0;
    // Over all rounds: the seconds that the runs took, times the cores.
    double coreSeconds = 0;
};

// Everything measured at one core count, by contender name.
struct Point {
    unsigned cores = 0;
    Workload workload = Workload::kNatwickProtocol;
    std::map<std::string, Measured> results;
    // The load of the measurement that results hold, and how many times it
    // was raised to get there.
    LoadPlan load;
    unsigned raises = 0;
    // Whether that load saturated (see Saturated); false: load-bound.
    bool saturated = false;
    // The load ran on cores that the servers did not use.
    bool loadApart = false;

    // The median rate of name over the rounds; 0 when it was not measured.
    double Rate(const std::string& name) const;
    // The largest loss of name in any round; 0 when it was not measured.
    double WorstLoss(const std::string& name) const;
    // The median over the rounds of the ratio a/b within each round.
    double Ratio(const std::string& a, const std::string& b) const;
    // The busy time of the server's cores per answer of name, in
    // nanoseconds; 0 when it was not measured.
    double BusyNanosPerAnswer(const std::string& name) const;
    // The fraction of the time that the server's cores were busy while name
    // was measured; 0 when it was not measured.
    double BusyFraction(const std::string& name) const;
};

// Whether the batched echo answered more than the plain echo and at least as
// much as every other contender at point (medians of the rounds), and kept
// its cores busy: at least kBusyShare of the busiest contender's fraction
// (a batched echo that idles while the load runs was fed too little).
constexpr double kBusyShare = 0.95;
bool Saturated(const Point& point);

// The load after `raises` raises of base: each raise adds two requests in
// flight per socket (to 32; more queue behind a saturated server and are
// lost) and half the sender threads (to 64) and sockets per thread (to 64).
LoadPlan RaisedLoad(const LoadPlan& base, unsigned raises);

// Measures natwick-server, the echoes and the peers that environment has at
// cores cores with workload's traffic, the load on the others, raising the
// load up to options.maxRaises times until it saturates. natwick-server with
// its default limit runs at the first and last points of natwick's protocol.
Point MeasurePoint(const BenchOptions& options, const Environment& environment, unsigned cores,
                   Workload workload);
