// One worker of the detection server: a thread's own four sockets, batch,
// source table and counters, and the loop that takes requests in and sends
// the answers. What a datagram asks for and what its answer says come from
// a protocol step (steps/ruling.h); the worker admits, queues and sends.
#pragma once

#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/batch.h"
#include "server/client_state/source_table.h"
#include "server/client_state/token_bucket.h"
#include "server/config.h"
#include "server/counters.h"
#include "server/delayed/pending_answers.h"
#include "server/endpoints.h"
#include "server/request_log.h"
#include "server/steps/protocol_steps.h"

// What every worker of a server shares: how it takes datagrams in, what it
// allows each source, and where --verbose lines go.
struct WorkerSettings {
    unsigned batch = kDefaultBatch;
    bool rateLimited = true;
    TokenBucket bucket{};
    std::size_t sourceTableSize = 1;
    // Delayed mapping requests: the longest delay accepted, how many answers
    // this worker may owe in all, to one source and to one IPv6 /64, and the
    // key of the tokens that prove a source's address (the same in every
    // worker, random per start).
    uint32_t maxDelaySeconds = kDefaultMaxDelaySeconds;
    PendingBounds pending{};
    SipKey tokenKey{};
    RequestLog* requestLog = nullptr;  // null without --verbose; outlives the worker
    // STUN on the same sockets, unless --no-stun: the endpoints that its
    // answers name, and SOFTWARE's text.
    StunSettings stun;
};

class Worker {
public:
    // Takes datagrams from sockets, settings.batch at a time, until wakeFd
    // becomes readable; wakeFd stays the caller's. seed keys the source table.
    Worker(WorkerEndpoints sockets, int wakeFd, const WorkerSettings& settings, uint64_t seed);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Answers until woken, then answers what its sockets still hold. When
    // idle it sleeps at most longestIdleMs (-1: as long as nothing comes).
    void Run(int longestIdleMs = -1);
    // The rounds of its loop so far, idle or not, from any thread while Run
    // runs: a heartbeat that stands still while the worker is wedged.
    uint64_t Heartbeat() const { return heartbeat_.load(std::memory_order_relaxed); }
    // The counters once Run has returned.
    const ServerCounters& Counters() const { return counters_; }
    // The counters as of the last batch, from any thread while Run runs.
    ServerCounters PublishedCounts() const { return published_.Read(); }
    // Its four sockets, open as long as the worker lives; from any thread.
    const WorkerEndpoints& Sockets() const { return sockets_; }

private:
    int TakeBatch(std::size_t endpoint);
    void Take(std::size_t endpoint, std::size_t slot, const Ruling& ruling);
    bool Admit(std::size_t slot, const Ruling& ruling);
    void Note(std::size_t endpoint, std::size_t slot, const Ruling& ruling,
              const char* verdict) const;
    void CountAnswered(const Ruling& ruling, std::size_t length, int sign);
    void TakeBackUnsent(std::size_t count);
    const char* Defer(std::size_t endpoint, std::size_t slot, const Ruling& ruling);
    const char* Refuse(std::size_t endpoint, std::size_t slot, const Ruling& ruling,
                       uint64_t* refusals, const char* verdict);
    bool Queue(std::size_t endpoint, std::size_t slot, const Ruling& ruling,
               const Response& response);
    int PollTimeoutMs(int longestIdleMs) const;
    void SendDue();
    void Publish();

    WorkerEndpoints sockets_;
    int wakeFd_;
    WorkerSettings settings_;
    SourceTable sources_;
    PendingAnswers pending_;
    Batch batch_;
    ProtocolSteps steps_;
    // The steps' rulings on the batch in hand, and the length of the answer
    // queued for each datagram (0: none).
    std::vector<Ruling> rulings_;
    std::vector<std::size_t> answerLengths_;
    // Where a delayed answer is built: never in a batch's buffers.
    std::array<uint8_t, kAnswerBufferSize> dueAnswer_{};
    // The clocks as read once per batch: every datagram of a batch arrived by then.
    uint64_t batchNs_ = 0;
    timespec batchRealtime_{};
    ServerCounters counters_;
    PublishedCounters published_;
    // Written by the worker alone, one relaxed store a round of its loop.
    std::atomic<uint64_t> heartbeat_{0};
};
