// The RFC 3489 decision as a table: every path through the tree, the answers
// that cannot be read, and the mapping comparisons. Each case plays the
// decision from the start, answering each test it names from the case's
// script, and checks the tests it named, in order, and how it ended.
#include "detect/decision.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "natwick.h"
#include "protocol/framing.h"

namespace {

// Drives NextDecision with scripted observations in place of network traffic. A row of Cases()
// says what a detection test would see. The parameterised test asks for a step, writes the
// scripted outcome and mapping into the observations, and asks again until the step is an end
// instead of a test to run. The observations are all that this side carries from one call to the
// next, so an answer has to be stored before the next question. The two plain tests then hold
// PlanOf to its commands and lines, and SameMapping to a bytewise comparison.
constexpr uint16_t kLocalPort = 40000;
const char* const kLocalText = "127.0.0.1";

// Starts from a zeroed record, so the bytes behind the text are zero too. snprintf cuts a text
// that is too long and still ends it with a NUL.
NatMappedAddress Mapping(const char* address, uint16_t port)
{
    NatMappedAddress mapping{};
    std::snprintf(mapping.address, sizeof mapping.address, "%s", address);
    mapping.port = port;
    return mapping;
}

// What one test sees when the decision runs it.
struct Seen {
    TestOutcome outcome;
    // Stays zeroed when the seen outcome carries no mapping, so the play loop can copy it without
    // asking first.
    NatMappedAddress mapping{};  // for an answered mapping test
};

Seen Unanswered()
{
    return {TestOutcome::kUnanswered};
}
Seen Answered()
{
    return {TestOutcome::kAnswered};
}
Seen Unreadable()
{
    return {TestOutcome::kUnreadable};
}
Seen Reports(const char* address, uint16_t port)
{
    return {TestOutcome::kAnswered, Mapping(address, port)};
}
Seen ReportsLocal()
{
    return Reports(kLocalText, kLocalPort);
}

// Differs from the local endpoint in both address and port. Using it again as the second mapping
// stands for a NAT that keeps one mapping toward both servers.
const Seen kPublic = Reports("203.0.113.5", 5000);

struct DecisionCase {
    std::string name;
    // A test missing from the script must not be named: the play loop fails on it instead of
    // inventing an answer.
    std::map<DetectionTest, Seen> script;
    std::vector<DetectionTest> tests;  // the tests named, in order
    int32_t natType;                   // 0: the detection ends without a type
    // A std::string, so the check against the step's line compares characters and not pointers. It
    // is empty, and not looked at, for rows that end with a type.
    std::string badLine;               // the line that ends it then
};

// googletest finds this by argument-dependent lookup and prints a failing parameter by its name
// instead of as raw bytes.
void PrintTo(const DecisionCase& decision, std::ostream* out)
{
    *out << decision.name;
}

// The paths are prefixes of one fixed order: each of these lists adds one test to the list before
// it.
const std::vector<DetectionTest> kTest1{DetectionTest::kMapping};
const std::vector<DetectionTest> kUpToTest2{DetectionTest::kMapping, DetectionTest::kChangeAddress};
const std::vector<DetectionTest> kUpToTest3{DetectionTest::kMapping, DetectionTest::kChangeAddress,
                                            DetectionTest::kSecondMapping};
const std::vector<DetectionTest> kAllFour{DetectionTest::kMapping, DetectionTest::kChangeAddress,
                                          DetectionTest::kSecondMapping,
                                          DetectionTest::kChangePort};

// The names become parts of the googletest names, so they must be unique and hold just letters,
// digits and underscores.
std::vector<DecisionCase> Cases()
{
    // Unreadable answers are scripted for tests 1 and 3 alone, the two whose plan reads a mapping.
    const char* const test1Line = "vela: bad response to test 1";
    const char* const test3Line = "vela: bad response to test 3";
    return {
        {"UdpBlocked", {{DetectionTest::kMapping, Unanswered()}}, kTest1, NAT_UDP_BLOCKED, ""},
        {"Test1Unreadable", {{DetectionTest::kMapping, Unreadable()}}, kTest1, 0, test1Line},
        // The open path: the mapping is the local text and port.
        {"OpenInternet",
         {{DetectionTest::kMapping, ReportsLocal()}, {DetectionTest::kChangeAddress, Answered()}},
         kUpToTest2,
         NAT_OPEN_INTERNET,
         ""},
        {"SymmetricFirewall",
         {{DetectionTest::kMapping, ReportsLocal()}, {DetectionTest::kChangeAddress, Unanswered()}},
         kUpToTest2,
         NAT_SYMMETRIC_FIREWALL,
         ""},
        // The local text with another port is a translation, and so is the
        // bound port with the address in another notation.
        {"LocalTextOtherPort",
         {{DetectionTest::kMapping, Reports(kLocalText, kLocalPort + 1)},
          {DetectionTest::kChangeAddress, Answered()}},
         kUpToTest2,
         NAT_FULL_CONE,
         ""},
        {"LocalPortOtherNotation",
         {{DetectionTest::kMapping, Reports("::ffff:127.0.0.1", kLocalPort)},
          {DetectionTest::kChangeAddress, Answered()}},
         kUpToTest2,
         NAT_FULL_CONE,
         ""},
        {"FullCone",
         {{DetectionTest::kMapping, kPublic}, {DetectionTest::kChangeAddress, Answered()}},
         kUpToTest2,
         NAT_FULL_CONE,
         ""},
        {"SecondServerFailed",
         {{DetectionTest::kMapping, kPublic},
          {DetectionTest::kChangeAddress, Unanswered()},
          {DetectionTest::kSecondMapping, Unanswered()}},
         kUpToTest3,
         NAT_SECOND_SERVER_FAILED,
         ""},
        {"Test3Unreadable",
         {{DetectionTest::kMapping, kPublic},
          {DetectionTest::kChangeAddress, Unanswered()},
          {DetectionTest::kSecondMapping, Unreadable()}},
         kUpToTest3,
         0,
         test3Line},
        {"SymmetricOtherPort",
         {{DetectionTest::kMapping, kPublic},
          {DetectionTest::kChangeAddress, Unanswered()},
          {DetectionTest::kSecondMapping, Reports("203.0.113.5", 5001)}},
         kUpToTest3,
         NAT_SYMMETRIC,
         ""},
        {"SymmetricOtherAddress",
         {{DetectionTest::kMapping, kPublic},
          {DetectionTest::kChangeAddress, Unanswered()},
          {DetectionTest::kSecondMapping, Reports("203.0.113.6", 5000)}},
         kUpToTest3,
         NAT_SYMMETRIC,
         ""},
        // A second mapping that is the local address is still another one.
        {"SymmetricTowardTheLocalAddress",
         {{DetectionTest::kMapping, kPublic},
          {DetectionTest::kChangeAddress, Unanswered()},
          {DetectionTest::kSecondMapping, ReportsLocal()}},
         kUpToTest3,
         NAT_SYMMETRIC,
         ""},
        {"RestrictedCone",
         {{DetectionTest::kMapping, kPublic},
          {DetectionTest::kChangeAddress, Unanswered()},
          {DetectionTest::kSecondMapping, kPublic},
          {DetectionTest::kChangePort, Answered()}},
         kAllFour,
         NAT_RESTRICTED_CONE,
         ""},
        {"PortRestrictedCone",
         {{DetectionTest::kMapping, kPublic},
          {DetectionTest::kChangeAddress, Unanswered()},
          {DetectionTest::kSecondMapping, kPublic},
          {DetectionTest::kChangePort, Unanswered()}},
         kAllFour,
         NAT_PORT_RESTRICTED_CONE,
         ""},
        // The port preserved on a public address is a translation all the same.
        {"PortPreservedPortRestricted",
         {{DetectionTest::kMapping, Reports("203.0.113.5", kLocalPort)},
          {DetectionTest::kChangeAddress, Unanswered()},
          {DetectionTest::kSecondMapping, Reports("203.0.113.5", kLocalPort)},
          {DetectionTest::kChangePort, Unanswered()}},
         kAllFour,
         NAT_PORT_RESTRICTED_CONE,
         ""},
    };
}

class DecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(DecisionTest, NamesTheTestsOfItsPathAndEndsWithItsType)
{
    const DecisionCase& decision = GetParam();
    DetectionObservations seen;
    seen.localText = kLocalText;
    seen.localPort = kLocalPort;
    std::vector<DetectionTest> named;
    // Nothing has been recorded yet, so this first step has to come from outcomes that all stand
    // at kNotRun.
    DecisionStep step = NextDecision(seen);
    while (step.kind == DecisionStep::Kind::kRunTest) {
        // Ends the loop if the decision keeps naming tests. A failed ASSERT returns from the test
        // body, so the checks on the end don't run on a half-played case.
        ASSERT_LE(named.size(), decision.tests.size()) << "names more tests than its path";
        named.push_back(step.test);
        EXPECT_STREQ(step.line, PlanOf(step.test).announcement);
        // The enumerator's value is the index into outcomes. This is a reference, so the
        // assignment below changes what the next NextDecision call reads.
        TestOutcome& outcome = seen.outcomes[static_cast<int>(step.test)];
        ASSERT_EQ(outcome, TestOutcome::kNotRun) << "names a test that has run";
        const auto scripted = decision.script.find(step.test);
        ASSERT_NE(scripted, decision.script.end()) << "names a test off its path";
        outcome = scripted->second.outcome;
        // The mapping is stored even for an unanswered or unreadable test, where it is an empty
        // address with port 0. The decision has to go by the outcome before it trusts the mapping.
        if (step.test == DetectionTest::kMapping) {
            seen.firstMapping = scripted->second.mapping;
        } else if (step.test == DetectionTest::kSecondMapping) {
            seen.secondMapping = scripted->second.mapping;
        }
        step = NextDecision(seen);
    }

