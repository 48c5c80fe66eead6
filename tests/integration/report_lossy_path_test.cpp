// NatReport_Run against the scripted responder on loopback, with the real
// runtime, on lossy paths: copies of a test lost before one gets through,
// and paths that lose a share of every datagram; the report reads the same
// within its cap and tells how much it lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "integration/detect_support.h"
#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "support/report_terms.h"

using namespace report_test;
using namespace report_terms;

namespace {

// A whole report takes four waits at most, however much is lost; the slack
// is a loaded machine's.
constexpr uint32_t kReportCapMs = 4 * kShortWaitMs;
constexpr uint32_t kSlackMs = 150;

// Copies lost before one gets through: losing most of a wait's copies
// changes nothing, since every copy carries a sequence of its own and the
// next one may get through; a test none of whose copies is answered is
// unanswered.
struct LossCase {
    std::string name;
    ImitatedNat nat;
    uint32_t command;
    Endpoint arrival;
    Expected whenAllLost;
};

void PrintTo(const LossCase& loss, std::ostream* out)
{
    *out << loss.name;
}

Expected Findings(const NatReport& report)
{
    return {report.natType, report.mapping, report.filtering, report.hairpinning,
            report.portPreservation};
}

bool operator==(const Expected& a, const Expected& b)
{
    return a.natType == b.natType && a.mapping == b.mapping && a.filtering == b.filtering &&
           a.hairpinning == b.hairpinning && a.portPreservation == b.portPreservation;
}

std::vector<LossCase> LossCases()
{
    const ImitatedNat fullCone = Nat(1, 1, 1, Filter::kNone);
    const ImitatedNat restricted = Nat(1, 1, 1, Filter::kAddress);
    return {
        {"MappingAtPrimary",
         restricted,
         NAT_CMD_MAPPING_REQ,
         Endpoint::kPrimary,
         {NAT_UDP_BLOCKED, kUnknownBehaviour, kUnknownBehaviour, kUnknown, kUnknown}},
        {"ChangeAddress",
         fullCone,
         NAT_CMD_CHANGE_IP_PORT_REQ,
         Endpoint::kPrimary,
         {NAT_RESTRICTED_CONE, kEI, kAD, kNo, kNo}},
        {"ChangePort",
         restricted,
         NAT_CMD_CHANGE_PORT_REQ,
         Endpoint::kPrimary,
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kNo, kNo}},
        {"MappingAtSecondary",
         restricted,
         NAT_CMD_MAPPING_REQ,
         Endpoint::kSecondary,
         {NAT_SECOND_SERVER_FAILED, kUnknownBehaviour, kAD, kNo, kNo}},
        {"MappingAtOtherPort",
         Nat(1, 2, 1, Filter::kAddress),
         NAT_CMD_MAPPING_REQ,
         Endpoint::kPrimaryOtherPort,
         {NAT_SYMMETRIC, kUnknownBehaviour, kAD, kNo, kNo}},
    };
}

class ReportCopyLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(ReportCopyLossTest, CopiesLostWithinTheWaitChangeNothingAndNoneAnsweredIsUnanswered)
{
    const LossCase& loss = GetParam();
    Expected whole{};
    {
        ScriptedResponder responder;
        ImitateNat(&responder, loss.nat);
        const ReportRun run = RunReportAgainst(responder, kShortWaitMs);
        ASSERT_EQ(run.status, NAT_OK);
        whole = Findings(run.report);
        EXPECT_FALSE(whole == loss.whenAllLost);
    }
    // 1 and 6 lost: the second and the seventh copy get through, well within
    // the wait; 1000: none.
    for (const int lost : {1, 6, 1000}) {
        SCOPED_TRACE("lost copies: " + std::to_string(lost));
        ScriptedResponder responder;
        ImitateNat(&responder, loss.nat);
        Script script;
        const Endpoint from = loss.command == NAT_CMD_MAPPING_REQ ? loss.arrival
                              : loss.command == NAT_CMD_CHANGE_PORT_REQ
                                  ? Endpoint::kPrimaryOtherPort
                                  : Endpoint::kSecondaryOtherPort;
        script.replies.push_back(Reply{
            from,
            scripted::Answer(scripted::SenderMapping(
                loss.arrival == Endpoint::kSecondary && loss.nat.secondary ? *loss.nat.secondary
                : loss.arrival == Endpoint::kPrimaryOtherPort && loss.nat.otherPort
                    ? *loss.nat.otherPort
                    : 1))});
        script.lostCopiesOfEach = lost;
        responder.SetScript(loss.command, loss.arrival, script);

        detect_test::Stopwatch stopwatch;
        const ReportRun run = RunReportAgainst(responder, kShortWaitMs);
        const double seconds = stopwatch.Seconds();

        ASSERT_EQ(run.status, NAT_OK);
        // Lost copies of an answered test are measured loss, at which the
        // hairpin datagrams' silence may be no evidence: unknown then.
        Expected found = Findings(run.report);
        const Expected& expected = lost < 1000 ? whole : loss.whenAllLost;
        if (found.hairpinning == kUnknown && lost < 1000) {
            found.hairpinning = expected.hairpinning;
        }
        EXPECT_TRUE(found == expected)
            << "type " << run.report.natType << " mapping " << run.report.mapping << " filtering "
            << run.report.filtering << " hairpinning " << run.report.hairpinning;
        // The copy that got through went out a tenth of the wait per lost
        // copy after the first; silence never outlasts the report's cap.
        if (lost < 1000) {
            EXPECT_GE(seconds, kShortWaitMs * lost / 10 / 1000.0);
        }
        EXPECT_LE(run.report.elapsedMs, kReportCapMs + kSlackMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, ReportCopyLossTest, ::testing::ValuesIn(LossCases()),
                         CaseName<LossCase>);

// A path that loses a fraction of the datagrams both ways, drawn from a
// seeded generator: the report still reads the imitated NAT's type, within
// its cap, and tells how much it lost. Loss alone decides nothing: where
// every answer is lost there is nothing to measure, and the path reads as
// blocked after one wait.
struct LossyPathCase {
    std::string name;
    ImitatedNat nat;
    double loss;  // each way
    uint32_t seed;
    int32_t natType;  // 0: any (only the cap is asked)
};

void PrintTo(const LossyPathCase& path, std::ostream* out)
{
    *out << path.name;
}

std::vector<LossyPathCase> LossyPathCases()
{
    const std::pair<const char*, ImitatedNat> nats[] = {
        {"FullCone", Nat(1, 1, 1, Filter::kNone)},
        {"PortRestrictedCone", Nat(1, 1, 1, Filter::kAddressAndPort)},
        {"Symmetric", Nat(1, 2, 3, Filter::kAddressAndPort)}};
    const int32_t types[] = {NAT_FULL_CONE, NAT_PORT_RESTRICTED_CONE, NAT_SYMMETRIC};
    std::vector<LossyPathCase> cases;
    for (int nat = 0; nat < 3; ++nat) {
        for (const int percent : {10, 30}) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                cases.push_back({std::string(nats[nat].first) + std::to_string(percent) +
                                     "PercentSeed" + std::to_string(seed),
                                 nats[nat].second, percent / 100.0, seed, types[nat]});
            }
        }
    }
    cases.push_back(
        {"SixtyPercentStaysWithinTheCap", Nat(1, 1, 1, Filter::kAddressAndPort), 0.6, 1, 0});
    return cases;
}

class ReportLossyPathTest : public ::testing::TestWithParam<LossyPathCase> {};

TEST_P(ReportLossyPathTest, ReadsTheTypeWithinTheCapAndTellsTheLoss)
{
    const LossyPathCase& path = GetParam();
    ScriptedResponder responder;
    ImitateNat(&responder, path.nat);
    responder.SetLoss(path.loss, path.loss, path.seed);

    const ReportRun run = RunReportAgainst(responder, kShortWaitMs);
    responder.Stop();

    ASSERT_EQ(run.status, NAT_OK);
    RecordProperty("elapsed_ms", static_cast<int>(run.report.elapsedMs));
    RecordProperty("round_trips_lost", std::to_string(run.report.roundTripsLost) + " of " +
                                           std::to_string(run.report.roundTrips));
    if (path.natType != 0) {
        EXPECT_EQ(run.report.natType, path.natType);
    }
    EXPECT_LE(run.report.elapsedMs, kReportCapMs + kSlackMs);
    EXPECT_GT(run.report.roundTrips, 0u);
    EXPECT_LE(run.report.roundTripsLost, run.report.roundTrips);
    // Within the budget that keeps a report and a detection inside the
    // server's default burst.
    EXPECT_LE(responder.Requests().size(), 60u);
}

INSTANTIATE_TEST_SUITE_P(Loss, ReportLossyPathTest, ::testing::ValuesIn(LossyPathCases()),
                         CaseName<LossyPathCase>);

TEST(ReportLossyPathTest, EveryAnswerLostReadsBlockedAfterOneWait)
{
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kNone));
    responder.SetLoss(0, 1, 1);

    const ReportRun run = RunReportAgainst(responder, kShortWaitMs);

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, NAT_UDP_BLOCKED);
    EXPECT_EQ(run.report.roundTrips, 0u);
    EXPECT_GE(run.report.elapsedMs, static_cast<uint32_t>(kShortWaitMs));
    EXPECT_LT(run.report.elapsedMs, 2u * kShortWaitMs);
}

}  // namespace
