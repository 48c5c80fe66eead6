// What one worker owes: the delayed mapping requests it accepted and has not
// answered yet, each due at a time of its own. A binary min-heap by due time
// over one array allocated at construction (O(log n) to add or take the
// earliest, no allocation after construction, no thread per request), and
// two open-addressing counts of pending answers (linear probing over twice
// as many slots as answers, backward-shift deletion, hashed with a random
// seed): per source address, and per IPv6 /64 (an IPv4 address has the first
// count alone). Every bound is fixed: a request over one is refused, and
// counted by the caller.
// Pure: no sockets, no clock; the caller passes the time in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "osal.h"
#include "server/config.h"

// A source address as the worker keys it: an IPv6 address as it is, an IPv4
// address mapped into ::ffff:0:0/96.
using PendingKey = std::array<uint8_t, 16>;

// One answer owed: where it goes and what it echoes.
struct PendingAnswer {
    uint64_t dueNs = 0;
    OSAL_Inet_Addr sender;       // the socket address the request came from
    uint32_t senderLength = 0;   // its length as the system gave it
    uint32_t sequence = 0;       // the request's sequence word
    uint16_t requestLength = 0;  // the request's size, for the amplification check
    uint8_t socketIndex = 0;     // the worker socket that received it, and answers
    PendingKey source{};         // the source address, as the worker keys it
};

enum class PendingVerdict {
    kAccepted,
    kSourceFull,  // the source address has its limit pending already
    kPrefixFull,  // the source's IPv6 /64 has its limit pending already
    kTableFull,   // the worker has its limit pending already
};

// The bounds of one worker's table.
struct PendingBounds {
    std::size_t capacity = 1;   // answers in all: 1 to kMaxPendingLimit
    std::size_t perSource = 1;  // to one source address: 1 to capacity
    std::size_t perPrefix = 1;  // to one IPv6 /64: 1 to capacity
};

// How many answers are pending per key: an open-addressing table of twice as
// many slots as the answers it may count, allocated at construction.
class PendingCounts {
public:
    PendingCounts(std::size_t capacity, uint64_t seed);

    uint32_t Count(const PendingKey& key) const { return slots_[Locate(key)].count; }
    // One more for key; the caller holds the answers, so a slot is free.
    void Add(const PendingKey& key);
    // One fewer for key.
    void Release(const PendingKey& key);
    static std::size_t MemoryBytesFor(std::size_t capacity);

private:
    struct Slot {
        PendingKey key{};
        uint32_t count = 0;  // 0: an empty slot
    };

    std::size_t Home(const PendingKey& key) const;
    std::size_t Locate(const PendingKey& key) const;

    std::vector<Slot> slots_;
    std::size_t mask_;
    std::array<uint64_t, 2> seed_;
};

class PendingAnswers {
public:
    // Within bounds (each clamped to its range); seed keys the hashes.
    PendingAnswers(const PendingBounds& bounds, uint64_t seed);

    // Takes an answer owed at answer.dueNs, unless a bound refuses it.
    PendingVerdict Add(const PendingAnswer& answer);
    // When the earliest answer is due; UINT64_MAX when none is pending.
    uint64_t NextDue() const;
    // Takes out the earliest answer when it is due by nowNs.
    bool TakeDue(uint64_t nowNs, PendingAnswer* answer);

    std::size_t Size() const { return heap_.size(); }
    std::size_t Capacity() const { return bounds_.capacity; }
    // Answers pending from source, and from the IPv6 /64 that holds it (0
    // for an IPv4 source).
    uint32_t PendingFrom(const PendingKey& source) const { return perSource_.Count(source); }
    uint32_t PendingFromPrefix(const PendingKey& source) const;
    // The bytes a table of capacity answers holds, all allocated at construction.
    static std::size_t MemoryBytesFor(std::size_t capacity);

private:
    PendingBounds bounds_;
    std::vector<PendingAnswer> heap_;
    PendingCounts perSource_;
    PendingCounts perPrefix_;
};
