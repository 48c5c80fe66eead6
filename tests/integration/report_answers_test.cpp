// NatReport_Run against the scripted responder on loopback, with the real
// runtime: which datagrams count as answers. Only those within their phase,
// only those on the socket of their test, and a mapping answer whose body
// cannot be read ends the report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "support/report_terms.h"

using namespace report_test;
using namespace report_terms;
using scripted::AnswerWithBody;

namespace {

// Answers that arrive after their phase count for nothing, however a NAT
// let them through: here Z's change-port answer, which a host-wide filter
// passes once X has contacted A:Q in phase 2.
struct LateCase {
    std::string name;
    FilterScope scope;
    Filter filter;
    int delayMs;
    int32_t natType;
    int32_t filtering;
};

void PrintTo(const LateCase& late, std::ostream* out)
{
    *out << late.name;
}

class ReportLateAnswerTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(ReportLateAnswerTest, OnlyAnswersWithinTheirPhaseCount)
{
    const LateCase& late = GetParam();
    ScriptedResponder responder;
    ImitatedNat nat = Nat(1, 1, 1, late.filter, late.scope);
    nat.answersChangeAddress = false;
    ImitateNat(&responder, nat);
    Script changePort;
    changePort.replies.push_back(Reply{Endpoint::kPrimaryOtherPort,
                                       scripted::Answer(scripted::SenderMapping(1)),
                                       std::chrono::milliseconds(late.delayMs)});
    responder.SetScript(NAT_CMD_CHANGE_PORT_REQ, Endpoint::kPrimary, changePort);

    const ReportRun run = RunReportAgainst(responder, kShortWaitMs);

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, late.natType);
    EXPECT_EQ(run.report.filtering, late.filtering);
}

INSTANTIATE_TEST_SUITE_P(
    Late, ReportLateAnswerTest,
    ::testing::Values(LateCase{"InTime", FilterScope::kPerSocket, Filter::kNone, 0,
                               NAT_RESTRICTED_CONE, kAD},
                      LateCase{"AfterPhaseOne", FilterScope::kPerSocket, Filter::kNone,
                               kShortWaitMs + kShortWaitMs / 2, NAT_PORT_RESTRICTED_CONE, kAPD},
                      LateCase{"ThroughAHostWideFilterOpenedInPhaseTwo", FilterScope::kHostWide,
                               Filter::kAddressAndPort, kShortWaitMs + kShortWaitMs / 2,
                               NAT_PORT_RESTRICTED_CONE, kAPD}),
    CaseName<LateCase>);

TEST(ReportMatchingTest, AnAnswerCountsOnlyOnTheSocketOfItsTest)
{
    // X's mapping request goes unanswered; Y's change request is answered
    // with X's sequence, on Y's socket. That is no answer to X.
    struct Seen {
        uint16_t xPort = 0;
        uint32_t xSequence = 0;
    };
    auto seen = std::make_shared<Seen>();
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kNone));
    Script mapping;
    mapping.replies.push_back(
        Reply{Endpoint::kPrimary, scripted::Answer(scripted::SenderMapping(1))});
    mapping.answers = [seen](const SeenRequest& request) {
        if (seen->xPort == 0) {
            seen->xPort = request.senderPort;
            seen->xSequence = request.sequence;
        }
        return request.senderPort != seen->xPort;
    };
    responder.SetScript(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, mapping);
    responder.AnswerWith(NAT_CMD_CHANGE_IP_PORT_REQ, Endpoint::kPrimary,
                         Endpoint::kSecondaryOtherPort, [seen](const SeenRequest& request) {
                             const int64_t delta = static_cast<int64_t>(seen->xSequence) -
                                                   static_cast<int64_t>(request.sequence);
                             return scripted::Answer(scripted::SenderMapping(1), delta)(request);
                         });

    const ReportRun run = RunReportAgainst(responder, kShortWaitMs);

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, NAT_UDP_BLOCKED);
    EXPECT_STREQ(run.report.publicIp, "");
}

// An unreadable body in any mapping answer ends the report with
// NAT_ERR_BAD_RESPONSE and leaves the report untouched.
struct BadBodyCase {
    std::string name;
    Endpoint arrival;
    int sender;  // for A:P: 1 = X, 2 = Y
};

void PrintTo(const BadBodyCase& bad, std::ostream* out)
{
    *out << bad.name;
}

class ReportBadBodyTest : public ::testing::TestWithParam<BadBodyCase> {};

TEST_P(ReportBadBodyTest, UnreadableMappingAnswerIsABadResponse)
{
    const BadBodyCase& bad = GetParam();
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kNone));
    const auto junk = AnswerWithBody(
        "<Response><Client Address=\"not an address\" Port=\"1\"/>"
        "</Response>");
    if (bad.arrival == Endpoint::kPrimary) {
        responder.SetScript(NAT_CMD_MAPPING_REQ, bad.arrival, OneSenderGets(bad.sender, junk));
    } else {
        responder.AnswerWith(NAT_CMD_MAPPING_REQ, bad.arrival, bad.arrival, junk);
    }
    NatReport report{};
    std::memset(&report, 0x5A, sizeof report);
    report.size = sizeof report;
    const NatReport before = report;

    const int32_t status = NatReport_Run(
        "127.0.0.1", responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
        responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary),
        responder.Port(Endpoint::kSecondary), kShortWaitMs, &report);

    EXPECT_EQ(status, NAT_ERR_BAD_RESPONSE);
    EXPECT_EQ(std::memcmp(&report, &before, sizeof report), 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReportBadBodyTest,
                         ::testing::Values(BadBodyCase{"FirstMapping", Endpoint::kPrimary, 1},
                                           BadBodyCase{"PeerMapping", Endpoint::kPrimary, 2},
                                           BadBodyCase{"SecondAddress", Endpoint::kSecondary, 0},
                                           BadBodyCase{"OtherPort", Endpoint::kPrimaryOtherPort, 0},
                                           BadBodyCase{"SecondAddressOtherPort",
                                                       Endpoint::kSecondaryOtherPort, 0}),
                         CaseName<BadBodyCase>);

}  // namespace
