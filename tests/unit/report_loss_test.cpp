// The loss a report measures on its own copies and when silence becomes
// evidence, without sockets: tables of copy histories.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/loss.h"

namespace {

// A copy sent at sentMs, answered at answeredMs (0: not answered).
struct Copy {
    uint64_t sentMs;
    uint64_t answeredMs;
};

std::vector<CopyRecord> Records(const std::vector<Copy>& copies)
{
    std::vector<CopyRecord> records;
    for (const Copy& copy : copies) {
        CopyRecord record;
        record.sentMicros = copy.sentMs * 1000;
        record.answeredMicros = copy.answeredMs * 1000;
        records.push_back(record);
    }
    return records;
}

struct EstimateCase {
    std::string name;
    std::vector<std::vector<Copy>> tests;
    uint64_t nowMs;
    uint32_t counted;
    uint32_t lost;
    uint64_t roundTripMs;
};

void PrintTo(const EstimateCase& estimate, std::ostream* out)
{
    *out << estimate.name;
}

class LossEstimateTest : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(LossEstimateTest, CountsTheCopiesOfAnsweredTestsSentARoundTripAgo)
{
    const EstimateCase& estimate = GetParam();
    std::vector<std::vector<CopyRecord>> records;
    for (const std::vector<Copy>& test : estimate.tests) {
        records.push_back(Records(test));
    }
    std::vector<CopyHistory> histories;
    for (const std::vector<CopyRecord>& test : records) {
        histories.push_back(CopyHistory{test.data(), static_cast<int>(test.size())});
    }

    const LossEstimate found =
        EstimateLoss(histories.data(), static_cast<int>(histories.size()), estimate.nowMs * 1000);

    EXPECT_EQ(found.counted, estimate.counted);
    EXPECT_EQ(found.lost, estimate.lost);
    EXPECT_EQ(found.roundTripMicros, estimate.roundTripMs * 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, LossEstimateTest,
    ::testing::Values(
        // Nothing answered: nothing to count, whatever was sent.
        EstimateCase{"NothingAnswered", {{{0, 0}, {50, 0}}, {{0, 0}}}, 500, 0, 0, 0},
        // A test that never answers may be filtered: it tells no loss.
        EstimateCase{"SilentTestsAreNoLoss", {{{0, 2}}, {{0, 0}, {50, 0}, {100, 0}}}, 500, 1, 0, 2},
        // Answered on the third copy: the first two were lost.
        EstimateCase{"LostBeforeTheAnswer", {{{0, 0}, {50, 0}, {100, 103}}}, 500, 3, 2, 3},
        // A copy sent less than a round trip ago may still be answered; one
        // answered counts however recent.
        EstimateCase{"RecentCopiesWait", {{{0, 5}, {98, 0}}}, 100, 1, 0, 5},
        EstimateCase{"RecentAnswersCount", {{{0, 9}}, {{95, 96}}}, 100, 2, 0, 9},
        // An answer that comes after now is not known yet.
        EstimateCase{"AnswersAfterNowAreUnknown", {{{0, 4}, {10, 200}}}, 100, 2, 1, 4},
        // A late answer to an early copy shows that copy was not lost, and
        // its round trip counts for every test.
        EstimateCase{"LateAnswerLengthensTheRoundTrip",
                     {{{0, 0}, {50, 140}}, {{0, 1}, {95, 0}}},
                     150,
                     3,
                     1,
                     90}),
    [](const ::testing::TestParamInfo<EstimateCase>& param) { return param.param.name; });

TEST(LossUpperBoundTest, IsAOneSidedNinetyPercentWilsonBound)
{
    const auto bound = [](uint32_t counted, uint32_t lost) {
        LossEstimate estimate;
        estimate.counted = counted;
        estimate.lost = lost;
        return LossUpperBound(estimate);
    };
    EXPECT_DOUBLE_EQ(bound(0, 0), 1.0);  // nothing counted: anything is possible
    EXPECT_NEAR(bound(2, 0), 0.4509, 1e-4);
    EXPECT_NEAR(bound(100, 0), 0.0162, 1e-4);
    EXPECT_NEAR(bound(20, 10), 0.6377, 1e-3);
    EXPECT_DOUBLE_EQ(bound(4, 4), 1.0);
    EXPECT_LT(bound(40, 12), bound(20, 6));  // the same share, better known
}

TEST(SilenceIsEvidenceTest, WhenEveryCopyLostIsBelowOneInAThousand)
{
    struct Case {
        uint32_t counted;
        uint32_t lost;
        int copies;
        bool evidence;
    };
    // A clean path's two answered copies make one wait's ten silent copies
    // evidence; at half the round trips lost, twenty are needed.
    const Case cases[] = {{2, 0, 10, true},   {2, 0, 8, false},  {20, 10, 12, false},
                          {20, 10, 20, true}, {100, 0, 2, true}, {4, 4, 40, false},
                          {0, 0, 0, true},    {0, 0, 10, true}};
    for (const Case& c : cases) {
        LossEstimate estimate;
        estimate.counted = c.counted;
        estimate.lost = c.lost;
        EXPECT_EQ(SilenceIsEvidence(c.copies, estimate), c.evidence)
            << c.lost << " of " << c.counted << " lost, " << c.copies << " copies";
    }
}

TEST(SettledCopiesTest, CountsCopiesSentARoundTripBeforeNow)
{
    const std::vector<CopyRecord> copies = Records({{0, 0}, {50, 0}, {96, 0}});
    LossEstimate estimate;
    estimate.roundTripMicros = 5000;
    EXPECT_EQ(SettledCopies(CopyHistory{copies.data(), 3}, estimate, 100000), 2);
    EXPECT_EQ(SettledCopies(CopyHistory{copies.data(), 3}, estimate, 101000), 3);
}

}  // namespace
