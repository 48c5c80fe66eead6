// NatReport_Run against the scripted responder on loopback, with the real
// runtime: every field and the tests that decide it, the phase plan, the
// copies and their loss, late answers, the statuses, and that the report
// leaves libnatwick's state alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/lifecycle.h"
#include "integration/detect_support.h"
#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "report/phase.h"
#include "support/closed_port.h"

using namespace report_test;
using scripted::AnswerWithBody;
using scripted::Endpoint;
using scripted::Filter;
using scripted::FilterScope;
using scripted::Reply;
using scripted::Script;
using scripted::ScriptedResponder;
using scripted::SeenRequest;

namespace {

constexpr int32_t kEI = NAT_BEHAVIOUR_ENDPOINT_INDEPENDENT;
constexpr int32_t kAD = NAT_BEHAVIOUR_ADDRESS_DEPENDENT;
constexpr int32_t kAPD = NAT_BEHAVIOUR_ADDRESS_AND_PORT_DEPENDENT;
constexpr int32_t kUnknownBehaviour = NAT_BEHAVIOUR_UNKNOWN;
constexpr int32_t kYes = NAT_ANSWER_YES;
constexpr int32_t kNo = NAT_ANSWER_NO;
constexpr int32_t kUnknown = NAT_ANSWER_UNKNOWN;
// Short enough for many cases, long enough for a loaded machine's loopback.
constexpr int32_t kWaitMs = 300;
// A whole report takes four waits at most, however much is lost; the slack
// is a loaded machine's.
constexpr uint32_t kReportCapMs = 4 * kWaitMs;
constexpr uint32_t kSlackMs = 150;

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param)
{
    return param.param.name;
}

struct Expected {
    int32_t natType;
    int32_t mapping;
    int32_t filtering;
    int32_t hairpinning;
    int32_t portPreservation;
};

void ExpectFindings(const NatReport& report, const Expected& expected)
{
    EXPECT_EQ(report.natType, expected.natType);
    EXPECT_EQ(report.mapping, expected.mapping);
    EXPECT_EQ(report.filtering, expected.filtering);
    EXPECT_EQ(report.hairpinning, expected.hairpinning);
    EXPECT_EQ(report.portPreservation, expected.portPreservation);
}

// The sender port of the first request of command that reached arrival.
uint16_t FirstSenderPort(const std::vector<SeenRequest>& requests, uint32_t command,
                         Endpoint arrival)
{
    for (const SeenRequest& request : requests) {
        if (request.command == command && request.arrival == arrival) {
            return request.senderPort;
        }
    }
    return 0;
}

// Phase 1 reaches A:P alone; everything that reached another endpoint came
// after the last request that reached A:P in phase 1, and the sockets Y and
// Z never sent anywhere but A:P.
void ExpectPhasePlan(const std::vector<SeenRequest>& requests, uint16_t xPort)
{
    std::set<uint16_t> onlyToPrimary;
    std::chrono::steady_clock::time_point lastPhaseOne{};
    std::chrono::steady_clock::time_point firstElsewhere =
        std::chrono::steady_clock::time_point::max();
    for (const SeenRequest& request : requests) {
        if (request.senderPort != xPort) {
            onlyToPrimary.insert(request.senderPort);
            EXPECT_EQ(request.arrival, Endpoint::kPrimary) << "from port " << request.senderPort;
        }
        if (request.arrival == Endpoint::kPrimary) {
            lastPhaseOne = std::max(lastPhaseOne, request.arrived);
        } else {
            EXPECT_EQ(request.senderPort, xPort);
            EXPECT_EQ(request.command, NAT_CMD_MAPPING_REQ);
            firstElsewhere = std::min(firstElsewhere, request.arrived);
        }
    }
    EXPECT_LE(onlyToPrimary.size(), 2u);  // Y and Z
    EXPECT_LT(lastPhaseOne, firstElsewhere);
}

struct FieldCase {
    std::string name;
    ImitatedNat nat;
    const char* localIp;
    bool altPort;
    Expected expected;
};

void PrintTo(const FieldCase& field, std::ostream* out)
{
    *out << field.name;
}

ImitatedNat Nat(std::optional<int> primary, std::optional<int> secondary,
                std::optional<int> otherPort, Filter filter,
                FilterScope scope = FilterScope::kPerSocket)
{
    ImitatedNat nat;
    nat.primary = primary;
    nat.secondary = secondary;
    nat.otherPort = otherPort;
    nat.filter = filter;
    nat.scope = scope;
    return nat;
}

