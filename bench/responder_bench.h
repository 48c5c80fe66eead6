// The responder alone, without sockets: its time per mapping request beside
// one MD5 over its answer body (the least work an answer needs), in
// interleaved rounds, and its heap allocations per request; and its time per
// request when it answers a batch, as a worker does; and the STUN step's
// time and heap allocations per Binding request, ruled on and answered in
// batches as a worker does.
#pragma once

#include <cstddef>
#include <cstdint>

struct ResponderFigures {
    double responderNs = 0;
    double md5Ns = 0;
    double ratio = 0;  // median of per-round ratios
    // Per request in batches of 32 as a worker answers them, the digests
    // written together.
    double batchedNs = 0;
    std::size_t answerBodyBytes = 0;
    uint64_t allocationsPerRequest = 0;
    // The STUN step on batches of 32 copies of the bench's 20-byte Binding
    // request: per request, and the bytes of each answer.
    double stunNs = 0;
    std::size_t stunAnswerBytes = 0;
    uint64_t stunAllocationsPerRequest = 0;
};

// Measures 3 x rounds rounds of 20,000 calls each.
ResponderFigures MeasureResponder(int rounds);