    // Compares order as well as content, and also catches a decision that ended before its path
    // was complete.
    EXPECT_EQ(named, decision.tests);
    if (decision.natType != 0) {
        EXPECT_EQ(step.kind, DecisionStep::Kind::kClassified);
        EXPECT_EQ(step.natType, decision.natType);
    } else {
        EXPECT_EQ(step.kind, DecisionStep::Kind::kBadResponse);
        EXPECT_EQ(step.line, decision.badLine);
    }
    // Asked again, the same observations give the same end.
    const DecisionStep again = NextDecision(seen);
    // A phase or counter remembered between calls, outside the observations, would show up here as
    // a different step.
    EXPECT_EQ(again.kind, step.kind);
    EXPECT_EQ(again.natType, step.natType);
}

INSTANTIATE_TEST_SUITE_P(Paths, DecisionTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DecisionCase>& param) {
                             // Without this function googletest would number the instances, and a
                             // failure would not tell which path broke.
                             return param.param.name;
                         });

// What each test sends and where, and the line that announces it.
TEST(DecisionPlan, EachTestHasItsCommandDestinationAndLine)
{
    struct PlanCase {
        DetectionTest test;
        uint32_t command;
        bool toSecondServer;
        bool readsMapping;
        const char* announcement;
    };
    // Tests 1 and 3 send the same command, so the destination and the announced line are what tell
    // them apart. Both change requests go to the first server and read no mapping.
    const PlanCase cases[] = {
        {DetectionTest::kMapping, NAT_CMD_MAPPING_REQ, false, true, "vela: begin send 30001"},
        {DetectionTest::kChangeAddress, NAT_CMD_CHANGE_IP_PORT_REQ, false, false,
         "vela: begin send 30003"},
        {DetectionTest::kSecondMapping, NAT_CMD_MAPPING_REQ, true, true,
         "vela: begin send 30001 to the second IP"},
        {DetectionTest::kChangePort, NAT_CMD_CHANGE_PORT_REQ, false, false,
         "vela: begin send 30005"},
    };
    for (const PlanCase& expected : cases) {
        SCOPED_TRACE(expected.announcement);
        const DetectionTestPlan& plan = PlanOf(expected.test);
        EXPECT_EQ(plan.command, expected.command);
        EXPECT_EQ(plan.toSecondServer, expected.toSecondServer);
        EXPECT_EQ(plan.readsMapping, expected.readsMapping);
        EXPECT_STREQ(plan.announcement, expected.announcement);
    }
}

