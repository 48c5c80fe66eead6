// The table that natwick-bench prints, part by part as the run measures.
#pragma once

#include <string>
#include <vector>

#include "contenders.h"
#include "detection_bench.h"
#include "options.h"
#include "responder_bench.h"
#include "throughput.h"

// The date and time of now, as the table and the pictures give it.
std::string Now();

// The first lines: the bench, the machine and how the load is made.
void PrintHeader(const BenchOptions& options, const Environment& environment,
                 const std::string& date);
// Answers per second at each point, the ratios between contenders,
// natwick-server's loss, and whether each point's load saturated; STUN's
// points under a line that says what every server was sent.
void PrintThroughput(const std::vector<Point>& points);
void PrintResponder(const ResponderFigures& responder);
// The detection's latency beside its wire baseline (medianRatio, the median
// of the rounds' ratios; p99Ratio, the 99th percentiles' ratio) and its heap
// allocations.
void PrintDetection(const DetectionFigures& detection, double medianRatio, double p99Ratio);
// Debian's stun client against stund (stun: milliseconds per run; empty when
// either is missing) beside the detection.
void PrintStunClient(const std::vector<double>& stun, const DetectionFigures& detection);
void PrintWorstCase(double seconds);
