// The bench's verdicts: each goal beside the figure that meets it or not.
#pragma once

#include <vector>

#include "contenders.h"
#include "responder_bench.h"
#include "throughput.h"

// Prints the goals for the first and the last point, the responder, the
// detection (detectionRatio: the median of its rounds' ratios to the wire
// baseline) and the worst case (its seconds; null when it was not measured).
void PrintGoals(const std::vector<Point>& points, const Environment& environment,
                const ResponderFigures& responder, double detectionRatio, const double* worst);