ImitatedNat Hairpinning(ImitatedNat nat)
{
    nat.hairpins = true;
    return nat;
}

const std::optional<int> kSilent = std::nullopt;

// Each type and term and the combination of tests that decides it. A
// filter on the host as a whole remembers the addresses any socket of the
// host sent to: phase 1 must keep B and A:Q uncontacted for Y and Z.
std::vector<FieldCase> FieldCases()
{
    return {
        {"OpenHost",
         Nat(0, 0, 0, Filter::kNone),
         "127.0.0.1",
         true,
         {NAT_OPEN_INTERNET, kEI, kEI, kYes, kYes}},
        {"Firewall",
         Nat(0, 0, 0, Filter::kAddressAndPort),
         "127.0.0.1",
         true,
         {NAT_SYMMETRIC_FIREWALL, kEI, kAPD, kYes, kYes}},
        {"FullCone",
         Nat(1, 1, 1, Filter::kNone),
         "127.0.0.1",
         true,
         {NAT_FULL_CONE, kEI, kEI, kNo, kNo}},
        {"RestrictedCone",
         Nat(1, 1, 1, Filter::kAddress),
         "127.0.0.1",
         true,
         {NAT_RESTRICTED_CONE, kEI, kAD, kNo, kNo}},
        {"PortRestrictedCone",
         Nat(1, 1, 1, Filter::kAddressAndPort),
         "127.0.0.1",
         true,
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kNo, kNo}},
        {"SymmetricPortDependent",
         Nat(1, 2, 3, Filter::kAddressAndPort),
         "127.0.0.1",
         true,
         {NAT_SYMMETRIC, kAPD, kAPD, kNo, kNo}},
        {"SymmetricAddressDependent",
         Nat(1, 2, 1, Filter::kAddressAndPort),
         "127.0.0.1",
         true,
         {NAT_SYMMETRIC, kAD, kAPD, kNo, kNo}},
        {"PortDependentTowardTheSameAddressOnly",
         Nat(1, 1, 2, Filter::kAddress),
         "127.0.0.1",
         true,
         {NAT_RESTRICTED_CONE, kAPD, kAD, kNo, kNo}},
        {"SecondServerFailed",
         Nat(1, kSilent, 1, Filter::kAddressAndPort),
         "127.0.0.1",
         true,
         {NAT_SECOND_SERVER_FAILED, kUnknownBehaviour, kAPD, kNo, kNo}},
        {"SecondServerFailedPortDependent",
         Nat(1, kSilent, 2, Filter::kAddressAndPort),
         "127.0.0.1",
         true,
         {NAT_SECOND_SERVER_FAILED, kAPD, kAPD, kNo, kNo}},
        {"OtherPortSilentSameTowardB",
         Nat(1, 1, kSilent, Filter::kAddressAndPort),
         "127.0.0.1",
         true,
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kNo, kNo}},
        {"OtherPortSilentNewTowardB",
         Nat(1, 2, kSilent, Filter::kAddressAndPort),
         "127.0.0.1",
         true,
         {NAT_SYMMETRIC, kUnknownBehaviour, kAPD, kNo, kNo}},
        {"NoAltPortSameTowardB",
         Nat(1, 1, 1, Filter::kNone),
         "127.0.0.1",
         false,
         {NAT_FULL_CONE, kEI, kEI, kNo, kNo}},
        {"NoAltPortNewTowardB",
         Nat(1, 2, 2, Filter::kAddressAndPort),
         "127.0.0.1",
         false,
         {NAT_SYMMETRIC, kUnknownBehaviour, kAPD, kNo, kNo}},
        {"HostWideAddressFilter",
         Nat(1, 1, 1, Filter::kAddress, FilterScope::kHostWide),
         "127.0.0.1",
         true,
         {NAT_RESTRICTED_CONE, kEI, kAD, kNo, kNo}},
        {"HostWidePortFilter",
         Nat(1, 1, 1, Filter::kAddressAndPort, FilterScope::kHostWide),
         "127.0.0.1",
         true,
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kNo, kNo}},
        {"HairpinningNat",
         Hairpinning(Nat(1, 1, 1, Filter::kAddressAndPort)),
         "127.0.0.1",
         true,
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kYes, kNo}},
        // Bound to the wildcard address, the sockets receive at 127.0.0.1,
        // which the responder reports: translated, since no server reports
        // a wildcard, and hairpinning unknown, since a wildcard is no
        // loopback address that would let loopback be a public address.
        {"WildcardLocalAddress",
         Nat(0, 0, 0, Filter::kNone),
         "0.0.0.0",
         true,
         {NAT_FULL_CONE, kEI, kEI, kUnknown, kYes}},
        {"UdpBlocked",
         Nat(kSilent, kSilent, kSilent, Filter::kNone),
         "127.0.0.1",
         true,
         {NAT_UDP_BLOCKED, kUnknownBehaviour, kUnknownBehaviour, kUnknown, kUnknown}},
    };
}

