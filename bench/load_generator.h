// A closed-loop load of UDP requests on one loopback endpoint: sender threads,
// each with its own sockets, keep a fixed number of requests in flight on
// every socket and send a new one for each answer, so the target runs as fast
// as it can answer without its queues overflowing. A socket that hears
// nothing for a while has its requests counted as lost and sends afresh.
// The sockets take their source addresses in turn from `sources` addresses
// of 127.0.0.0/8, as a server meets many clients: natwick-server steers each
// source address to one worker, so a load from one address would meet one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "osal.h"

using Datagram = std::vector<uint8_t>;

// What the load counts as an answer. A server that answers something else
// (or nothing) has that request counted lost.
enum class AnswerCheck {
    kAny,          // any datagram that comes back (natwick's answers)
    kEcho,         // one of the requests, byte for byte (the echoes)
    kStunSuccess,  // a STUN success response carrying a request's transaction ID
};

constexpr unsigned kDefaultSources = 256;
constexpr unsigned kMaxSources = 250 * 250;

// The source address of a load socket: 127.0.0.1 for the first of one
// source; otherwise 127.90.X.Y, with X and Y from 1 to 250.
std::string SourceAddress(unsigned index, unsigned sources);

struct LoadPlan {
    unsigned threads = 8;
    unsigned socketsPerThread = 32;
    unsigned inFlight = 4;  // per socket
    double warmupSeconds = 0.1;
    double seconds = 0.5;  // measured, after the warm-up
    // The cores that the sender threads run on; empty: any.
    std::vector<int> cores;
    // Sent in turn on each socket.
    std::vector<Datagram> requests;
    AnswerCheck check = AnswerCheck::kAny;
    // Source addresses the sockets are bound to, in turn (see SourceAddress).
    unsigned sources = kDefaultSources;
};

struct LoadResult {
    uint64_t sent = 0;      // the whole run, warm-up included
    uint64_t answered = 0;  // the whole run, the drain at its end included
    uint64_t rejected = 0;  // datagrams that came back but failed the plan's check
    uint64_t measuredAnswers = 0;
    double measuredSeconds = 0;

    double AnswersPerSecond() const
    {
        return measuredSeconds > 0 ? double(measuredAnswers) / measuredSeconds : 0;
    }
    double LossRate() const
    {
        return sent == 0 || answered >= sent ? 0 : 1.0 - double(answered) / double(sent);
    }
};

// Runs one measurement against target. Every datagram that comes back and
// passes the plan's check counts as an answer, so the target must answer on
// the socket that sent the request.
LoadResult RunClosedLoop(const OSAL_Inet_Addr& target, const LoadPlan& plan);

// Whether answer (length bytes) passes check against requests: with kEcho,
// it is one of them; with kStunSuccess, a Binding success response (type
// 0x0101, a length that frames it) whose bytes 4 to 19, the cookie and the
// transaction ID or RFC 3489's 128-bit ID, are those of one of them.
class AnswerChecker {
public:
    AnswerChecker(AnswerCheck check, const std::vector<Datagram>& requests);
    bool Accepts(const uint8_t* answer, std::size_t length) const;

private:
    AnswerCheck check_;
    std::vector<Datagram> keys_;  // sorted: the requests, or their bytes 4 to 19
};

// Pins the calling thread to cores (nothing when empty).
void PinThread(const std::vector<int>& cores);
