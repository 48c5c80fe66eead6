// What a protocol step rules on one datagram of a worker's batch. The worker
// only takes datagrams in, admits them (the rate limit, the source table),
// queues their answers and sends them; which protocol a datagram speaks,
// what it asks for and what its answer says are a step's alone. Every step
// has one shape (natwick_step.h is natwick's own): it rules on a whole batch
// at once; it writes the answer of each datagram that the worker admitted,
// with the route of that answer (which endpoint sends it, from the one that
// received the request); it completes the batch's answers together; it
// writes a delayed answer whole when the worker takes the request and when
// the answer falls due, and a refusal, no larger than the request, of one
// that the worker cannot take. A second protocol is a second step of this shape,
// chosen per datagram (protocol_steps.h): STUN's is stun_step.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/responder/responder.h"
#include "server/responder/stun_responder.h"

// The protocols that the server speaks on its sockets; each has a step, and
// counters of its own.
enum class Protocol : uint8_t { kNatwick, kStun };
constexpr std::size_t kProtocolCount = 2;

// The name that the log lines and the metrics give a protocol: "natwick", "stun".
inline const char* ProtocolName(Protocol protocol)
{
    return protocol == Protocol::kStun ? "stun" : "natwick";
}

// The largest datagram that any step takes, and room for any answer that a
// step writes: what a batch's slots hold.
constexpr std::size_t kLargestRequest =
    kMaxRequestSize > kStunMaxMessageSize ? kMaxRequestSize : kStunMaxMessageSize;
constexpr std::size_t kLargestAnswer =
    kAnswerBufferSize > kStunAnswerBufferSize ? kAnswerBufferSize : kStunAnswerBufferSize;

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
    // A delayed request's source has shown that it receives at its address
    // and port. Only such a source may be owed an answer later: the worker
    // refuses any other at once (the step writes the refusal), so that a
    // spoofed source holds no slot and its victim no gathered burst.
    bool proven = false;
    // What a delayed answer echoes, kept while the answer is owed.
    uint32_t echo = 0;
    // Which step ruled: the one that answers, and whose counters count it.
    Protocol protocol = Protocol::kNatwick;
    // A STUN ruling's own verdict. Its verdict above is then kAnswer for a
    // request to answer and kMagic (no natwick request) for anything else.
    StunVerdict stunVerdict = StunVerdict::kAnswer;
    // A STUN request to answer, which may open a STUN client's run of
    // requests (the worker counts those); never a detection.
    bool stunRequest = false;
};
