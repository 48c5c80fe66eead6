// The report's conclusions from what its tests saw, without sockets: the
// type code of Stun_GetNATType's decision tree and the RFC 4787 terms, for
// every combination that decides them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "natwick_report.h"
#include "report/classify.h"
#include "support/report_terms.h"

using namespace report_terms;

namespace {

// Checks ClassifyReport against a table whose rows pair scripted test results with the findings
// they must lead to. A row's Seen goes through Observations, which calls Learned for the three
// mappings, and the ReportObservations it builds is the classifier's only argument. The
// parameterized test then compares the findings field by field. kLocalPort serves both the local
// endpoint and the "local" mappings, so that the two match exactly. The assertions at the end run
// at compile time and pin the layout of NatReport and NatLifetime.
constexpr uint16_t kLocalPort = 40000;

// A mapping by its port on the public address 203.0.113.5, the local
// address itself ("local"), or none.
struct Seen {
    // The mapping the other two are compared with: in the rows, an equal port means the mapping
    // was kept and a different one that it changed.
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::optional<std::string> other;
    // With a first mapping present, the rows derive filtering from these two flags alone: both
    // true gives kEI, only changePort gives kAD, neither gives kAPD. No row sets changeAddress
    // without changePort.
    bool changeAddress;
    bool changePort;
    std::optional<bool> hairpin;  // absent: not tested
    // A silent hairpin test: the loss measured makes its silence evidence.
    bool silenceIsEvidence = true;
};

LearnedMapping Learned(const std::optional<std::string>& port)
{
    LearnedMapping learned;
    if (!port) {
        return learned;
    }
    learned.known = true;
    const bool local = *port == "local";
    std::strcpy(learned.mapping.address, local ? "10.0.0.2" : "203.0.113.5");
    learned.mapping.port = local ? kLocalPort : static_cast<uint16_t>(std::stoi(*port));
    return learned;
}

ReportObservations Observations(const Seen& seen)
{
    ReportObservations observations;
    observations.localText = "10.0.0.2";
    observations.localPort = kLocalPort;
    observations.firstMapping = Learned(seen.first);
    observations.secondAddress = Learned(seen.second);
    observations.otherPort = Learned(seen.other);
    observations.changeAddressAnswered = seen.changeAddress;
    observations.changePortAnswered = seen.changePort;
    observations.hairpinTested = seen.hairpin.has_value();
    observations.hairpinArrived = seen.hairpin.value_or(false);
    // Silence counts only if the test ran and nothing arrived; has_value() comes first so that an
    // absent value is never dereferenced. HairpinSilentOnALossyPath sets false with
    // silenceIsEvidence false, so this is false and kUnknown is expected. PortRestrictedCone
    // differs only in leaving the default true, and expects kNo.
    observations.hairpinSilenceIsEvidence =
        seen.hairpin.has_value() && !*seen.hairpin && seen.silenceIsEvidence;
    return observations;
}

struct ClassifyCase {
    std::string name;
    Seen seen;
    // Filled by position in the rows: type code, mapping, filtering, hairpinning, port
    // preservation. Reordering the fields of ReportFindings would change what the rows mean.
    ReportFindings expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ClassifyCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const ClassifyCase& classify, std::ostream* out)
{
    *out << classify.name;
}

const std::nullopt_t kNone = std::nullopt;

// The type code and the mapping term rest on different comparisons. Once a first mapping exists,
// another port toward `other` gives kAPD whatever `second` says; otherwise a changed `second`
// gives kAD if `other` is known to be equal, and an equal one gives kEI. The type code ignores
// `other`: with 5000, 5000, 5002 the mapping is kAPD, yet the type is NAT_RESTRICTED_CONE, because
// `second` kept its port and only changePort was answered.
std::vector<ClassifyCase> Cases()
{
    return {
        // Nothing answers the first test: nothing else is known.
        {"Blocked",
         {kNone, kNone, kNone, false, false, kNone},
         {NAT_UDP_BLOCKED, kUnknownBehaviour, kUnknownBehaviour, kUnknown, kUnknown}},
        {"BlockedWhateverElseAnswered",
         {kNone, "1", "1", true, true, true},
         {NAT_UDP_BLOCKED, kUnknownBehaviour, kUnknownBehaviour, kUnknown, kUnknown}},
        // No translation.
        {"Open",
         {"local", "local", "local", true, true, true},
         {NAT_OPEN_INTERNET, kEI, kEI, kYes, kYes}},
        {"Firewall",
         {"local", "local", "local", false, false, true},
         {NAT_SYMMETRIC_FIREWALL, kEI, kAPD, kYes, kYes}},
        {"FirewallAddressFilter",
         {"local", "local", "local", false, true, true},
         {NAT_SYMMETRIC_FIREWALL, kEI, kAD, kYes, kYes}},
        // The local address with another port is a translation.
        {"LocalAddressOtherPort",
         {"40001", "40001", "40001", true, true, false},
         {NAT_FULL_CONE, kEI, kEI, kNo, kNo}},
        // The port preserved on the public address.
        {"PortPreserved",
         {"40000", "40000", "40000", false, false, false},
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kNo, kYes}},
        {"FullCone",
         {"5000", "5000", "5000", true, true, true},
         {NAT_FULL_CONE, kEI, kEI, kYes, kNo}},
        // A full cone whose second address never answers is still one.
        {"FullConeSecondSilent",
         {"5000", kNone, "5000", true, true, false},
         {NAT_FULL_CONE, kUnknownBehaviour, kEI, kNo, kNo}},
        {"RestrictedCone",
         {"5000", "5000", "5000", false, true, false},
         {NAT_RESTRICTED_CONE, kEI, kAD, kNo, kNo}},
        {"PortRestrictedCone",
         {"5000", "5000", "5000", false, false, false},
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kNo, kNo}},
        {"SymmetricPortDependent",
         {"5000", "5001", "5002", false, false, false},
         {NAT_SYMMETRIC, kAPD, kAPD, kNo, kNo}},
        {"SymmetricAddressDependent",
         {"5000", "5001", "5000", false, false, false},
         {NAT_SYMMETRIC, kAD, kAPD, kNo, kNo}},
        {"PortDependentOnlyOnTheSameAddress",
         {"5000", "5000", "5002", false, true, false},
         {NAT_RESTRICTED_CONE, kAPD, kAD, kNo, kNo}},
        {"SecondServerFailed",
         {"5000", kNone, "5000", false, false, false},
         {NAT_SECOND_SERVER_FAILED, kUnknownBehaviour, kAPD, kNo, kNo}},
        {"SecondServerFailedPortDependent",
         {"5000", kNone, "5001", false, false, false},
         {NAT_SECOND_SERVER_FAILED, kAPD, kAPD, kNo, kNo}},
        // Without the other port, only an unchanged mapping toward B is known.
        {"NoOtherPortSameTowardB",
         {"5000", "5000", kNone, false, false, false},
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kNo, kNo}},
        {"NoOtherPortNewTowardB",
         {"5000", "5001", kNone, false, false, false},
         {NAT_SYMMETRIC, kUnknownBehaviour, kAPD, kNo, kNo}},
        {"NothingButTheFirst",
         {"5000", kNone, kNone, false, false, kNone},
         {NAT_SECOND_SERVER_FAILED, kUnknownBehaviour, kAPD, kUnknown, kNo}},
        // Hairpinning as seen, or unknown when it could not be tested or its
        // silence is no evidence.
        {"HairpinningNat",
         {"5000", "5000", "5000", false, false, true},
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kYes, kNo}},
        {"HairpinSilentOnALossyPath",
         {"5000", "5000", "5000", false, false, false, false},
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kUnknown, kNo}},
        {"HairpinUntested",
         {"5000", "5000", "5000", false, false, kNone},
         {NAT_PORT_RESTRICTED_CONE, kEI, kAPD, kUnknown, kNo}},
    };
}

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, ConcludesFromTheTestsThatDecide)
{
    const ClassifyCase& classify = GetParam();

    const ReportFindings findings = ClassifyReport(Observations(classify.seen));

    // EXPECT rather than ASSERT: one wrong finding does not hide the others of the same row.
    EXPECT_EQ(findings.natType, classify.expected.natType);
    EXPECT_EQ(findings.mapping, classify.expected.mapping);
    EXPECT_EQ(findings.filtering, classify.expected.filtering);
    EXPECT_EQ(findings.hairpinning, classify.expected.hairpinning);
    EXPECT_EQ(findings.portPreservation, classify.expected.portPreservation);
}

