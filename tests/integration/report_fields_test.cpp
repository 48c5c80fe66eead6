// NatReport_Run against the scripted responder on loopback, with the real
// runtime: every field and the tests that decide it, the phase plan, the
// hairpin datagrams, and how the NAT allocates ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "support/report_terms.h"

using namespace report_test;
using namespace report_terms;

namespace {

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

ImitatedNat Hairpinning(ImitatedNat nat)
{
    nat.hairpins = true;
    return nat;
}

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

    const ReportRun run = RunReportAgainst(responder_, kShortWaitMs, field.localIp, field.altPort);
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

    const ReportRun run =
        RunReportAgainst(responder_, kShortWaitMs, "127.0.0.1", allocation.altPort);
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

    const ReportRun run = RunReportAgainst(responder, kShortWaitMs);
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

    const ReportRun run = RunReportAgainst(responder, kShortWaitMs);

    ASSERT_EQ(run.status, NAT_OK);
    ExpectFindings(run.report, {NAT_FULL_CONE, kEI, kEI, kUnknown, kNo});
}

}  // namespace
