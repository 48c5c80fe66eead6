// NatReport_Run against the scripted responder on loopback, with the real
// runtime: which datagrams count as answers. Only those within their phase,
// only those on the socket of their test; a mapping answer whose body cannot
// be read is dropped and counted, and ends the report only when its test's
// wait ends with nothing else; one from elsewhere than its test's route is
// foreign and changes nothing; hairpin datagrams that never left tell
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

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

// A report whose bytes are all 0x5A but its size, run against the
// responder: what the call gave, and whether it left the report as it was.
struct PoisonedRun {
    int32_t status = 0;
    NatReport report{};
    bool untouched = false;
};

PoisonedRun RunPoisonedReport(const ScriptedResponder& responder)
{
    PoisonedRun run;
    std::memset(&run.report, 0x5A, sizeof run.report);
    run.report.size = sizeof run.report;
    const NatReport before = run.report;
    run.status = NatReport_Run(
        "127.0.0.1", responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
        responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary),
        responder.Port(Endpoint::kSecondary), kShortWaitMs, &run.report);
    run.untouched = std::memcmp(&run.report, &before, sizeof before) == 0;
    return run;
}

// Every answer to one mapping request unreadable: when its wait ends with
// nothing else, the report ends with NAT_ERR_BAD_RESPONSE and leaves the
// report untouched.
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
    const PoisonedRun run = RunPoisonedReport(responder);

    EXPECT_EQ(run.status, NAT_ERR_BAD_RESPONSE);
    EXPECT_TRUE(run.untouched);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReportBadBodyTest,
                         ::testing::Values(BadBodyCase{"FirstMapping", Endpoint::kPrimary, 1},
                                           BadBodyCase{"PeerMapping", Endpoint::kPrimary, 2},
                                           BadBodyCase{"SecondAddress", Endpoint::kSecondary, 0},
                                           BadBodyCase{"OtherPort", Endpoint::kPrimaryOtherPort, 0},
                                           BadBodyCase{"SecondAddressOtherPort",
                                                       Endpoint::kSecondaryOtherPort, 0}),
                         CaseName<BadBodyCase>);

// Answers that are not what they seem: each row scripts some answers of a
// full cone's server anew and says what the report makes of them. A socket
// of the test's own stands where a hairpin datagram would arrive, were it to
// leave.
using Scripting = std::function<void(ScriptedResponder* responder, uint16_t heldPort)>;

struct DoubtfulCase {
    std::string name;
    Scripting script;
    int32_t status;
    int32_t natType;
    int32_t filtering;
    int32_t hairpinning;
    uint32_t unreadableAnswers;
    uint32_t foreignAnswersAtLeast;
};

void PrintTo(const DoubtfulCase& doubtful, std::ostream* out)
{
    *out << doubtful.name;
}

// The first copy answered with first, every later one with later.
scripted::DatagramMaker FirstThen(scripted::DatagramMaker first, scripted::DatagramMaker later)
{
    auto answered = std::make_shared<int>(0);
    return [answered, first, later](const SeenRequest& request) {
        return (*answered)++ == 0 ? first(request) : later(request);
    };
}

const std::string kNoAddress =
    "<Response><Client Address=\"not an address\" Port=\"1\"/></Response>";

scripted::DatagramMaker GoodAnswer()
{
    return scripted::Answer(scripted::SenderMapping(1));
}

scripted::DatagramMaker PortZeroAnswer()
{
    return scripted::Answer(scripted::FixedMapping("127.0.0.9", 0));
}

// X's mapping requests to A:P answered with what toX makes; Y's as before.
Scripting ToX(std::function<scripted::DatagramMaker()> toX)
{
    return [toX](ScriptedResponder* responder, uint16_t) {
        responder->SetScript(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, OneSenderGets(1, toX()));
    };
}

// A request of command to A:P answered from each of the endpoints, in turn,
// with the sender's mapping.
Scripting AnsweredFrom(uint32_t command, std::vector<Endpoint> from)
{
    return [command, from](ScriptedResponder* responder, uint16_t) {
        Script script;
        for (const Endpoint endpoint : from) {
            script.replies.push_back(Reply{endpoint, GoodAnswer()});
        }
        responder->SetScript(command, Endpoint::kPrimary, script);
    };
}

class ReportDoubtfulAnswerTest : public ::testing::TestWithParam<DoubtfulCase> {};

