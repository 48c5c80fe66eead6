// Offers a load of UDP requests to one loopback endpoint from several sender
// threads, each spreading its requests over several sockets, and counts what
// comes back.
#pragma once

#include <cstdint>
#include <vector>

#include "osal.h"

using Datagram = std::vector<uint8_t>;

struct LoadPlan {
    unsigned senderThreads = 4;
    unsigned socketsPerThread = 16;
    // The sockets take their source addresses in turn from this many loopback
    // addresses (127.1.0.1 on); 1: all on 127.0.0.1.
    unsigned sources = 1;
    // Requests per second over all threads; 0 sends as fast as the threads can.
    double rate = 0;
    double seconds = 2;
    // Never more than this many requests, whatever the rate.
    uint64_t maxRequests = 50000000;
    // Sent in turn; each sender thread starts at another one.
    std::vector<Datagram> requests;
};

struct LoadResult {
    uint64_t sent = 0;
    uint64_t answered = 0;
    double sendSeconds = 0;
    // Answers per second in each 100 ms window while sending, the first left out.
    std::vector<double> windowRates;

    double LossRate() const { return sent == 0 ? 0 : 1.0 - double(answered) / double(sent); }
    double SentPerSecond() const { return sendSeconds > 0 ? double(sent) / sendSeconds : 0; }
    // The median of the window rates.
    double MedianAnswersPerSecond() const;
    // Adds the counts and windows of another run of the same point.
    void Add(const LoadResult& other);
};

// Runs one point of the benchmark against target. Every answer counts, so the
// target must answer on the socket that sent the request.
LoadResult OfferLoad(const OSAL_Inet_Addr& target, const LoadPlan& plan);