INSTANTIATE_TEST_SUITE_P(Observations, ClassifyTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ClassifyCase>& param) {
                             // The row's name becomes the last part of the test's name, so names
                             // must be unique and hold only letters, digits and underscores.
                             return param.param.name;
                         });

// The layout that callers compile against; fields only ever follow.
static_assert(offsetof(NatReport, size) == 0, "size comes first");
static_assert(offsetof(NatReport, natType) == 4, "layout");
static_assert(offsetof(NatReport, publicIp) == 8, "layout");
// publicIp starts at 8, so it and any padding take 64 bytes. Resizing it would move this field and
// those after it.
static_assert(offsetof(NatReport, publicPort) == 72, "layout");
static_assert(offsetof(NatReport, localPort) == 74, "layout");
static_assert(offsetof(NatReport, mapping) == 76, "layout");
static_assert(offsetof(NatReport, filtering) == 80, "layout");
static_assert(offsetof(NatReport, hairpinning) == 84, "layout");
static_assert(offsetof(NatReport, portPreservation) == 88, "layout");
static_assert(offsetof(NatReport, elapsedMs) == 92, "layout");
// A NatReport cut to NAT_REPORT_MIN_SIZE bytes therefore ends just before roundTrips and still
// holds the fields up to elapsedMs.
static_assert(offsetof(NatReport, roundTrips) == NAT_REPORT_MIN_SIZE, "the first appended field");
static_assert(offsetof(NatReport, roundTripsLost) == 100, "layout");
static_assert(offsetof(NatReport, portAllocation) == 104, "appended after roundTripsLost");
static_assert(offsetof(NatReport, portStep) == 108, "layout");
static_assert(offsetof(NatReport, unreadableAnswers) == 112, "appended after portStep");
static_assert(offsetof(NatReport, foreignAnswers) == 116, "layout");
static_assert(offsetof(NatReport, protocol) == 120, "appended after foreignAnswers");
static_assert(offsetof(NatReport, stunOtherIp) == 124, "layout");
static_assert(offsetof(NatReport, stunOtherPort) == 188, "layout");
static_assert(offsetof(NatReport, stunOtherReason) == 190, "layout");
static_assert(offsetof(NatReport, errorAnswers) == 192, "layout");
// Catches growth that the offsets miss: a field added after errorAnswers moves none of them but
// changes the size, so this number has to change with it.
static_assert(sizeof(NatReport) == 196, "layout");
// Measured to the end of localPort and not with sizeof, which also covers the fields that follow.
// Together with the next assertion it leaves no gap between localPort and unreadableAnswers.
static_assert(offsetof(NatLifetime, localPort) + sizeof(uint16_t) == NAT_LIFETIME_MIN_SIZE,
              "the first NatLifetime ends at localPort");
static_assert(offsetof(NatLifetime, unreadableAnswers) == NAT_LIFETIME_MIN_SIZE,
              "appended after localPort");
static_assert(offsetof(NatLifetime, foreignAnswers) == 112, "layout");
static_assert(offsetof(NatLifetime, protocol) == 116, "appended after foreignAnswers");
static_assert(offsetof(NatLifetime, errorAnswers) == 120, "layout");
static_assert(sizeof(NatLifetime) == 124, "layout");

}  // namespace
