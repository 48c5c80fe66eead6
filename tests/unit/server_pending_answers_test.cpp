// What a worker owes for delayed mapping requests: answers taken out in the
// order they fall due, the bounds per source, per IPv6 /64 and in all, the
// counts given back as answers leave (also across the probe runs of
// colliding sources), the many addresses of one /64 that leave room for an
// honest ladder, and nothing allocated after construction.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "server/delayed/pending_answers.h"

namespace {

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

// Host number `host` of the IPv6 /64 2001:db8:0:`subnet`::/64.
std::array<uint8_t, 16> Ipv6Source(uint16_t subnet, uint32_t host)
{
    std::array<uint8_t, 16> source{0x20, 0x01, 0x0d, 0xb8};
    source[6] = static_cast<uint8_t>(subnet >> 8);
    source[7] = static_cast<uint8_t>(subnet);
    source[13] = static_cast<uint8_t>(host >> 16);
    source[14] = static_cast<uint8_t>(host >> 8);
    source[15] = static_cast<uint8_t>(host);
    return source;
}

PendingAnswer AnswerFrom(uint64_t dueNs, const std::array<uint8_t, 16>& source, uint32_t sequence)
{
    PendingAnswer answer;
    answer.dueNs = dueNs;
    answer.source = source;
    answer.sequence = sequence;
    return answer;
}

PendingAnswer AnswerDue(uint64_t dueNs, uint32_t source, uint32_t sequence)
{
    return AnswerFrom(dueNs, Source(source), sequence);
}

PendingBounds Bounds(std::size_t capacity, std::size_t perSource, std::size_t perPrefix)
{
    PendingBounds bounds;
    bounds.capacity = capacity;
    bounds.perSource = perSource;
    bounds.perPrefix = perPrefix;
    return bounds;
}

TEST(PendingAnswers, GivesAnswersBackInTheOrderTheyFallDue)
{
    PendingAnswers pending(Bounds(16, 16, 16), 1);
    for (uint64_t due : {50u, 10u, 40u, 20u, 30u}) {
        ASSERT_EQ(pending.Add(AnswerDue(due, 1, static_cast<uint32_t>(due))),
                  PendingVerdict::kAccepted);
    }
    EXPECT_EQ(pending.NextDue(), 10u);
    PendingAnswer taken;
    EXPECT_FALSE(pending.TakeDue(9, &taken));
    std::vector<uint32_t> order;
    while (pending.TakeDue(35, &taken)) {
        order.push_back(taken.sequence);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(pending.Size(), 2u);
    EXPECT_EQ(pending.PendingFrom(Source(1)), 2u);
}

TEST(PendingAnswers, RefusesOverThePerSourceBoundAndThenOverTheTotal)
{
    PendingAnswers pending(Bounds(5, 2, 5), 7);
    EXPECT_EQ(pending.Add(AnswerDue(1, 1, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 1, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 1, 0)), PendingVerdict::kSourceFull);
    EXPECT_EQ(pending.Add(AnswerDue(1, 2, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 2, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 3, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 4, 0)), PendingVerdict::kTableFull);
    EXPECT_EQ(pending.Size(), 5u);
    PendingAnswer taken;
    ASSERT_TRUE(pending.TakeDue(1, &taken));
    EXPECT_EQ(pending.Add(AnswerDue(2, 4, 0)), PendingVerdict::kAccepted);
}

// Many sources come and go at random: each one's count always equals the
// answers it has pending, whatever slots the counts share and shift through.
TEST(PendingAnswers, KeepsEverySourcesCountThroughRandomAddsAndTakes)
{
    constexpr std::size_t kCapacity = 64;
    PendingAnswers pending(Bounds(kCapacity, 3, kCapacity), 42);
    std::mt19937 draws(5);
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
            now += draws() % 10;
            while (pending.TakeDue(now, &taken)) {
                ASSERT_GT(expected[taken.source[15]], 0u);
                --expected[taken.source[15]];
            }
        }
        for (uint32_t each = 0; each < expected.size(); ++each) {
            ASSERT_EQ(pending.PendingFrom(Source(each)), expected[each]) << step;
        }
    }
    EXPECT_LE(pending.Size(), kCapacity);
}

