// The bench's verdicts: each goal beside the figure that meets it or not.
// A throughput goal is judged only on a point whose load saturated and ran
// apart from the servers; elsewhere its line says why it has no verdict, and
// the run counts it as unjudged, never as met.
#pragma once

#include <vector>

#include "contenders.h"
#include "detection_bench.h"
#include "responder_bench.h"
#include "throughput.h"

struct GoalCounts {
    unsigned met = 0;
    unsigned notMet = 0;
    unsigned unjudged = 0;
};

// The detection's ratios to its wire baseline: the median of the rounds'
// ratios of medians, and the 99th percentile of all runs over the
// baseline's.
struct DetectionRatios {
    double median = 0;
    double p99 = 0;
};
DetectionRatios DetectionRatiosOf(const DetectionFigures& detection);

// Prints the goals: on natwick's protocol (points), natwick-server against
// the batched echo and its loss at every point up to half the machine's
// cores and against stund at 1 core; on STUN (stunPoints, none when they were
// not measured), natwick-server against the batched echo of the same Binding
// request (0.95x at 1 core, 0.9x elsewhere) and its loss at those points, and
// against coturn and stund at 1 core; the responder, the detection (median
// and 99th percentile) and the worst case (its seconds; null when it was not
// measured). Gives how many were met, not met and not judged.
GoalCounts PrintGoals(const std::vector<Point>& points, const std::vector<Point>& stunPoints,
                      const Environment& environment, const ResponderFigures& responder,
                      const DetectionRatios& detection, const double* worst);

// The exit status of a run with these counts: 0 when every goal was met, 1
// when one was not met, 3 when none failed but one could not be judged.
int GoalStatus(const GoalCounts& counts);
