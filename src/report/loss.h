// How much a report's path loses, told by the report's own copies: the
// server answers every copy it receives, so the copies of a test that was
// answered at all show how many round trips the path lost. Pure: no
// sockets, no clock of its own.
#pragma once

#include <cstdint>

// One copy of a test as sent, and when its answer came (0: none yet).
struct CopyRecord {
    uint32_t sequence = 0;         // natwick's framing
    uint8_t transaction[12] = {};  // STUN's: the 96 bits after the cookie
    uint64_t sentMicros = 0;
    uint64_t answeredMicros = 0;
    // The system refused its send: it never left this host. The loss counts
    // it as any other copy; a hairpin datagram's silence does not.
    bool sendFailed = false;
};

// The copies of one test.
struct CopyHistory {
    const CopyRecord* copies = nullptr;
    int count = 0;
};

struct LossEstimate {
    uint32_t counted = 0;          // copies of answered tests, sent a round trip ago
    uint32_t lost = 0;             // of them, still unanswered
    uint64_t roundTripMicros = 0;  // the longest that an answered copy took
};

// Counts, at now, the copies of every test that has an answered copy: those
// answered, and those sent at least one observed round trip before now
// without an answer (lost); a copy sent since may still be on its way.
LossEstimate EstimateLoss(const CopyHistory* tests, int count, uint64_t now);

// The upper end of a one-sided 90 % Wilson score interval of the loss; 1
// when nothing was counted.
double LossUpperBound(const LossEstimate& estimate);

// The copies of one test sent at least one round trip before now.
int SettledCopies(const CopyHistory& test, const LossEstimate& estimate, uint64_t now);

// Whether the silence of `copies` copies is strong evidence: at the loss's
// upper bound, the chance that every one of them or its answer was lost is
// below one in a thousand. With nothing counted there is no estimate, and the
// copies sent are taken as enough.
bool SilenceIsEvidence(int copies, const LossEstimate& estimate);
