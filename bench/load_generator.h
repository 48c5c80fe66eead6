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
    // Source addresses the sockets are bound to, in turn (see SourceAddress).
    unsigned sources = kDefaultSources;
};

struct LoadResult {
    uint64_t sent = 0;      // the whole run, warm-up included
    uint64_t answered = 0;  // the whole run, the drain at its end included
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

// Runs one measurement against target. Every datagram that comes back counts
// as an answer, so the target must answer on the socket that sent the request.
LoadResult RunClosedLoop(const OSAL_Inet_Addr& target, const LoadPlan& plan);

// Pins the calling thread to cores (nothing when empty).
void PinThread(const std::vector<int>& cores);
