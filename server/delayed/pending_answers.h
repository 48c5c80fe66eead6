// What one worker owes: the delayed mapping requests it accepted and has not
// answered yet, each due at a time of its own. A binary min-heap by due time
// over one array allocated at construction (O(log n) to add or take the
// earliest, no allocation after construction, no thread per request), and an
// open-addressing count of pending answers per source address (linear
// probing over twice as many slots as answers, backward-shift deletion,
// hashed with a random seed). Both bounds are fixed: a request over either
// is refused, and counted by the caller.
// Pure: no sockets, no clock; the caller passes the time in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "osal.h"
#include "server/config.h"

// One answer owed: where it goes and what it echoes.
struct PendingAnswer {
    uint64_t dueNs = 0;
    OSAL_Inet_Addr sender;             // the socket address the request came from
    uint32_t senderLength = 0;         // its length as the system gave it
    uint32_t sequence = 0;             // the request's sequence word
    uint16_t requestLength = 0;        // the request's size, for the amplification check
    uint8_t socketIndex = 0;           // the worker socket that received it, and answers
    std::array<uint8_t, 16> source{};  // the source address, as the worker keys it
};

enum class PendingVerdict {
    kAccepted,
    kSourceFull,  // the source has its limit pending already
    kTableFull,   // the worker has its limit pending already
};

class PendingAnswers {
public:
    // Room for capacity answers (1 to kMaxPendingLimit) and perSource from one
    // source (1 to capacity); seed keys the source hash.
    PendingAnswers(std::size_t capacity, std::size_t perSource, uint64_t seed);

    // Takes an answer owed at answer.dueNs, unless a bound refuses it.
    PendingVerdict Add(const PendingAnswer& answer);
    // When the earliest answer is due; UINT64_MAX when none is pending.
    uint64_t NextDue() const;
    // Takes out the earliest answer when it is due by nowNs.
    bool TakeDue(uint64_t nowNs, PendingAnswer* answer);

    std::size_t Size() const { return heap_.size(); }
    std::size_t Capacity() const { return capacity_; }
    // Answers pending from source.
    uint32_t PendingFrom(const std::array<uint8_t, 16>& source) const;
    // The bytes a table of capacity answers holds, all allocated at construction.
    static std::size_t MemoryBytesFor(std::size_t capacity);

private:
    struct SourceCount {
        std::array<uint8_t, 16> source{};
        uint32_t count = 0;  // 0: an empty slot
    };

    std::size_t Home(const std::array<uint8_t, 16>& source) const;
    std::size_t Locate(const std::array<uint8_t, 16>& source) const;
    void Release(const std::array<uint8_t, 16>& source);

    std::size_t capacity_;
    std::size_t perSource_;
    std::vector<PendingAnswer> heap_;
    std::vector<SourceCount> counts_;
    std::size_t mask_;
    std::array<uint64_t, 2> seed_;
};