// Every datagram that reached a public mapping is a hairpin datagram of X
// or Y, at the other's mapping from A:P; on a translated path whose public
// address may be hairpinned to, both went there.
void ExpectHairpinsAtTheMappings(const ScriptedResponder& responder,
                                 const std::vector<SeenRequest>& requests, uint16_t xPort,
                                 const FieldCase& field)
{
    uint16_t yPort = 0;
    for (const SeenRequest& request : requests) {
        if (request.command == NAT_CMD_MAPPING_REQ && request.arrival == Endpoint::kPrimary &&
            request.senderPort != xPort) {
            yPort = request.senderPort;
        }
    }
    std::set<std::pair<uint16_t, uint16_t>> hairpins;  // sender port, mapping port
    for (const scripted::PublicMappings::Arrival& arrival : responder.MappingArrivals()) {
        hairpins.insert({arrival.sender.port, arrival.mapping.port});
    }
    if (field.expected.hairpinning != kNo && !field.nat.hairpins) {
        EXPECT_TRUE(hairpins.empty());
        return;
    }
    ASSERT_TRUE(field.nat.primary);
    const uint16_t xMapping =
        responder.PublicMapping({"127.0.0.1", xPort}, *field.nat.primary).port;
    const uint16_t yMapping =
        responder.PublicMapping({"127.0.0.1", yPort}, *field.nat.primary).port;
    const std::set<std::pair<uint16_t, uint16_t>> expected = {{xPort, yMapping}, {yPort, xMapping}};
    EXPECT_EQ(hairpins, expected);
}

class ReportFieldTest : public ::testing::TestWithParam<FieldCase> {
protected:
    ScriptedResponder responder_;
};

TEST_P(ReportFieldTest, FindsEveryFieldFromTheTestsThatDecideIt)
{
    const FieldCase& field = GetParam();
    ImitateNat(&responder_, field.nat);

    const ReportRun run = RunReportAgainst(responder_, kWaitMs, field.localIp, field.altPort);
    responder_.Stop();
    const std::vector<SeenRequest> requests = responder_.Requests();

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.capturedStdout, "");
    EXPECT_EQ(run.report.size, sizeof(NatReport));
    ExpectFindings(run.report, field.expected);
    const uint16_t xPort = FirstSenderPort(requests, NAT_CMD_MAPPING_REQ, Endpoint::kPrimary);
    EXPECT_EQ(run.report.localPort, xPort);
    if (field.nat.primary) {
        const test_support::UdpPeer mapping =
            responder_.PublicMapping({"127.0.0.1", xPort}, *field.nat.primary);
        EXPECT_EQ(run.report.publicIp, mapping.address);
        EXPECT_EQ(run.report.publicPort, mapping.port);
    } else {
        EXPECT_STREQ(run.report.publicIp, "");
        EXPECT_EQ(run.report.publicPort, 0);
    }
    ExpectPhasePlan(requests, xPort);
    const bool askedOtherPort = std::any_of(
        requests.begin(), requests.end(),
        [](const SeenRequest& request) { return request.arrival == Endpoint::kPrimaryOtherPort; });
    EXPECT_EQ(askedOtherPort, field.altPort && field.nat.primary.has_value());
    ExpectHairpinsAtTheMappings(responder_, requests, xPort, field);
}

INSTANTIATE_TEST_SUITE_P(Fields, ReportFieldTest, ::testing::ValuesIn(FieldCases()),
                         CaseName<FieldCase>);

