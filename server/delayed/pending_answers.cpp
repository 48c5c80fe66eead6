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

}  // namespace

PendingAnswers::PendingAnswers(std::size_t capacity, std::size_t perSource, uint64_t seed)
    : capacity_(Clamp(capacity, 1, kMaxPendingLimit)),
      perSource_(Clamp(perSource, 1, capacity_)),
      counts_(SlotsFor(capacity_)),
      mask_(counts_.size() - 1),
      seed_{Mix(seed), Mix(seed ^ 0x9e3779b97f4a7c15ull)}
{
    heap_.reserve(capacity_);
}

std::size_t PendingAnswers::MemoryBytesFor(std::size_t capacity)
{
    const std::size_t clamped = Clamp(capacity, 1, kMaxPendingLimit);
    return clamped * sizeof(PendingAnswer) + SlotsFor(clamped) * sizeof(SourceCount);
}

std::size_t PendingAnswers::Home(const std::array<uint8_t, 16>& source) const
{
    uint64_t halves[2];
    std::memcpy(halves, source.data(), sizeof halves);
    return static_cast<std::size_t>(Mix(Mix(halves[0] ^ seed_[0]) ^ halves[1] ^ seed_[1])) & mask_;
}

// The slot that holds source, or the empty slot where it would go.
std::size_t PendingAnswers::Locate(const std::array<uint8_t, 16>& source) const
{
    std::size_t slot = Home(source);
    while (counts_[slot].count != 0 && counts_[slot].source != source) {
        slot = (slot + 1) & mask_;
    }
    return slot;
}

uint32_t PendingAnswers::PendingFrom(const std::array<uint8_t, 16>& source) const
{
    return counts_[Locate(source)].count;
}

PendingVerdict PendingAnswers::Add(const PendingAnswer& answer)
{
    const std::size_t slot = Locate(answer.source);
    if (counts_[slot].count >= perSource_) {
        return PendingVerdict::kSourceFull;
    }
    if (heap_.size() >= capacity_) {
        return PendingVerdict::kTableFull;
    }
    counts_[slot].source = answer.source;
    ++counts_[slot].count;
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
    Release(answer->source);
    return true;
}

// One answer of source fewer; an emptied slot is closed by shifting back the
// entries after it that it would have kept from their home slots.
void PendingAnswers::Release(const std::array<uint8_t, 16>& source)
{
    std::size_t hole = Locate(source);
    if (counts_[hole].count == 0 || --counts_[hole].count != 0) {
        return;
    }
    for (std::size_t next = (hole + 1) & mask_; counts_[next].count != 0;
         next = (next + 1) & mask_) {
        const std::size_t home = Home(counts_[next].source);
        // next may move to hole when its home does not lie in (hole, next].
        const bool between =
            hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!between) {
            counts_[hole] = counts_[next];
            counts_[next].count = 0;
            hole = next;
        }
    }
}
