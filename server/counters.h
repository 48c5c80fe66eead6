// What the server did with the datagrams it received: answers sent, drops by
// reason, answers it could not send, requests over the rate limit, and
// detections. Each worker counts its own; the server adds them up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/responder/responder.h"

struct ServerCounters {
    // Indexed by Verdict: kAnswer counts answers sent, the others drops.
    std::array<uint64_t, kVerdictCount> verdicts{};
    // Answers built but not sent: the send would block, or it failed.
    uint64_t unsent = 0;
    // Valid requests refused by the per-source rate limit, never answered.
    uint64_t rateLimited = 0;
    // Mapping requests to (A,P) from a source address that sent none there
    // in the 10 s before: the first test of a detection.
    uint64_t detections = 0;
    // Sources that gave up their place in a full source table to a new one.
    uint64_t evictions = 0;
    // Sources that the tables hold now: a level, not a count.
    uint64_t sources = 0;
    // Delayed mapping requests taken, to be answered once their delay is over.
    uint64_t delayed = 0;
    // Delayed mapping requests refused: a delay outside 1..--max-delay, or
    // the pending bound of their source or of their worker reached.
    uint64_t delayedRefused = 0;
    // Delayed mapping requests refused because they lack the token of their
    // source address and port: a source that has not shown it receives there.
    uint64_t delayedUnproven = 0;
    // Delayed answers owed now: a level, not a count.
    uint64_t pending = 0;
    // Datagrams that the kernel dropped at the server's sockets before any
    // worker took them, mostly for a full receive buffer: read from the
    // sockets by the server, not counted by the workers.
    uint64_t receiveDrops = 0;

    uint64_t& operator[](Verdict verdict) { return verdicts[static_cast<std::size_t>(verdict)]; }
    uint64_t operator[](Verdict verdict) const
    {
        return verdicts[static_cast<std::size_t>(verdict)];
    }
    void Add(const ServerCounters& other);
};

// The counters as the server prints them on stdout when it stops, one
// "name value" per line.
std::string FormatCounters(const ServerCounters& counters);
// The counters as one log line: "uptime=12.3s detections=3 answered=30 ...".
std::string FormatCountersLine(const ServerCounters& counters, double uptimeSeconds);

// A worker's counters as other threads read them while it runs. The worker
// counts in a plain ServerCounters and publishes a copy after each batch, one
// relaxed store per counter, so that counting costs the hot loop nothing.
class PublishedCounters {
public:
    // By the worker that owns the counters only.
    void Publish(const ServerCounters& counters);
    // From any thread: the counters as of the last batch.
    ServerCounters Read() const;

private:
    std::array<std::atomic<uint64_t>, kVerdictCount> verdicts_{};
    std::atomic<uint64_t> unsent_{0};
    std::atomic<uint64_t> rateLimited_{0};
    std::atomic<uint64_t> detections_{0};
    std::atomic<uint64_t> evictions_{0};
    std::atomic<uint64_t> sources_{0};
    std::atomic<uint64_t> delayed_{0};
    std::atomic<uint64_t> delayedRefused_{0};
    std::atomic<uint64_t> delayedUnproven_{0};
    std::atomic<uint64_t> pending_{0};
};