// The port allocation, through an imitated NAT whose public ports for X
// follow a pattern: X's mappings toward A:Q, B:P and B:Q are sockets that
// the responder holds at base + offset (the first sender's mappings 2, 3
// and 4), its mapping from A:P an ordinary one.
struct AllocationCase {
    std::string name;
    ImitatedNat nat;
    std::vector<int> offsets;  // empty: the imitated NAT's numbers alone
    bool altPort;
    int32_t allocation;
    int32_t step;
};

void PrintTo(const AllocationCase& allocation, std::ostream* out)
{
    *out << allocation.name;
}

std::vector<AllocationCase> AllocationCases()
{
    return {
        {"PreservedWithoutTranslation",
         Nat(0, 0, 0, Filter::kAddressAndPort),
         {},
         true,
         NAT_PORT_ALLOCATION_PRESERVED,
         0},
        {"OnePort",
         Nat(1, 1, 1, Filter::kAddressAndPort),
         {},
         true,
         NAT_PORT_ALLOCATION_ONE_PORT,
         0},
        {"SequentialPlusTwo", PatternedNat(), {0, 2, 4}, true, NAT_PORT_ALLOCATION_SEQUENTIAL, 2},
        {"SequentialMinusThree",
         PatternedNat(),
         {0, -3, -6},
         true,
         NAT_PORT_ALLOCATION_SEQUENTIAL,
         -3},
        {"Random", PatternedNat(), {0, 5, 2}, true, NAT_PORT_ALLOCATION_RANDOM, 0},
        {"UnknownWhenOnlyAPAnswers",
         Nat(1, kSilent, kSilent, Filter::kAddressAndPort),
         {},
         true,
         NAT_PORT_ALLOCATION_UNKNOWN,
         0},
        // Without A:Q and B:Q two mappings remain: enough for one port, too
        // few for a step.
        {"OnePortWithoutTheOtherPort",
         Nat(1, 1, 1, Filter::kAddressAndPort),
         {},
         false,
         NAT_PORT_ALLOCATION_ONE_PORT,
         0},
        {"SequentialWithoutTheOtherPortIsUnknown",
         PatternedNat(),
         {0, 2, 4},
         false,
         NAT_PORT_ALLOCATION_UNKNOWN,
         0},
    };
}

class ReportAllocationTest : public ::testing::TestWithParam<AllocationCase> {
protected:
    ScriptedResponder responder_;
};

TEST_P(ReportAllocationTest, ReadsHowTheNatAllocatesPorts)
{
    const AllocationCase& allocation = GetParam();
    ImitateNat(&responder_, allocation.nat);
    std::vector<uint16_t> held;
    if (!allocation.offsets.empty()) {
        held = HoldPortsForX(&responder_, allocation.offsets);
    }

    const ReportRun run = RunReportAgainst(responder_, kWaitMs, "127.0.0.1", allocation.altPort);
    responder_.Stop();
    const std::vector<SeenRequest> requests = responder_.Requests();

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.portAllocation, allocation.allocation);
    EXPECT_EQ(run.report.portStep, allocation.step);
    const uint16_t xPort = FirstSenderPort(requests, NAT_CMD_MAPPING_REQ, Endpoint::kPrimary);
    if (allocation.altPort && allocation.offsets.size() == 3) {
        // The held sockets are the mappings reported toward A:Q, B:P, B:Q.
        const test_support::UdpPeer x{"127.0.0.1", xPort};
        EXPECT_EQ(responder_.PublicMapping(x, 2).port, held[0]);
        EXPECT_EQ(responder_.PublicMapping(x, 3).port, held[1]);
        EXPECT_EQ(responder_.PublicMapping(x, 4).port, held[2]);
    }
    const bool otherPortAsked =
        std::any_of(requests.begin(), requests.end(), [](const SeenRequest& request) {
            return request.arrival == Endpoint::kPrimaryOtherPort ||
                   request.arrival == Endpoint::kSecondaryOtherPort;
        });
    EXPECT_EQ(otherPortAsked, allocation.altPort);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ReportAllocationTest, ::testing::ValuesIn(AllocationCases()),
                         CaseName<AllocationCase>);

