#include "server/delayed/pending_answers.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Orders the heap so that its front is the earliest answer.
bool DueLater(const PendingAnswer& left, const PendingAnswer& right)
{
    return left.dueNs > right.dueNs;
}

uint64_t Mix(uint64_t value)
{
    // splitmix64's finaliser: every input bit reaches every output bit.
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ull;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

std::size_t SlotsFor(std::size_t capacity)
{
    std::size_t slots = 2;
    while (slots < 2 * capacity) {
        slots *= 2;
    }
    return slots;
}

std::size_t Clamp(std::size_t value, std::size_t low, std::size_t high)
{
    return std::min(std::max(value, low), high);
}

PendingBounds Clamped(const PendingBounds& bounds)
{
    PendingBounds clamped;
    clamped.capacity = Clamp(bounds.capacity, 1, kMaxPendingLimit);
    clamped.perSource = Clamp(bounds.perSource, 1, clamped.capacity);
    clamped.perPrefix = Clamp(bounds.perPrefix, 1, clamped.capacity);
    return clamped;
}

// The /64 that holds an IPv6 source, as a key of its own (its last eight
// bytes zero); false for an IPv4 source, which ::ffff:0:0/96 holds.
bool PrefixOf(const PendingKey& source, PendingKey* prefix)
{
    static const uint8_t kMappedIpv4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(source.data(), kMappedIpv4, sizeof kMappedIpv4) == 0) {
        return false;
    }
    *prefix = PendingKey{};
    std::memcpy(prefix->data(), source.data(), 8);
    return true;
}

}  // namespace

PendingCounts::PendingCounts(std::size_t capacity, uint64_t seed)
    : slots_(SlotsFor(capacity)),
      mask_(slots_.size() - 1),
      seed_{Mix(seed), Mix(seed ^ 0x9e3779b97f4a7c15ull)}
{
}

std::size_t PendingCounts::MemoryBytesFor(std::size_t capacity)
{
    return SlotsFor(capacity) * sizeof(Slot);
}

std::size_t PendingCounts::Home(const PendingKey& key) const
{
    uint64_t halves[2];
    std::memcpy(halves, key.data(), sizeof halves);
    return static_cast<std::size_t>(Mix(Mix(halves[0] ^ seed_[0]) ^ halves[1] ^ seed_[1])) & mask_;
}

// The slot that holds key, or the empty slot where it would go.
std::size_t PendingCounts::Locate(const PendingKey& key) const
{
    std::size_t slot = Home(key);
    while (slots_[slot].count != 0 && slots_[slot].key != key) {
        slot = (slot + 1) & mask_;
    }
    return slot;
}

void PendingCounts::Add(const PendingKey& key)
{
    Slot& slot = slots_[Locate(key)];
    slot.key = key;
    ++slot.count;
}

// An emptied slot is closed by shifting back the entries after it that it
// would have kept from their home slots.
void PendingCounts::Release(const PendingKey& key)
{
    std::size_t hole = Locate(key);
    if (slots_[hole].count == 0 || --slots_[hole].count != 0) {
        return;
    }
    for (std::size_t next = (hole + 1) & mask_; slots_[next].count != 0;
         next = (next + 1) & mask_) {
        const std::size_t home = Home(slots_[next].key);
        // next may move to hole when its home does not lie in (hole, next].
        const bool between =
            hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!between) {
            slots_[hole] = slots_[next];
            slots_[next].count = 0;
            hole = next;
        }
    }
}

PendingAnswers::PendingAnswers(const PendingBounds& bounds, uint64_t seed)
    : bounds_(Clamped(bounds)),
      perSource_(bounds_.capacity, seed),
      perPrefix_(bounds_.capacity, Mix(seed ^ 0x2545f4914f6cdd1dull))
{
    heap_.reserve(bounds_.capacity);
}

std::size_t PendingAnswers::MemoryBytesFor(std::size_t capacity)
{
    const std::size_t clamped = Clamp(capacity, 1, kMaxPendingLimit);
    return clamped * sizeof(PendingAnswer) + 2 * PendingCounts::MemoryBytesFor(clamped);
}

uint32_t PendingAnswers::PendingFromPrefix(const PendingKey& source) const
{
    PendingKey prefix;
    return PrefixOf(source, &prefix) ? perPrefix_.Count(prefix) : 0;
}

PendingVerdict PendingAnswers::Add(const PendingAnswer& answer)
{
    if (perSource_.Count(answer.source) >= bounds_.perSource) {
        return PendingVerdict::kSourceFull;
    }
    PendingKey prefix;
    const bool ipv6 = PrefixOf(answer.source, &prefix);
    if (ipv6 && perPrefix_.Count(prefix) >= bounds_.perPrefix) {
        return PendingVerdict::kPrefixFull;
    }
    if (heap_.size() >= bounds_.capacity) {
        return PendingVerdict::kTableFull;
    }
    perSource_.Add(answer.source);
    if (ipv6) {
        perPrefix_.Add(prefix);
    }
    heap_.push_back(answer);
    std::push_heap(heap_.begin(), heap_.end(), DueLater);
    return PendingVerdict::kAccepted;
}

uint64_t PendingAnswers::NextDue() const
{
    return heap_.empty() ? std::numeric_limits<uint64_t>::max() : heap_.front().dueNs;
}

bool PendingAnswers::TakeDue(uint64_t nowNs, PendingAnswer* answer)
{
    if (heap_.empty() || heap_.front().dueNs > nowNs) {
        return false;
    }
    std::pop_heap(heap_.begin(), heap_.end(), DueLater);
    *answer = heap_.back();
    heap_.pop_back();
    perSource_.Release(answer->source);
    PendingKey prefix;
    if (PrefixOf(answer->source, &prefix)) {
        perPrefix_.Release(prefix);
    }
    return true;
}