TEST_P(ReportDoubtfulAnswerTest, CountsOnlyWhatIsReadableFromItsRouteAndLeftThisHost)
{
    const DoubtfulCase& doubtful = GetParam();
    test_support::UdpSocket held("127.0.0.1", 0);
    ASSERT_TRUE(held.IsBound()) << held.BindError();
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kNone));
    doubtful.script(&responder, held.Port());

    const PoisonedRun run = RunPoisonedReport(responder);

    ASSERT_EQ(run.status, doubtful.status);
    std::vector<uint8_t> datagram;
    test_support::UdpPeer sender;
    EXPECT_FALSE(held.Receive(&datagram, &sender)) << "a hairpin datagram reached " << held.Port();
    if (run.status != NAT_OK) {
        EXPECT_TRUE(run.untouched);
        return;
    }
    EXPECT_EQ(run.report.natType, doubtful.natType);
    EXPECT_EQ(run.report.filtering, doubtful.filtering);
    EXPECT_EQ(run.report.hairpinning, doubtful.hairpinning);
    EXPECT_EQ(run.report.unreadableAnswers, doubtful.unreadableAnswers);
    EXPECT_GE(run.report.foreignAnswers, doubtful.foreignAnswersAtLeast);
    if (doubtful.foreignAnswersAtLeast == 0) {
        EXPECT_EQ(run.report.foreignAnswers, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReportDoubtfulAnswerTest,
    ::testing::Values(
        // One unreadable answer, then later copies answered: the test stays
        // open and takes the good one.
        DoubtfulCase{"GarbageBeforeAGoodCopy",
                     ToX([] { return FirstThen(AnswerWithBody(kNoAddress), GoodAnswer()); }),
                     NAT_OK, NAT_FULL_CONE, kEI, kNo, 1, 0},
        DoubtfulCase{"TruncatedBeforeAGoodCopy", ToX([] {
                         return FirstThen(scripted::HeaderPrefix(20, NAT_CMD_RSP), GoodAnswer());
                     }),
                     NAT_OK, NAT_FULL_CONE, kEI, kNo, 1, 0},
        // No mapping has port 0: every answer that reports it is unreadable.
        DoubtfulCase{"PortZero", ToX(PortZeroAnswer), NAT_ERR_BAD_RESPONSE, 0, 0, 0, 0, 0},
        DoubtfulCase{"PortZeroBeforeAGoodCopy",
                     ToX([] { return FirstThen(PortZeroAnswer(), GoodAnswer()); }), NAT_OK,
                     NAT_FULL_CONE, kEI, kNo, 1, 0},
        // X's and Y's mapping is the loopback's broadcast address: the system
        // refuses every hairpin datagram (no socket of the report may
        // broadcast), so nothing was tested.
        DoubtfulCase{"HairpinSendsRefused",
                     [](ScriptedResponder* responder, uint16_t heldPort) {
                         responder->AnswerWith(
                             NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                             scripted::Answer(scripted::FixedMapping("127.255.255.255", heldPort)));
                     },
                     NAT_OK, NAT_FULL_CONE, kEI, kUnknown, 0, 0},
        // A server with one address, or one that ignores change requests,
        // answers them from A:P: that is no answer to them, and no full cone.
        DoubtfulCase{"ChangeRequestsAnsweredFromAP",
                     [](ScriptedResponder* responder, uint16_t) {
                         AnsweredFrom(NAT_CMD_CHANGE_IP_PORT_REQ, {Endpoint::kPrimary})(responder,
                                                                                        0);
                         AnsweredFrom(NAT_CMD_CHANGE_PORT_REQ, {Endpoint::kPrimary})(responder, 0);
                     },
                     NAT_OK, NAT_PORT_RESTRICTED_CONE, kAPD, kNo, 0, 2},
        // Change-address answered from B:P: another address, but not the
        // port the route names.
        DoubtfulCase{"ChangeAddressAnsweredFromBP",
                     AnsweredFrom(NAT_CMD_CHANGE_IP_PORT_REQ, {Endpoint::kSecondary}), NAT_OK,
                     NAT_RESTRICTED_CONE, kAD, kNo, 0, 1},
        // A copy of each mapping answer from A:Q as well: the one from A:P
        // counts, the other changes nothing.
        DoubtfulCase{
            "MappingAnswersFromAQBesideAP",
            AnsweredFrom(NAT_CMD_MAPPING_REQ, {Endpoint::kPrimaryOtherPort, Endpoint::kPrimary}),
            NAT_OK, NAT_FULL_CONE, kEI, kNo, 0, 2}),
    CaseName<DoubtfulCase>);

}  // namespace