// A mapping script that answers only the n-th distinct sender (X is the
// first to send, Y the second) with datagram, and every other sender as the
// imitated NAT's A:P does.
Script OneSenderGets(int sender, scripted::DatagramMaker datagram, int othersMapping = 1)
{
    auto senders = std::make_shared<std::vector<uint16_t>>();
    auto answerOthers = scripted::Answer(scripted::SenderMapping(othersMapping));
    Script script;
    script.replies.push_back(Reply{
        Endpoint::kPrimary, [senders, sender, datagram, answerOthers](const SeenRequest& request) {
            if (std::find(senders->begin(), senders->end(), request.senderPort) == senders->end()) {
                senders->push_back(request.senderPort);
            }
            const bool chosen = senders->size() >= static_cast<std::size_t>(sender) &&
                                (*senders)[sender - 1] == request.senderPort;
            return chosen ? datagram(request) : answerOthers(request);
        }});
    return script;
}

TEST(ReportHairpinTest, OneWayArrivalIsHairpinning)
{
    // The NAT hairpins toward X alone: Y's datagram reaches X, X's stays at
    // Y's public mapping.
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kNone));
    responder.SetHairpinning([&responder](const scripted::PublicMappings::Arrival& arrival) {
        return arrival.owner.port ==
               FirstSenderPort(responder.Requests(), NAT_CMD_MAPPING_REQ, Endpoint::kPrimary);
    });

    const ReportRun run = RunReportAgainst(responder, kWaitMs);
    responder.Stop();

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, NAT_FULL_CONE);
    EXPECT_EQ(run.report.hairpinning, kYes);
    std::set<uint16_t> reached;
    for (const scripted::PublicMappings::Arrival& arrival : responder.MappingArrivals()) {
        reached.insert(arrival.owner.port);
    }
    EXPECT_EQ(reached.size(), 2u);  // both went to a public mapping
}

TEST(ReportHairpinTest, UnknownWithoutThePeerSocketsMapping)
{
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kNone));
    Script onlyX = OneSenderGets(1, scripted::Answer(scripted::SenderMapping(1)));
    onlyX.answers = [first = std::make_shared<uint16_t>(0)](const SeenRequest& request) {
        if (*first == 0) {
            *first = request.senderPort;
        }
        return request.senderPort == *first;
    };
    responder.SetScript(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, onlyX);

    const ReportRun run = RunReportAgainst(responder, kWaitMs);

    ASSERT_EQ(run.status, NAT_OK);
    ExpectFindings(run.report, {NAT_FULL_CONE, kEI, kEI, kUnknown, kNo});
}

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
        const ReportRun run = RunReportAgainst(responder, kWaitMs);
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
        const ReportRun run = RunReportAgainst(responder, kWaitMs);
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
            EXPECT_GE(seconds, kWaitMs * lost / 10 / 1000.0);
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

    const ReportRun run = RunReportAgainst(responder, kWaitMs);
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

    const ReportRun run = RunReportAgainst(responder, kWaitMs);

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, NAT_UDP_BLOCKED);
    EXPECT_EQ(run.report.roundTrips, 0u);
    EXPECT_GE(run.report.elapsedMs, static_cast<uint32_t>(kWaitMs));
    EXPECT_LT(run.report.elapsedMs, 2u * kWaitMs);
}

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

    const ReportRun run = RunReportAgainst(responder, kWaitMs);

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, late.natType);
    EXPECT_EQ(run.report.filtering, late.filtering);
}

INSTANTIATE_TEST_SUITE_P(
    Late, ReportLateAnswerTest,
    ::testing::Values(
        LateCase{"InTime", FilterScope::kPerSocket, Filter::kNone, 0, NAT_RESTRICTED_CONE, kAD},
        LateCase{"AfterPhaseOne", FilterScope::kPerSocket, Filter::kNone, kWaitMs + kWaitMs / 2,
                 NAT_PORT_RESTRICTED_CONE, kAPD},
        LateCase{"ThroughAHostWideFilterOpenedInPhaseTwo", FilterScope::kHostWide,
                 Filter::kAddressAndPort, kWaitMs + kWaitMs / 2, NAT_PORT_RESTRICTED_CONE, kAPD}),
    CaseName<LateCase>);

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
        responder.Port(Endpoint::kSecondary), kWaitMs, &report);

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

// Arguments refused before anything is sent, and the report left as it was.
struct StatusCase {
    std::string name;
    const char* localIp;
    const char* server1Ip;
    int32_t server1Port;
    int32_t server1AltPort;
    const char* server2Ip;
    int32_t server2Port;
    int32_t waitMs;
    uint32_t size;
    int32_t status;
};

