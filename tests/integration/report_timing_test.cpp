// NatReport_Run against the scripted responder on loopback, with the real
// runtime: how long a report takes and how its copies are spaced; answered
// tests end each phase at once with one copy, unanswered ones send a copy
// every tenth of the wait, and the default wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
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

// The copies of each test (sender, command and arrival) as the responder saw
// them, in order of arrival.
std::map<std::tuple<uint16_t, uint32_t, Endpoint>, std::vector<SeenRequest>> ByTest(
    const std::vector<SeenRequest>& requests)
{
    std::map<std::tuple<uint16_t, uint32_t, Endpoint>, std::vector<SeenRequest>> tests;
    for (const SeenRequest& request : requests) {
        tests[{request.senderPort, request.command, request.arrival}].push_back(request);
    }
    return tests;
}

TEST(ReportTimingTest, AnsweredTestsEndEachPhaseAtOnceAndSendOneCopy)
{
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(0, 0, 0, Filter::kNone));
    detect_test::Stopwatch stopwatch;

    const ReportRun run = RunReportAgainst(responder, NAT_REPORT_MAX_WAIT_MS);
    const double seconds = stopwatch.Seconds();
    responder.Stop();

    ASSERT_EQ(run.status, NAT_OK);
    ExpectFindings(run.report, {NAT_OPEN_INTERNET, kEI, kEI, kYes, kYes});
    // The second copies would leave at 1/3 of the 5-second wait.
    EXPECT_LT(seconds, 1.0);
    EXPECT_LE(run.report.elapsedMs, static_cast<uint32_t>(seconds * 1000) + 1);
    const auto tests = ByTest(responder.Requests());
    EXPECT_EQ(tests.size(), 7u);  // four in phase 1, three in phase 2
    for (const auto& [test, copies] : tests) {
        EXPECT_EQ(copies.size(), 1u) << "from port " << std::get<0>(test);
    }
}

TEST(ReportTimingTest, UnansweredTestsSendACopyEveryTenthOfTheWaitOfEachPhase)
{
    // Copies 150 ms apart: an answered test's answer is back long before its
    // second copy would go, even on a loaded machine or under Wine.
    constexpr int32_t kWait = 1500;
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kAddressAndPort));
    detect_test::Stopwatch stopwatch;

    const ReportRun run = RunReportAgainst(responder, kWait);
    const double seconds = stopwatch.Seconds();
    responder.Stop();

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, NAT_PORT_RESTRICTED_CONE);
    EXPECT_EQ(run.report.hairpinning, kNo);
    // A clean path: Y's change request and Z's change-port request go
    // unanswered in phase 1, the hairpin datagrams in phase 2, and their
    // copies' silence is evidence after one wait each.
    EXPECT_GE(seconds, 2 * kWait / 1000.0);
    EXPECT_LT(seconds, 3 * kWait / 1000.0);
    EXPECT_GE(run.report.elapsedMs, 2u * kWait);
    EXPECT_EQ(run.report.roundTripsLost, 0u);
    EXPECT_EQ(run.report.roundTrips, 5u);  // X's and Y's in phase 1, X's three in phase 2
    int unanswered = 0;
    for (const auto& [test, copies] : ByTest(responder.Requests())) {
        if (std::get<1>(test) == NAT_CMD_MAPPING_REQ) {
            EXPECT_EQ(copies.size(), 1u);  // mapping requests are answered
            continue;
        }
        ++unanswered;
        ASSERT_EQ(copies.size(), 10u);
        std::set<uint32_t> sequences;
        for (std::size_t copy = 0; copy < copies.size(); ++copy) {
            sequences.insert(copies[copy].sequence);
            if (copy > 0) {
                const double gap =
                    std::chrono::duration<double>(copies[copy].arrived - copies[copy - 1].arrived)
                        .count();
                EXPECT_NEAR(gap, kWait / 10 / 1000.0, 0.06) << "copy " << copy + 1;
            }
        }
        EXPECT_EQ(sequences.size(), copies.size());  // a sequence of its own for every copy
    }
    EXPECT_EQ(unanswered, 2);  // Y's change request and Z's change-port request
    // Ten copies of each hairpin datagram reached the public mappings.
    std::map<uint16_t, int> hairpinCopies;
    for (const scripted::PublicMappings::Arrival& arrival : responder.MappingArrivals()) {
        ++hairpinCopies[arrival.mapping.port];
    }
    EXPECT_EQ(hairpinCopies.size(), 2u);
    for (const auto& [mapping, copies] : hairpinCopies) {
        EXPECT_EQ(copies, 10) << "at port " << mapping;
    }
}

TEST(ReportTimingTest, DefaultWaitIsHalfASecondAndABlockedPathEndsAfterPhaseOne)
{
    ScriptedResponder responder;
    detect_test::Stopwatch stopwatch;

    const ReportRun run = RunReportAgainst(responder, 0);
    const double seconds = stopwatch.Seconds();
    responder.Stop();

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, NAT_UDP_BLOCKED);
    // Nothing answered: no loss to measure, and one wait's copies suffice.
    EXPECT_EQ(run.report.roundTrips, 0u);
    EXPECT_GE(seconds, NAT_REPORT_DEFAULT_WAIT_MS / 1000.0);
    EXPECT_LT(seconds, 2 * NAT_REPORT_DEFAULT_WAIT_MS / 1000.0);
    std::map<uint16_t, int> copiesFrom;
    for (const SeenRequest& request : responder.Requests()) {
        EXPECT_EQ(request.arrival, Endpoint::kPrimary);
        ++copiesFrom[request.senderPort];
    }
    // X, the test that decides, sends its ten copies; the other three share
    // what phase 1 may use while phase 2's three server tests keep one
    // wait's copies each back: 30 requests in all, of which X sent 8 by then.
    const uint16_t xPort =
        FirstSenderPort(responder.Requests(), NAT_CMD_MAPPING_REQ, Endpoint::kPrimary);
    EXPECT_EQ(copiesFrom[xPort], 10);
    EXPECT_EQ(responder.Requests().size(), 32u);
}

}  // namespace
