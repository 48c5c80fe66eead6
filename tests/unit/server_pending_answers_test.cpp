// What a worker owes for delayed mapping requests: answers taken out in the
// order they fall due, the bound per source and in all, the per-source count
// given back as answers leave (also across the probe runs of colliding
// sources), and nothing allocated after construction.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "server/delayed/pending_answers.h"

namespace {

// An IPv4 address in its IPv6-mapped form, 127.x.y.z, with the number in the last three bytes: 300
// becomes 127.0.1.44. Numbers below 256 change the last byte alone, which the random test uses to
// get the number back.
std::array<uint8_t, 16> Source(uint32_t number)
{
    std::array<uint8_t, 16> source{};
    source[10] = 0xff;
    source[11] = 0xff;
    source[12] = 127;
    source[13] = static_cast<uint8_t>(number >> 16);
    source[14] = static_cast<uint8_t>(number >> 8);
    source[15] = static_cast<uint8_t>(number);
    return source;
}

PendingAnswer AnswerDue(uint64_t dueNs, uint32_t source, uint32_t sequence)
{
    PendingAnswer answer;
    answer.dueNs = dueNs;
    answer.source = Source(source);
    answer.sequence = sequence;
    return answer;
}

TEST(PendingAnswers, GivesAnswersBackInTheOrderTheyFallDue)
{
    PendingAnswers pending(16, 16, 1);
    // Added out of order, each with its due time as its sequence, so the sequences taken out show
    // the order directly.
    for (uint64_t due : {50u, 10u, 40u, 20u, 30u}) {
        ASSERT_EQ(pending.Add(AnswerDue(due, 1, static_cast<uint32_t>(due))),
                  PendingVerdict::kAccepted);
    }
    EXPECT_EQ(pending.NextDue(), 10u);
    PendingAnswer taken;
    // One nanosecond before the earliest answer is due, nothing may come out.
    EXPECT_FALSE(pending.TakeDue(9, &taken));
    std::vector<uint32_t> order;
    // At 35 the answers due at 10, 20 and 30 leave one per call; those due at 40 and 50 stay and
    // still count for their source.
    while (pending.TakeDue(35, &taken)) {
        order.push_back(taken.sequence);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(pending.Size(), 2u);
    EXPECT_EQ(pending.PendingFrom(Source(1)), 2u);
}

TEST(PendingAnswers, RefusesOverThePerSourceBoundAndThenOverTheTotal)
{
    // Five in all, two per source. Sources 1, 2 and 3 hold 2 + 2 + 1 = 5, so source 4 is refused
    // for the total though it has none pending. The refused third answer of source 1 takes no
    // place.
    PendingAnswers pending(5, 2, 7);
    EXPECT_EQ(pending.Add(AnswerDue(1, 1, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 1, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 1, 0)), PendingVerdict::kSourceFull);
    EXPECT_EQ(pending.Add(AnswerDue(1, 2, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 2, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 3, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 4, 0)), PendingVerdict::kTableFull);
    EXPECT_EQ(pending.Size(), 5u);
    PendingAnswer taken;
    // An answer due exactly now can be taken, and its place is free again for source 4.
    ASSERT_TRUE(pending.TakeDue(1, &taken));
    EXPECT_EQ(pending.Add(AnswerDue(2, 4, 0)), PendingVerdict::kAccepted);
}

// Many sources come and go at random: each one's count always equals the
// answers it has pending, whatever slots the counts share and shift through.
TEST(PendingAnswers, KeepsEverySourcesCountThroughRandomAddsAndTakes)
{
    constexpr std::size_t kCapacity = 64;
    PendingAnswers pending(kCapacity, 3, 42);
    std::mt19937 draws(5);
    // The test's own count per source. Forty sources with up to 3 answers each could want 120
    // places, well over the 64 there are, so either bound can refuse.
    std::vector<uint32_t> expected(40, 0);
    uint64_t now = 0;
    for (int step = 0; step < 20000; ++step) {
        const uint32_t source = draws() % expected.size();
        if (draws() % 2 == 0) {
            const PendingVerdict verdict = pending.Add(AnswerDue(now + draws() % 50, source, 0));
            if (verdict == PendingVerdict::kAccepted) {
                ++expected[source];
            } else if (verdict == PendingVerdict::kSourceFull) {
                EXPECT_EQ(expected[source], 3u);
            } else {
                EXPECT_EQ(pending.Size(), kCapacity);
            }
        } else {
            PendingAnswer taken;
            // Time only moves forward, by 0 to 9 a step, and everything due by then is drained.
            now += draws() % 10;
            while (pending.TakeDue(now, &taken)) {
                // Checked before the decrement, because an unsigned count of 0 would wrap around
                // to a huge value.
                ASSERT_GT(expected[taken.source[15]], 0u);
                --expected[taken.source[15]];
            }
        }
        // Every source is compared after each step, not just the one touched, so a change that
        // disturbs another source's count fails at the step that caused it.
        for (uint32_t each = 0; each < expected.size(); ++each) {
            ASSERT_EQ(pending.PendingFrom(Source(each)), expected[each]) << step;
        }
    }
    EXPECT_LE(pending.Size(), kCapacity);
}

TEST(PendingAnswers, StatesItsMemoryAndClampsItsBounds)
{
    EXPECT_GE(PendingAnswers::MemoryBytesFor(1000), 1000 * sizeof(PendingAnswer));
    // Bounds of 0 act as 1: the first answer is accepted, and the second, though from another
    // source, finds the table full.
    PendingAnswers pending(0, 0, 1);
    EXPECT_EQ(pending.Capacity(), 1u);
    EXPECT_EQ(pending.Add(AnswerDue(1, 1, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 2, 0)), PendingVerdict::kTableFull);
}

}  // namespace