void PrintTo(const StatusCase& status, std::ostream* out)
{
    *out << status.name;
}

constexpr uint32_t kSize = sizeof(NatReport);
// Refused before anything is sent; were anything sent, nothing listens there.
constexpr int32_t kNowhere = test_support::kClosedUdpPort;

std::vector<StatusCase> StatusCases()
{
    return {
        {"NullLocal", nullptr, "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_NULL_TEXT},
        {"NullServer1", "127.0.0.1", nullptr, kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_NULL_TEXT},
        {"NullServer2", "127.0.0.1", "127.0.0.1", kNowhere, 0, nullptr, kNowhere, 0, kSize,
         NAT_ERR_NULL_TEXT},
        {"Server1PortZero", "127.0.0.1", "127.0.0.1", 0, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_BAD_PORT},
        {"Server2PortTooLarge", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", 65536, 0, kSize,
         NAT_ERR_BAD_PORT},
        {"AltPortNegative", "127.0.0.1", "127.0.0.1", kNowhere, -1, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_BAD_PORT},
        {"AltPortTooLarge", "127.0.0.1", "127.0.0.1", kNowhere, 65536, "127.0.0.2", kNowhere, 0,
         kSize, NAT_ERR_BAD_PORT},
        {"WaitTooShort", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 99, kSize,
         NAT_ERR_BAD_ARGUMENT},
        {"WaitTooLong", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 5001, kSize,
         NAT_ERR_BAD_ARGUMENT},
        {"WaitNegative", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, -500, kSize,
         NAT_ERR_BAD_ARGUMENT},
        {"SizeTooSmall", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0,
         NAT_REPORT_MIN_SIZE - 1, NAT_ERR_BAD_ARGUMENT},
        {"LocalNoAddress", "not an address", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0,
         kSize, NAT_ERR_LOCAL_RESOLVE},
        {"LocalHostName", "localhost", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_LOCAL_RESOLVE},
        // An IPv6 address that no host here has: every platform refuses the
        // bind (Wine lets an IPv4 socket bind any IPv4 address).
        {"LocalNotOnThisHost", "2001:db8::1", "::1", kNowhere, 0, "::1", kNowhere, 0, kSize,
         NAT_ERR_BIND},
        {"Server1NoAddress", "127.0.0.1", "server", kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_SERVER1_RESOLVE},
        {"Server1OtherFamily", "127.0.0.1", "::1", kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_SERVER1_FAMILY},
        {"Server2NoAddress", "127.0.0.1", "127.0.0.1", kNowhere, 0, "", kNowhere, 0, kSize,
         NAT_ERR_SERVER2_RESOLVE},
        {"Server2OtherFamily", "127.0.0.1", "127.0.0.1", kNowhere, 0, "::1", kNowhere, 0, kSize,
         NAT_ERR_SERVER2_FAMILY},
    };
}

class ReportStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ReportStatusTest, RefusesBeforeSendingAndLeavesTheReport)
{
    const StatusCase& refused = GetParam();
    NatReport report{};
    std::memset(&report, 0x5A, sizeof report);
    report.size = refused.size;
    const NatReport before = report;
    // A first call takes the system's one-time resources (Winsock keeps a
    // handle once its resolver has run); the second is the one counted.
    NatReport warmUp = before;
    NatReport_Run(refused.localIp, refused.server1Ip, refused.server1Port, refused.server1AltPort,
                  refused.server2Ip, refused.server2Port, refused.waitMs, &warmUp);
    const int socketsBefore = detect_test::OpenDescriptorCount();

    testing::internal::CaptureStdout();
    const int32_t status = NatReport_Run(refused.localIp, refused.server1Ip, refused.server1Port,
                                         refused.server1AltPort, refused.server2Ip,
                                         refused.server2Port, refused.waitMs, &report);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, refused.status);
    EXPECT_EQ(std::memcmp(&report, &before, sizeof report), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(detect_test::DescriptorCountBackTo(socketsBefore), socketsBefore);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReportStatusTest, ::testing::ValuesIn(StatusCases()),
                         CaseName<StatusCase>);

