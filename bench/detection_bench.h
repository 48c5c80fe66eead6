// The detection's own cost on loopback: Stun_GetNATType on the open path
// against natwick-server, beside its wire baseline (the same datagrams sent
// and awaited the way a detection does, with no library in between), in
// interleaved runs; the heap allocations of each detection; Debian's stun
// client against stund on the same loopback; and the worst case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DetectionFigures {
    std::vector<double> detectionMicros;  // every run, in order
    std::vector<double> baselineMicros;
    std::vector<double> roundRatios;    // median detection / median baseline, per round
    std::vector<uint64_t> allocations;  // per detection
};

// Runs rounds of runsPerRound detections, each followed by its baseline,
// against the natwick-server at host A, port P and host B, port P.
DetectionFigures MeasureDetections(const std::string& a, int p, const std::string& b, int rounds,
                                   int runsPerRound);
// Starts the natwick-server at server with one worker (and --no-rate-limit
// when unlimited: every detection comes from 127.0.0.1, far above one
// source's limit), runs rounds of 200 detections against it and stops it.
DetectionFigures MeasureDetectionsOnServer(const std::string& server, bool unlimited, int rounds);

// Milliseconds of each run of `stun 127.0.0.1:PORT` against stund; empty when
// either program is missing.
std::vector<double> MeasureStunClient(int runs);

// Seconds of one detection whose second and third tests go unanswered.
double MeasureWorstCase();
