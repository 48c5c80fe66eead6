// What a protocol step rules on one datagram of a worker's batch. The worker
// only takes datagrams in, admits them (the rate limit, the source table),
// queues their answers and sends them; which protocol a datagram speaks,
// what it asks for and what its answer says are a step's alone. Every step
// has one shape (natwick_step.h is natwick's own): it rules on a whole batch
// at once; it writes the answer of each datagram that the worker admitted,
// with the route of that answer (which endpoint sends it, from the one that
// received the request); it completes the batch's answers together; and it
// writes a delayed answer whole when the worker takes the request and when
// the answer falls due. A second protocol is a second step of this shape,
// chosen per datagram.
#pragma once

#include <cstdint>

#include "server/responder/responder.h"

struct Ruling {
    // kAnswer: the datagram is a request to answer once it is admitted; any
    // other verdict is the reason it is dropped, and the rest means nothing.
    Verdict verdict = Verdict::kShort;
    // The request is the first test of a detection, which the worker counts.
    bool detectionStart = false;
    // The answer is owed after delaySeconds, as the request asks (the worker
    // holds that to --max-delay), rather than sent with the batch.
    bool delayed = false;
    uint32_t delaySeconds = 0;
    // What a delayed answer echoes, kept while the answer is owed.
    uint32_t echo = 0;
};