TEST(ReportArgumentsTest, NullReportIsRefused)
{
    EXPECT_EQ(
        NatReport_Run("127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0, nullptr),
        NAT_ERR_NULL_TEXT);
}

// Any size from the first NatReport's up: the fields that lie within it are
// written, nothing past it or past this header's NatReport, never the size.
TEST(ReportArgumentsTest, WritesOnlyWithinTheCallersSizeAndNeverTheSize)
{
    struct Grown {
        NatReport report;
        unsigned char later[16];
    };
    static_assert(sizeof(Grown) == sizeof(NatReport) + 16, "no padding after the report");
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(0, 0, 0, Filter::kNone));
    // The previous NatReport's size, which ends at roundTripsLost, and one
    // that ends within portAllocation, leave the fields after it alone.
    constexpr uint32_t kBeforeAllocation = offsetof(NatReport, portAllocation);
    for (const uint32_t size :
         {static_cast<uint32_t>(NAT_REPORT_MIN_SIZE), kBeforeAllocation, kBeforeAllocation + 2,
          static_cast<uint32_t>(sizeof(NatReport)), static_cast<uint32_t>(sizeof(Grown))}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Grown grown{};
        std::memset(&grown, 0x5A, sizeof grown);
        grown.report.size = size;

        const int32_t status = NatReport_Run(
            "127.0.0.1", responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
            responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary),
            responder.Port(Endpoint::kSecondary), kWaitMs, &grown.report);

        ASSERT_EQ(status, NAT_OK);
        EXPECT_EQ(grown.report.size, size);
        EXPECT_EQ(grown.report.natType, NAT_OPEN_INTERNET);
        EXPECT_NE(grown.report.elapsedMs, 0x5A5A5A5Au);  // the first report's last field
        const auto* bytes = reinterpret_cast<const unsigned char*>(&grown);
        const std::size_t written = size == kBeforeAllocation + 2
                                        ? kBeforeAllocation
                                        : std::min<std::size_t>(size, sizeof(NatReport));
        if (size >= sizeof(NatReport)) {
            EXPECT_EQ(grown.report.portAllocation, NAT_PORT_ALLOCATION_PRESERVED);
            EXPECT_EQ(grown.report.portStep, 0);
        }
        for (std::size_t offset = written; offset < sizeof grown; ++offset) {
            EXPECT_EQ(bytes[offset], 0x5A) << "offset " << offset;
        }
    }
}

TEST(ReportStateTest, UsesItsOwnSequencesAndLeavesTheDetectionsStateAlone)
{
    ASSERT_EQ(Stun_Init(), 1);
    std::strcpy(g_natIp, "198.51.100.77");
    const uint16_t detectionSequence = g_msgSequence.load();
    const int32_t initCount = g_initCount;
    const uint16_t reportSequence = g_reportSequence.load();
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kAddressAndPort));

    const ReportRun run = RunReportAgainst(responder, kWaitMs);
    responder.Stop();

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_STREQ(g_natIp, "198.51.100.77");
    EXPECT_EQ(g_msgSequence.load(), detectionSequence);
    EXPECT_EQ(g_initCount, initCount);
    // Every copy took a sequence of its own, one after the other: those
    // that reached the responder and those that reached the public mappings
    // (the hairpin datagrams) are all of them.
    std::set<uint32_t> sequences;
    for (const SeenRequest& request : responder.Requests()) {
        sequences.insert(request.sequence);
    }
    for (const scripted::PublicMappings::Arrival& arrival : responder.MappingArrivals()) {
        uint32_t sequence = 0;
        ReadHeaderWord(arrival.bytes.data(), arrival.bytes.size(), NAT_OFFSET_SEQUENCE, &sequence);
        sequences.insert(sequence);
    }
    const uint16_t used = static_cast<uint16_t>(g_reportSequence.load() - reportSequence);
    std::set<uint32_t> expected;
    for (uint16_t step = 1; step <= used; ++step) {
        expected.insert(static_cast<uint16_t>(reportSequence + step));
    }
    EXPECT_EQ(sequences, expected);
    EXPECT_GT(used, 8u);  // the unanswered tests took many
    Stun_Finit();
}

}  // namespace

namespace {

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

    const ReportRun run = RunReportAgainst(responder, kWaitMs);

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, NAT_UDP_BLOCKED);
    EXPECT_STREQ(run.report.publicIp, "");
}

}  // namespace
