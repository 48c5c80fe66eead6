// The lifetime measurement's ladder for each longest delay, and the bracket
// that decided rungs give: a table of cases, no sockets.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "report/lifetime_ladder.h"

namespace {

// BuildLadder fills a fixed array and returns how many rungs it used. Only those are copied, since
// the rest of the array is uninitialised.
std::vector<uint32_t> Ladder(uint32_t maxSeconds)
{
    uint32_t delays[kMaxLifetimeRungs];
    const int count = BuildLadder(maxSeconds, delays);
    return std::vector<uint32_t>(delays, delays + count);
}

TEST(LifetimeLadder, StartsWithTheControlRungAndEndsAtTheLongestDelay)
{
    EXPECT_EQ(Ladder(2), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(Ladder(4), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(Ladder(5), (std::vector<uint32_t>{1, 5}));
    EXPECT_EQ(Ladder(15), (std::vector<uint32_t>{1, 5, 10, 15}));
    // The longest delay is a rung even when it is not a regular step: 25 follows 20 here, while
    // the longer ladders go from 20 to 30.
    EXPECT_EQ(Ladder(25), (std::vector<uint32_t>{1, 5, 10, 15, 20, 25}));
    EXPECT_EQ(Ladder(300),
              (std::vector<uint32_t>{1, 5, 10, 15, 20, 30, 45, 60, 90, 120, 180, 240, 300}));
    EXPECT_EQ(Ladder(600).size(), 18u);
    EXPECT_EQ(Ladder(599).back(), 599u);
    // Going through each allowed maximum catches a ladder that repeats its last rung when the
    // maximum is itself a regular step.
    for (uint32_t max = NAT_LIFETIME_MIN_SECONDS; max <= NAT_LIFETIME_MAX_SECONDS; ++max) {
        const std::vector<uint32_t> ladder = Ladder(max);
        ASSERT_LE(ladder.size(), static_cast<std::size_t>(NAT_LIFETIME_MAX_RUNGS)) << max;
        EXPECT_EQ(ladder.front(), 1u) << max;
        EXPECT_EQ(ladder.back(), max) << max;
        for (std::size_t i = 1; i < ladder.size(); ++i) {
            EXPECT_LT(ladder[i - 1], ladder[i]) << max;
        }
    }
}

constexpr RungState A = RungState::kAnswered;
constexpr RungState L = RungState::kLost;
constexpr RungState P = RungState::kPending;

struct BracketCase {
    std::string name;
    // There must be five entries, because the test hands Bracket a bare pointer and a count of 5.
    std::vector<RungState> states;  // for the rungs 1, 5, 10, 15, 20
    uint32_t lower;
    // Zero means that no rung above the longest answered one has been lost.
    uint32_t upper;
    // True when a rung was lost although a longer one was answered.
    bool inconsistent;
    uint32_t answered;
    // Counts the answered and the lost rungs, but not the pending ones.
    uint32_t decided;
};

void PrintTo(const BracketCase& c, std::ostream* out)
{
    *out << c.name;
}

class LifetimeBracketTest : public ::testing::TestWithParam<BracketCase> {};

TEST_P(LifetimeBracketTest, LiesBetweenTheLongestAnsweredAndTheShortestLostAboveIt)
{
    const uint32_t delays[] = {1, 5, 10, 15, 20};
    const BracketCase& c = GetParam();
    const LifetimeBracket bracket = Bracket(delays, c.states.data(), 5);
    EXPECT_EQ(bracket.lowerSeconds, c.lower);
    EXPECT_EQ(bracket.upperSeconds, c.upper);
    EXPECT_EQ(bracket.inconsistent, c.inconsistent);
    EXPECT_EQ(bracket.answered, c.answered);
    EXPECT_EQ(bracket.decided, c.decided);
}

// With losses at 10 and 20 and an answer at 15, the bracket is 15 to 20 and the loss at 10 only
// sets the flag. With 5 pending and 10 lost, it is 1 to 10, because a pending rung moves neither
// end.
INSTANTIATE_TEST_SUITE_P(
    Cases, LifetimeBracketTest,
    ::testing::Values(
        BracketCase{"AllAnswered", {A, A, A, A, A}, 20, 0, false, 5, 5},
        BracketCase{"ExpiredBetweenTenAndFifteen", {A, A, A, L, L}, 10, 15, false, 3, 5},
        BracketCase{"OnlyTheControl", {A, L, L, L, L}, 1, 5, false, 1, 5},
        BracketCase{"ALostRungBelowAnAnsweredOne", {A, A, L, A, L}, 15, 20, true, 3, 5},
        BracketCase{"InProgress", {A, A, P, P, P}, 5, 0, false, 2, 2},
        BracketCase{"InProgressWithALoss", {A, P, L, P, P}, 1, 10, false, 1, 2},
        BracketCase{"NothingYet", {P, P, P, P, P}, 0, 0, false, 0, 0}),
    [](const ::testing::TestParamInfo<BracketCase>& param) { return param.param.name; });

}  // namespace