// The attack on the table as it was: 400 addresses of one IPv6 /64, 64
// delayed requests each for 600 s (25,600, more than the 16,384 the table
// holds). The /64 holds its bound of 256 at most, and an honest ladder (18
// rungs of three copies) from another /64 or from an IPv4 address is taken
// whole; once the /64's answers are due its count is free again.
TEST(PendingAnswers, ManyAddressesOfOneSlash64LeaveRoomForAnHonestLadder)
{
    constexpr uint64_t kDueNs = 600ull * 1000000000ull;
    PendingAnswers pending(
        Bounds(kDefaultMaxPending, kDefaultMaxPendingPerSource, kDefaultMaxPendingPerPrefix), 3);
    std::size_t accepted = 0;
    std::size_t prefixFull = 0;
    for (uint32_t host = 1; host <= 400; ++host) {
        for (uint32_t copy = 0; copy < 64; ++copy) {
            const PendingVerdict verdict =
                pending.Add(AnswerFrom(kDueNs, Ipv6Source(1, host), copy));
            accepted += verdict == PendingVerdict::kAccepted ? 1 : 0;
            prefixFull += verdict == PendingVerdict::kPrefixFull ? 1 : 0;
        }
    }
    EXPECT_EQ(accepted, kDefaultMaxPendingPerPrefix);
    EXPECT_EQ(prefixFull, 400u * 64u - kDefaultMaxPendingPerPrefix);
    EXPECT_EQ(pending.PendingFromPrefix(Ipv6Source(1, 9999)), kDefaultMaxPendingPerPrefix);
    EXPECT_EQ(pending.PendingFrom(Ipv6Source(1, 1)), 64u) << "the first address's whole bound";
    EXPECT_EQ(pending.Add(AnswerFrom(kDueNs, Ipv6Source(1, 401), 0)), PendingVerdict::kPrefixFull);

    const std::array<uint8_t, 16> honest[] = {Ipv6Source(2, 1), Source(0x070001)};
    for (const std::array<uint8_t, 16>& source : honest) {
        for (uint32_t copy = 0; copy < 18 * 3; ++copy) {
            ASSERT_EQ(pending.Add(AnswerFrom(kDueNs - 1, source, copy)), PendingVerdict::kAccepted)
                << copy;
        }
        EXPECT_EQ(pending.PendingFrom(source), 54u);
    }
    EXPECT_EQ(pending.PendingFromPrefix(Ipv6Source(2, 7)), 54u);
    EXPECT_EQ(pending.PendingFromPrefix(Source(0x070001)), 0u) << "IPv4 has no /64";

    PendingAnswer taken;
    std::size_t due = 0;
    while (pending.TakeDue(kDueNs, &taken)) {
        ++due;
    }
    EXPECT_EQ(due, kDefaultMaxPendingPerPrefix + 2 * 54);
    EXPECT_EQ(pending.PendingFromPrefix(Ipv6Source(1, 1)), 0u);
    EXPECT_EQ(pending.Add(AnswerFrom(kDueNs, Ipv6Source(1, 401), 0)), PendingVerdict::kAccepted);
}

// IPv4 sources are bounded per address alone, however near their addresses
// lie; IPv6 sources per address and per /64.
TEST(PendingAnswers, BoundsIpv6ByItsSlash64AndIpv4ByItsAddress)
{
    struct BoundCase {
        const char* name;
        std::array<uint8_t, 16> (*source)(uint32_t index);
        std::size_t accepted;  // of 10 sources sending 8 each
    };
    const BoundCase cases[] = {
        {"TenIpv4AddressesOfOneSlash24", [](uint32_t index) { return Source(index); }, 10 * 4},
        {"TenIpv6AddressesOfOneSlash64", [](uint32_t index) { return Ipv6Source(5, index); }, 12},
        {"TenIpv6Slash64s",
         [](uint32_t index) { return Ipv6Source(static_cast<uint16_t>(index), 1); }, 10 * 4},
    };
    for (const BoundCase& boundCase : cases) {
        PendingAnswers pending(Bounds(1000, 4, 12), 11);
        std::size_t accepted = 0;
        for (uint32_t index = 0; index < 10; ++index) {
            for (uint32_t copy = 0; copy < 8; ++copy) {
                accepted += pending.Add(AnswerFrom(1, boundCase.source(index), copy)) ==
                                    PendingVerdict::kAccepted
                                ? 1
                                : 0;
            }
        }
        EXPECT_EQ(accepted, boundCase.accepted) << boundCase.name;
    }
}

// IPv6 sources of four /64s come and go at random: each /64's count always
// equals the answers its addresses have pending.
TEST(PendingAnswers, KeepsEverySlash64sCountThroughRandomAddsAndTakes)
{
    constexpr std::size_t kCapacity = 64;
    constexpr uint32_t kPerPrefix = 10;
    PendingAnswers pending(Bounds(kCapacity, 4, kPerPrefix), 17);
    std::mt19937 draws(9);
    std::vector<uint32_t> perPrefix(4, 0);
    uint64_t now = 0;
    for (int step = 0; step < 20000; ++step) {
        const uint16_t prefix = static_cast<uint16_t>(draws() % perPrefix.size());
        if (draws() % 2 == 0) {
            const auto source = Ipv6Source(prefix, draws() % 6);
            const PendingVerdict verdict = pending.Add(AnswerFrom(now + draws() % 50, source, 0));
            if (verdict == PendingVerdict::kAccepted) {
                ++perPrefix[prefix];
            } else if (verdict == PendingVerdict::kPrefixFull) {
                EXPECT_EQ(perPrefix[prefix], kPerPrefix);
            }
        } else {
            PendingAnswer taken;
            now += draws() % 10;
            while (pending.TakeDue(now, &taken)) {
                ASSERT_GT(perPrefix[taken.source[7]], 0u);
                --perPrefix[taken.source[7]];
            }
        }
        for (uint16_t each = 0; each < perPrefix.size(); ++each) {
            ASSERT_EQ(pending.PendingFromPrefix(Ipv6Source(each, 99)), perPrefix[each]) << step;
        }
    }
}

TEST(PendingAnswers, StatesItsMemoryAndClampsItsBounds)
{
    EXPECT_GE(PendingAnswers::MemoryBytesFor(1000), 1000 * sizeof(PendingAnswer));
    PendingAnswers pending(Bounds(0, 0, 0), 1);
    EXPECT_EQ(pending.Capacity(), 1u);
    EXPECT_EQ(pending.Add(AnswerDue(1, 1, 0)), PendingVerdict::kAccepted);
    EXPECT_EQ(pending.Add(AnswerDue(1, 2, 0)), PendingVerdict::kTableFull);
}

}  // namespace
