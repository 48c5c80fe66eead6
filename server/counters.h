// What the server did with the datagrams it received and with its answers,
// kept apart: each datagram is counted once, as it arrives, under what the
// worker did with it then (answered at once, delayed, refused, over the rate
// limit, dropped for a reason), so that a protocol's request counters add up
// to what arrived; what becomes of an answer afterwards (sent, or not, and
// a delayed one when it falls due) is counted by the answers' counters.
// STUN's apart from natwick's, detections, and the bytes of each protocol.
// Each worker counts its own; the server adds them up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/responder/responder.h"
#include "server/responder/stun_responder.h"
#include "server/steps/ruling.h"

struct ServerCounters {
    // natwick's datagrams as they arrived, indexed by Verdict: kAnswer counts
    // the requests answered at once (their answers handed to the send), the
    // others the datagrams dropped for that reason.
    std::array<uint64_t, kVerdictCount> verdicts{};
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
    // natwick's answers, whatever they answer (a request at once, a delayed
    // request's refusal, a delayed answer when it falls due): sent, and not
    // sent because the send would block or failed. The delayed answers'
    // own below, which these include.
    uint64_t sent = 0;
    uint64_t unsent = 0;
    uint64_t delayedSent = 0;
    uint64_t delayedUnsent = 0;
    // Delayed answers owed now: a level, not a count.
    uint64_t pending = 0;
    // Datagrams that the kernel dropped at the server's sockets before any
    // worker took them, mostly for a full receive buffer: read from the
    // sockets by the server, not counted by the workers.
    uint64_t receiveDrops = 0;
    // STUN's datagrams as they arrived, indexed by StunVerdict: the requests
    // answered at once by their answer's kind (a success, a 420, a 400) and
    // the other datagrams dropped by reason. natwick's counters above count
    // no STUN datagram.
    std::array<uint64_t, kStunVerdictCount> stun{};
    // STUN requests refused by the rate limit.
    uint64_t stunRateLimited = 0;
    // STUN's answers: sent, and not sent because the send would block or failed.
    uint64_t stunSent = 0;
    uint64_t stunUnsent = 0;
    // STUN requests to answer from a source address that sent none in the
    // 60 s before (client_state/detection_count.h): STUN clients, which are
    // never detections.
    uint64_t stunClients = 0;
    // The bytes of the datagrams received and of the answers sent, by
    // protocol; what is neither's is natwick's, whose reasons drop it.
    std::array<uint64_t, kProtocolCount> bytesReceived{};
    std::array<uint64_t, kProtocolCount> bytesSent{};

    uint64_t& operator[](Verdict verdict) { return verdicts[static_cast<std::size_t>(verdict)]; }
    uint64_t operator[](Verdict verdict) const
    {
        return verdicts[static_cast<std::size_t>(verdict)];
    }
    uint64_t& operator[](StunVerdict verdict) { return stun[static_cast<std::size_t>(verdict)]; }
    uint64_t operator[](StunVerdict verdict) const
    {
        return stun[static_cast<std::size_t>(verdict)];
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
    std::atomic<uint64_t> rateLimited_{0};
    std::atomic<uint64_t> detections_{0};
    std::atomic<uint64_t> evictions_{0};
    std::atomic<uint64_t> sources_{0};
    std::atomic<uint64_t> delayed_{0};
    std::atomic<uint64_t> delayedRefused_{0};
    std::atomic<uint64_t> delayedUnproven_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> unsent_{0};
    std::atomic<uint64_t> delayedSent_{0};
    std::atomic<uint64_t> delayedUnsent_{0};
    std::atomic<uint64_t> pending_{0};
    std::array<std::atomic<uint64_t>, kStunVerdictCount> stun_{};
    std::atomic<uint64_t> stunRateLimited_{0};
    std::atomic<uint64_t> stunSent_{0};
    std::atomic<uint64_t> stunUnsent_{0};
    std::atomic<uint64_t> stunClients_{0};
    std::array<std::atomic<uint64_t>, kProtocolCount> bytesReceived_{};
    std::array<std::atomic<uint64_t>, kProtocolCount> bytesSent_{};
};
