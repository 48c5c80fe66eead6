// What a server worker remembers per source address: the token bucket of the
// rate limit and the detection window, driven by a clock of the test's own,
// and the bounded table of sources with its eviction of the least recently seen.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "server/client_state/detection_count.h"
#include "server/client_state/source_table.h"
#include "server/client_state/token_bucket.h"

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kSecond = 1000 * kMs;
// A monotonic clock rarely starts at 0; the bucket must not rely on it.
constexpr uint64_t kStart = 7 * kSecond;

struct BucketStep {
    uint64_t atNs;  // after kStart
    int requests;
    int allowed;  // how many of them pass
};

struct BucketCase {
    const char* name;
    uint32_t perSecond;
    uint32_t burst;
    std::vector<BucketStep> steps;
};

void PrintTo(const BucketCase& bucketCase, std::ostream* out)
{
    *out << bucketCase.name;
}

class TokenBucketTest : public ::testing::TestWithParam<BucketCase> {};

TEST_P(TokenBucketTest, PassesTheBurstThenOneRequestPerInterval)
{
    const TokenBucket bucket = MakeTokenBucket(GetParam().perSecond, GetParam().burst);
    uint64_t state = 0;
    for (const BucketStep& step : GetParam().steps) {
        int allowed = 0;
        for (int i = 0; i < step.requests; ++i) {
            allowed += TakeToken(bucket, kStart + step.atNs, &state) ? 1 : 0;
        }
        EXPECT_EQ(allowed, step.allowed) << "at " << step.atNs << " ns";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buckets, TokenBucketTest,
    ::testing::Values(
        BucketCase{"TenPerSecondBurstThree",
                   10,
                   3,
                   {{0, 5, 3},
                    {99 * kMs, 1, 0},
                    {100 * kMs, 3, 1},
                    {250 * kMs, 3, 1},
                    // Idle long enough to fill many times over: still only the burst.
                    {10 * kSecond, 10, 3}}},
        BucketCase{"OnePerSecondBurstOne",
                   1,
                   1,
                   {{0, 2, 1}, {999 * kMs, 1, 0}, {1000 * kMs, 2, 1}, {3500 * kMs, 1, 1}}},
        BucketCase{"TheServerDefault",
                   6000,
                   120,
                   // 166,667 ns per token: two whole detections at once, then 6 a millisecond.
                   {{0, 200, 120}, {166 * 1000, 1, 0}, {167 * 1000, 1, 1}, {1167 * 1000, 10, 6}}},
        BucketCase{"RefusedRequestsTakeNothing",
                   2,
                   2,
                   // The 1,000 refused requests in between do not delay the refill.
                   {{0, 2, 2}, {100 * kMs, 1000, 0}, {500 * kMs, 2, 1}, {1000 * kMs, 2, 1}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(TokenBucket, PassesTheRateOverALongRun)
{
    struct RunCase {
        uint32_t perSecond;
        uint32_t burst;
        uint64_t everyNs;
    };
    for (RunCase run :
         {RunCase{100, 10, 1 * kMs}, RunCase{6000, 120, 50 * 1000}, RunCase{7, 1, 13 * kMs}}) {
        SCOPED_TRACE(std::to_string(run.perSecond) + "/s burst " + std::to_string(run.burst));
        const TokenBucket bucket = MakeTokenBucket(run.perSecond, run.burst);
        uint64_t state = 0;
        uint64_t allowed = 0;
        for (uint64_t at = 0; at < 10 * kSecond; at += run.everyNs) {
            allowed += TakeToken(bucket, kStart + at, &state) ? 1 : 0;
        }
        // The burst and then the rate, over 10 s; the last interval may be open.
        const uint64_t expected = run.burst + 10 * uint64_t(run.perSecond);
        EXPECT_GE(allowed + 1, expected);
        EXPECT_LE(allowed, expected);
    }
}

struct FirstTestStep {
    uint64_t atMs;
    bool admitted;
    bool begins;  // a detection
};

struct DetectionCase {
    const char* name;
    std::vector<FirstTestStep> steps;
};

void PrintTo(const DetectionCase& detectionCase, std::ostream* out)
{
    *out << detectionCase.name;
}

class DetectionTest : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(DetectionTest, CountsAFirstTestAfterTenQuietSeconds)
{
    SourceRecord record{};
    for (const FirstTestStep& step : GetParam().steps) {
        EXPECT_EQ(NoteFirstTest(&record, step.atMs * kMs, step.admitted), step.begins)
            << "at " << step.atMs << " ms";
    }
}

constexpr uint64_t kWrapMs = uint64_t(1) << 32;

INSTANTIATE_TEST_SUITE_P(Windows, DetectionTest,
                         ::testing::Values(
                             // Retries keep the window open; 10 s of quiet closes it.
                             DetectionCase{"Retries",
                                           {{7000, true, true},
                                            {7300, true, false},
                                            {12000, true, false},
                                            {21999, true, false},
                                            {32000, true, true},
                                            {32001, true, false}}},
                             DetectionCase{
                                 "RefusedRequestsCountNoneButAreSeen",
                                 {{7000, false, false}, {8000, true, false}, {18000, true, true}}},
                             DetectionCase{"AcrossTheMillisecondWrap",
                                           {{kWrapMs - 1000, true, true},
                                            {kWrapMs + 5000, true, false},
                                            {kWrapMs + 15000, true, true}}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// STUN clients: the same steps, read as STUN requests (begins: a client's
// run opens), with a minute of quiet between two runs.
class StunClientTest : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(StunClientTest, CountsAStunRequestAfterAQuietMinute)
{
    SourceRecord record{};
    for (const FirstTestStep& step : GetParam().steps) {
        EXPECT_EQ(NoteStunRequest(&record, step.atMs * kMs, step.admitted), step.begins)
            << "at " << step.atMs << " ms";
    }
}

// Seconds wrap in 16 bits.
constexpr uint64_t kStunWrapMs = uint64_t(65536) * 1000;

INSTANTIATE_TEST_SUITE_P(Runs, StunClientTest,
                         ::testing::Values(
                             // A gathering's retransmissions and keepalives, then a new run.
                             DetectionCase{"KeepalivesKeepOneClient",
                                           {{5000, true, true},
                                            {5500, true, false},
                                            {15500, true, false},
                                            {74000, true, false},
                                            {134000, true, true},
                                            {134100, true, false}}},
                             DetectionCase{
                                 "RefusedRequestsCountNoneButAreSeen",
                                 {{5000, false, false}, {6000, true, false}, {66000, true, true}}},
                             DetectionCase{"AcrossTheSecondWrap",
                                           {{kStunWrapMs - 10000, true, true},
                                            {kStunWrapMs + 30000, true, false},
                                            {kStunWrapMs + 95000, true, true}}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A STUN request and a detection's first test from one source count apart.
TEST(StunClientCount, AndDetectionsCountApartFromEachOther)
{
    SourceRecord record{};
    EXPECT_TRUE(NoteFirstTest(&record, 1000 * kMs, true));
    EXPECT_TRUE(NoteStunRequest(&record, 1001 * kMs, true));
    EXPECT_FALSE(NoteFirstTest(&record, 1002 * kMs, true));
    EXPECT_FALSE(NoteStunRequest(&record, 1003 * kMs, true));
    EXPECT_TRUE(NoteFirstTest(&record, 12000 * kMs, true));
    EXPECT_FALSE(NoteStunRequest(&record, 12001 * kMs, true));
}

SourceKey KeyOf(uint32_t number)
{
    const uint8_t address[4] = {10, uint8_t(number >> 16), uint8_t(number >> 8), uint8_t(number)};
    return Ipv4SourceKey(address);
}

TEST(SourceKey, MapsAnIpv4AddressIntoIpv6)
{
    const uint8_t address[4] = {127, 1, 2, 3};
    const SourceKey expected{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 1, 2, 3}};
    EXPECT_TRUE(Ipv4SourceKey(address) == expected);
}

TEST(SourceTable, FindsEverySourceItHoldsWithItsRecord)
{
    constexpr uint32_t kSources = 1000;
    SourceTable table(kSources, 1);
    for (uint32_t i = 0; i < kSources; ++i) {
        SourceTable::Visit visit = table.Find(KeyOf(i));
        ASSERT_TRUE(visit.added) << i;
        EXPECT_EQ(visit.record->bucket, 0u);
        EXPECT_FALSE(visit.record->mappingSeen);
        visit.record->bucket = 1000 + i;
    }
    for (uint32_t i = 0; i < kSources; ++i) {
        SourceTable::Visit visit = table.Find(KeyOf(i));
        EXPECT_FALSE(visit.added) << i;
        EXPECT_EQ(visit.record->bucket, 1000u + i);
    }
    EXPECT_EQ(table.Size(), kSources);
    EXPECT_EQ(table.Evictions(), 0u);
}

TEST(SourceTable, KeysThatDifferInOneByteAreDifferentSources)
{
    SourceTable table(64, 2);
    const SourceKey base{};
    table.Find(base).record->bucket = 99;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        SourceKey other = base;
        other.bytes[byte] = 1;
        SourceTable::Visit visit = table.Find(other);
        EXPECT_TRUE(visit.added) << "byte " << byte;
        EXPECT_EQ(visit.record->bucket, 0u);
    }
    EXPECT_EQ(table.Find(base).record->bucket, 99u);
    EXPECT_EQ(table.Size(), 17u);
}

class SourceTableBound : public ::testing::TestWithParam<std::size_t> {};

// With no source seen twice, the table keeps exactly the newest capacity
// sources, and every newcomer gets a fresh record.
TEST_P(SourceTableBound, NeverRefusesANewSourceAndHoldsNoMoreThanItsCapacity)
{
    const std::size_t capacity = GetParam();
    const uint32_t sources = static_cast<uint32_t>(20 * capacity + 5);
    SourceTable table(capacity, 3);
    for (uint32_t i = 0; i < sources; ++i) {
        SourceTable::Visit visit = table.Find(KeyOf(i));
        ASSERT_TRUE(visit.added) << i;
        ASSERT_EQ(visit.record->bucket, 0u) << "a newcomer got an evicted source's state";
        visit.record->bucket = i + 1;
        ASSERT_EQ(table.Size(), std::min<std::size_t>(i + 1, capacity));
    }
    EXPECT_EQ(table.Evictions(), sources - capacity);
    for (uint32_t i = 0; i < sources; ++i) {
        EXPECT_EQ(table.Contains(KeyOf(i)), i >= sources - capacity) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, SourceTableBound, ::testing::Values(1, 2, 3, 64, 1000));

TEST(SourceTable, EvictsTheSourcesSeenLeastRecently)
{
    SourceTable table(8, 4);
    for (uint32_t i = 0; i < 8; ++i) {
        table.Find(KeyOf(i));
    }
    // Seen in the order 1 2 4 5 6 7 0 3: the three newcomers take 1, 2 and 4.
    EXPECT_FALSE(table.Find(KeyOf(0)).added);
    EXPECT_FALSE(table.Find(KeyOf(3)).added);
    for (uint32_t i = 8; i < 11; ++i) {
        EXPECT_TRUE(table.Find(KeyOf(i)).added);
    }
    for (uint32_t i = 0; i < 11; ++i) {
        const bool evicted = i == 1 || i == 2 || i == 4;
        EXPECT_EQ(table.Contains(KeyOf(i)), !evicted) << i;
    }
    EXPECT_EQ(table.Evictions(), 3u);
}

// Random visits over three times as many sources as the table holds: every
// source found is found with its own record, the table holds exactly
// capacity of them, and what was added minus what was evicted is what it holds.
TEST(SourceTable, StaysConsistentUnderChurn)
{
    for (uint64_t seed : {5u, 6u}) {
        constexpr std::size_t kCapacity = 257;
        constexpr uint32_t kUniverse = 3 * kCapacity;
        SourceTable table(kCapacity, seed);
        std::mt19937 random(static_cast<uint32_t>(seed));
        std::uniform_int_distribution<uint32_t> pick(0, kUniverse - 1);
        uint64_t added = 0;
        for (int visit = 0; visit < 200000; ++visit) {
            const uint32_t source = pick(random);
            SourceTable::Visit found = table.Find(KeyOf(source));
            if (found.added) {
                ++added;
                ASSERT_EQ(found.record->bucket, 0u);
                found.record->bucket = source + 1;
            } else {
                ASSERT_EQ(found.record->bucket, source + 1u) << "another source's record";
            }
            ASSERT_TRUE(table.Contains(KeyOf(source)));
        }
        EXPECT_EQ(table.Size(), kCapacity);
        EXPECT_EQ(added - table.Evictions(), kCapacity);
        std::size_t held = 0;
        for (uint32_t source = 0; source < kUniverse; ++source) {
            held += table.Contains(KeyOf(source)) ? 1 : 0;
        }
        EXPECT_EQ(held, kCapacity);
    }
}

}  // namespace