// Texts are compared byte for byte, with no folding of case or notation.
TEST(SameMapping, DiffersByTextAsWellAsByPort)
{
    struct MappingCase {
        NatMappedAddress other;
        bool same;
    };
    // The rows that must differ each change one thing. "2001:db8::50" begins with all 11
    // characters of this text, so a comparison limited to that length would take them for equal;
    // "2001:db8::" is the reverse case.
    const NatMappedAddress first = Mapping("2001:db8::5", 5000);
    const MappingCase cases[] = {
        {Mapping("2001:db8::5", 5000), true},  {Mapping("2001:db8::5", 5001), false},
        {Mapping("2001:db8::6", 5000), false}, {Mapping("2001:db8:0:0::5", 5000), false},
        {Mapping("2001:DB8::5", 5000), false}, {Mapping("2001:db8::50", 5000), false},
        {Mapping("2001:db8::", 5000), false},  {Mapping("", 5000), false},
    };
    for (const MappingCase& mapping : cases) {
        SCOPED_TRACE(mapping.other.address + std::string(" ") + std::to_string(mapping.other.port));
        EXPECT_EQ(SameMapping(first, mapping.other), mapping.same);
        // Asked in both directions, because a prefix mistake can show in one order of the
        // arguments and not in the other.
        EXPECT_EQ(SameMapping(mapping.other, first), mapping.same);
    }
    // Bytes behind the terminating NUL do not count.
    NatMappedAddress withLeftovers = first;
    // The text has 11 characters and its NUL sits at index 11, so the filler covers indexes 12 to
    // 19. A memcmp over the whole array would now see a difference.
    std::memset(withLeftovers.address + std::strlen(first.address) + 1, 'x', 8);
    EXPECT_TRUE(SameMapping(first, withLeftovers));
}

}  // namespace
