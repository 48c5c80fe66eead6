// What one worker remembers about the source addresses it hears from: a table
// of bounded size, allocated once, that never refuses a new source. When it is
// full, the source least recently seen gives up its place, as a CLOCK
// approximates it: each record has a "seen again" bit, a hand sweeps the
// records, clears the bits it passes and takes the first record without one
// (or, after 64 steps, the one it has reached, so that no lookup sweeps long).
// A lookup is an open-addressing probe over twice as many slots as records
// (linear probing, backward-shift deletion), keyed by a hash with a random
// seed, so that nobody can pick addresses that all land in one probe run.
// Every operation is O(1), and nothing is allocated after construction.
// Pure: no sockets, no clock; the caller passes the time in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/config.h"

// A source address as 16 bytes: an IPv6 address as it is, an IPv4 address
// mapped into ::ffff:0:0/96.
struct SourceKey {
    std::array<uint8_t, 16> bytes{};

    bool operator==(const SourceKey& other) const { return bytes == other.bytes; }
};

// The key of an IPv4 address given as its four bytes in network order.
SourceKey Ipv4SourceKey(const uint8_t (&address)[4]);

// What the server keeps per source; a new source starts with all zeros.
struct SourceRecord {
    uint64_t bucket;         // the rate limit's state (token_bucket.h)
    uint32_t lastMappingMs;  // when the last mapping request to (A,P) came, in ms, wrapping
    bool mappingSeen;        // whether lastMappingMs holds a time
    // STUN's alike, in whole seconds (wrapping), in the record's padding.
    bool stunSeen;             // whether lastStunSeconds holds a time
    uint16_t lastStunSeconds;  // when the last STUN request came, in s, wrapping
};

class SourceTable {
public:
    // A table for up to capacity sources (1 to kMaxSourceTableSize, the
    // bound of --rate-table); seed keys the hash. Allocates everything it
    // will ever use.
    SourceTable(std::size_t capacity, uint64_t seed);

    struct Visit {
        SourceRecord* record;  // valid until the next call to Find
        bool added;            // true: the source was not in the table
    };
    // The record of key, marked as seen; a source not in the table gets a
    // zeroed record, in the place of the one evicted when the table is full.
    Visit Find(const SourceKey& key);

    // Whether key is in the table; changes nothing.
    bool Contains(const SourceKey& key) const;
    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return entries_.size(); }
    // Sources that gave up their place to a new one since construction.
    uint64_t Evictions() const { return evictions_; }
    // The bytes that a table of capacity sources holds, all of them
    // allocated at construction.
    static std::size_t MemoryBytesFor(std::size_t capacity);

private:
    struct Entry {
        SourceKey key;
        SourceRecord record;
    };
    // An index into entries_ plus one (0: an empty slot) and the key's hash.
    struct Slot {
        uint32_t entry;
        uint32_t hash;
    };

    static std::size_t Clamp(std::size_t capacity);
    uint32_t Hash(const SourceKey& key) const;
    std::size_t SlotOf(uint32_t entry) const;
    std::size_t FreeSlot(uint32_t hash) const;
    void ClearSlot(std::size_t hole);
    uint32_t Evict();

    std::vector<Entry> entries_;
    // The "seen again" bits apart from the records, so that the hand's sweep
    // reads one byte per record.
    std::vector<uint8_t> referenced_;
    std::vector<Slot> slots_;
    std::size_t mask_;
    std::size_t size_ = 0;
    std::size_t hand_ = 0;
    uint64_t evictions_ = 0;
    std::array<uint64_t, 2> seed_;
};
