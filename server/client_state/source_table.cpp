#include "server/client_state/source_table.h"

#include <cstring>

namespace {

// The hand clears at most this many "seen again" bits before it evicts the
// record under it anyway, so that no single lookup sweeps the whole table.
constexpr int kMaxSweep = 64;

// MurmurHash3's 64-bit finaliser: every input bit moves every output bit.
uint64_t Mix(uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

std::size_t SlotCount(std::size_t capacity)
{
    std::size_t slots = 2;
    while (slots < 2 * capacity) {
        slots *= 2;
    }
    return slots;
}

}  // namespace

std::size_t SourceTable::Clamp(std::size_t capacity)
{
    return capacity == 0 ? 1 : capacity > kMaxSourceTableSize ? kMaxSourceTableSize : capacity;
}

static_assert(sizeof(SourceKey) == 16, "a key is the 16 bytes of an address");

SourceKey Ipv4SourceKey(const uint8_t (&address)[4])
{
    SourceKey key;
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    std::memcpy(&key.bytes[12], address, sizeof address);
    return key;
}

SourceTable::SourceTable(std::size_t capacity, uint64_t seed)
    : entries_(capacity == 0                    ? 1
               : capacity > kMaxSourceTableSize ? kMaxSourceTableSize
                                                : capacity),
      referenced_(entries_.size()),
      slots_(SlotCount(entries_.size())),
      mask_(slots_.size() - 1),
      seed_{Mix(seed ^ 0x6e61747769636b31ULL), Mix(seed + 0x9e3779b97f4a7c15ULL)}
{
    static_assert(sizeof(Entry) == 32, "a record takes half a cache line");
}

std::size_t SourceTable::MemoryBytesFor(std::size_t capacity)
{
    const std::size_t records = Clamp(capacity);
    return records * (sizeof(Entry) + sizeof(uint8_t)) + SlotCount(records) * sizeof(Slot);
}

uint32_t SourceTable::Hash(const SourceKey& key) const
{
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, key.bytes.data(), sizeof low);
    std::memcpy(&high, key.bytes.data() + sizeof low, sizeof high);
    return static_cast<uint32_t>(Mix(Mix(low ^ seed_[0]) ^ high ^ seed_[1]) >> 32);
}

SourceTable::Visit SourceTable::Find(const SourceKey& key)
{
    const uint32_t hash = Hash(key);
    std::size_t slot = hash & mask_;
    for (; slots_[slot].entry != 0; slot = (slot + 1) & mask_) {
        if (slots_[slot].hash != hash) {
            continue;
        }
        Entry& entry = entries_[slots_[slot].entry - 1];
        if (entry.key == key) {
            referenced_[slots_[slot].entry - 1] = 1;
            return Visit{&entry.record, false};
        }
    }
    uint32_t index = 0;
    if (size_ < entries_.size()) {
        index = static_cast<uint32_t>(size_++);
    } else {
        // The eviction shifts slots back, so the free slot found above may move.
        index = Evict();
        slot = FreeSlot(hash);
    }
    entries_[index] = Entry{key, SourceRecord{}};
    referenced_[index] = 0;
    slots_[slot] = Slot{index + 1, hash};
    return Visit{&entries_[index].record, true};
}

bool SourceTable::Contains(const SourceKey& key) const
{
    const uint32_t hash = Hash(key);
    for (std::size_t slot = hash & mask_; slots_[slot].entry != 0; slot = (slot + 1) & mask_) {
        if (slots_[slot].hash == hash && entries_[slots_[slot].entry - 1].key == key) {
            return true;
        }
    }
    return false;
}

std::size_t SourceTable::SlotOf(uint32_t entry) const
{
    std::size_t slot = Hash(entries_[entry].key) & mask_;
    while (slots_[slot].entry != entry + 1) {
        slot = (slot + 1) & mask_;
    }
    return slot;
}

std::size_t SourceTable::FreeSlot(uint32_t hash) const
{
    std::size_t slot = hash & mask_;
    while (slots_[slot].entry != 0) {
        slot = (slot + 1) & mask_;
    }
    return slot;
}

// Empties a slot and moves later slots of its probe run back into the hole,
// each as far as its home slot allows, so that no probe run has a gap.
void SourceTable::ClearSlot(std::size_t hole)
{
    for (std::size_t next = (hole + 1) & mask_; slots_[next].entry != 0;
         next = (next + 1) & mask_) {
        const std::size_t home = slots_[next].hash & mask_;
        // It may move when the hole lies between its home and where it is.
        if (((next - home) & mask_) >= ((next - hole) & mask_)) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = Slot{0, 0};
}

uint32_t SourceTable::Evict()
{
    for (int step = 0; step < kMaxSweep && referenced_[hand_] != 0; ++step) {
        referenced_[hand_] = 0;
        hand_ = hand_ + 1 == entries_.size() ? 0 : hand_ + 1;
    }
    const auto victim = static_cast<uint32_t>(hand_);
    hand_ = hand_ + 1 == entries_.size() ? 0 : hand_ + 1;
    ClearSlot(SlotOf(victim));
    ++evictions_;
    return victim;
}
