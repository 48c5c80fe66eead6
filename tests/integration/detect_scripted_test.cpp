// Stun_GetNATType on the fake runtime's scripted network and clock: every
// path of the decision tree, the answers that cannot be read, and the public
// address each leaves. Nothing reaches a network, and an unanswered test's
// five one-second waits pass on the script's clock, not the wall's.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/lifecycle.h"
#include "fake_osal/fake_osal.h"
#include "integration/detect_support.h"
#include "natwick.h"
#include "osal.h"
#include "protocol/framing.h"
#include "support/closed_port.h"
#include "support/debug_capture.h"
#include "support/wire_datagram.h"

using namespace detect_test;
using fake_osal::Op;
using fake_osal::ScriptedEvent;
using fake_osal::ScriptRecord;

namespace {

// Stored in natType beforehand, so a detection that fails can be seen to have left it alone.
constexpr int32_t kUntouched = 77;
// Handed to RunScript as the local port. A mapping that reports kLocal with this port counts as
// untranslated.
constexpr uint16_t kLocalPort = 40000;
const char* const kLocal = "127.0.0.1";
const char* const kServer1 = "127.0.0.1";
const char* const kServer2 = "127.0.0.2";
// Nothing is sent anywhere; the destinations are only recorded.
constexpr int32_t kServerPort = test_support::kClosedUdpPort;
// Five waits of 1,000,000 microseconds each, 5,000,000 for a test without an answer.
constexpr uint64_t kMicrosPerUnansweredTest = 5 * 1000000;

using Events = std::vector<ScriptedEvent>;

// The callers here all keep echoSequence true, so that the answer belongs to the request in
// progress whatever its sequence is.
ScriptedEvent Arriving(const wire::Bytes& datagram, bool echoSequence = true)
{
    ScriptedEvent event;
    event.kind = ScriptedEvent::Kind::kDatagram;
    event.bytes = datagram;
    event.echoSequence = echoSequence;
    return event;
}

// A test that nothing answers: each of its five waits times out.
Events Silent()
{
    ScriptedEvent timeout;
    timeout.kind = ScriptedEvent::Kind::kTimeout;
    // One event per attempt. The script is consumed wait by wait, so a wrong count would shift the
    // events of the tests that follow.
    return Events(5, timeout);
}

// An answer to the request in progress with the given body.
Events AnsweredWithBody(const std::string& body)
{
    return {Arriving(wire::Framed(wire::Header{}, body))};
}

Events Reporting(const std::string& address, uint16_t port)
{
    return AnsweredWithBody(wire::AnswerBody(address, port));
}

// An answer to a test that reports no mapping.
Events Answered()
{
    // The address differs from every expected public address, which shows that tests 2 and 4 are
    // judged by whether an answer comes and not by its content.
    return Reporting("192.0.2.1", 1);
}

Events InOrder(std::initializer_list<Events> parts)
{
    Events all;
    for (const Events& part : parts) {
        // The order of the parts is the order of the tests: each part must hold exactly the events
        // its test consumes, one for an answered test and five for a silent one.
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A test as the scripted network saw it: its request's command, where its
// copies went, and how many.
struct TestSeen {
    // Compared as a whole by the tests, so a wrong server, a wrong command or a wrong number of
    // copies each fails the comparison.
    uint32_t command;
    std::string destination;
    int copies = 0;
    bool operator==(const TestSeen& other) const
    {
        return command == other.command && destination == other.destination &&
               copies == other.copies;
    }
};

void PrintTo(const TestSeen& test, std::ostream* out)
{
    *out << test.command << "@" << test.destination << " x" << test.copies;
}

// TestsSeen builds the same "address port" text from the recorded destination; the two formats
// have to match.
std::string Destination(const char* server)
{
    return std::string(server) + " " + std::to_string(kServerPort);
}

// Answered tests send the five copies of one attempt, silent ones 25.
TestSeen Test1(int copies = 5)
{
    return {NAT_CMD_MAPPING_REQ, Destination(kServer1), copies};
}
TestSeen Test2(int copies = 5)
{
    return {NAT_CMD_CHANGE_IP_PORT_REQ, Destination(kServer1), copies};
}
TestSeen Test3(int copies = 5)
{
    // The same command as test 1, so the destination is all that tells the two tests apart.
    return {NAT_CMD_MAPPING_REQ, Destination(kServer2), copies};
}
TestSeen Test4(int copies = 5)
{
    // Sent to the first server like test 2, with another command.
    return {NAT_CMD_CHANGE_PORT_REQ, Destination(kServer1), copies};
}
// Five attempts of five copies each.
constexpr int kSilentCopies = 25;

class ScriptedDetectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Stun_Init(), 1);
        // Drops what Stun_Init left in the fake runtime, so call counts and records start with the
        // detection.
        fake_osal::Reset();
        // Read after Stun_Init, so the first request of the first detection has to carry the value
        // after this one.
        sequenceBefore_ = g_msgSequence.load();
    }

    void TearDown() override
    {
        fake_osal::Reset();
        Stun_Finit();
    }

    int32_t Detect(Events events, int32_t* natType)
    {
        // The script has to be in place before the detection starts, since its waits are served
        // from these events.
        fake_osal::RunScript(std::move(events), kLocalPort);
        // Keeps the lines of an earlier detection, or of Stun_Init, out of the ones compared.
        debug_.Clear();
        testing::internal::CaptureStdout();
        const int32_t status =
            Stun_GetNATType(kLocal, kServer1, kServerPort, kServer2, kServerPort, natType);
        stdout_ = testing::internal::GetCapturedStdout();
        return status;
    }

    // The tests by their requests' sequences, in the order they were sent;
    // each test's requests carry the next sequence.
    std::vector<TestSeen> TestsSeen() const
    {
        std::vector<TestSeen> tests;
        // Starts from the value saved in SetUp, so this fits a test that runs a single detection,
        // as both callers do.
        uint32_t sequence = sequenceBefore_;
        for (const ScriptRecord& record : fake_osal::ScriptRecords()) {
            // The script records other things than sends; those carry no request to group.
            if (record.kind != ScriptRecord::Kind::kSent) {
                continue;
            }
            const uint32_t sent = wire::WordAt(record.bytes, wire::kSequenceOffset);
            // Copies and repeated attempts share a sequence, so a change of sequence marks a new
            // test. The check for an empty list opens the first test even if its sequence did not
            // advance, and the expectation below then reports that.
            if (tests.empty() || sent != sequence) {
                // The cast wraps as a 16-bit counter does: after 65535 the next expected sequence
                // is 0.
                EXPECT_EQ(sent, static_cast<uint16_t>(sequence + 1)) << "a new framing";
                sequence = sent;
                char address[64] = {};
                OSAL_GetAddrString(&record.destination, address, sizeof address);
                // Starts with no copies, because the increment after this block also counts the
                // request that opened the test.
                tests.push_back(TestSeen{wire::WordAt(record.bytes, wire::kCommandOffset),
                                         std::string(address) + " " +
                                             std::to_string(OSAL_GetAddrPort(&record.destination)),
                                         0});
            }
            ++tests.back().copies;
        }
        return tests;
    }

    DebugCapture debug_;
    uint16_t sequenceBefore_ = 0;
    std::string stdout_;
};

struct OutcomeCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and made of
    // letters, digits and underscores.
    std::string name;
    Events events;
    std::vector<TestSeen> tests;
    Lines debug;
    int32_t natType;
    std::optional<std::string> natIp;  // absent: left as it was
    // Sets the expected script clock: each such test adds five seconds, an answered one adds
    // nothing.
    int unansweredTests;
};

void PrintTo(const OutcomeCase& outcome, std::ostream* out)
{
    *out << outcome.name;
}

std::vector<OutcomeCase> OutcomeCases()
{
    // Exactly the address and port the socket is bound to, which is what the detection takes as no
    // translation.
    const Events local = Reporting(kLocal, kLocalPort);
    // The port equals kLocalPort, so it is the address alone that makes this a translated mapping.
    const Events publicMapping = Reporting("203.0.113.5", 40000);
    const Lines t1{kSendTest1}, t2{kSendTest2}, t3{kSendTest3}, t4{kSendTest4};
    const int silent = kSilentCopies;
    auto symmetric = [&](const std::string& name, const Events& first, const Events& second,
                         const std::string& natIp) {
        return OutcomeCase{name,
                           InOrder({first, Silent(), second}),
                           {Test1(), Test2(silent), Test3()},
                           Concat({t1, t2, Timeouts(), t3}),
                           NAT_SYMMETRIC,
                           natIp,
                           1};
    };
    // With an untranslated mapping, test 2 separates open internet (answered) from symmetric
    // firewall (silent). With a translated one, an answer to test 2 means full cone and silence
    // leads to test 3. Silence there means the second server failed, another mapping means
    // symmetric, and the same mapping leads to test 4, whose answer means restricted cone and
    // whose silence means port restricted cone.
    return {
        {"OpenInternet",
         InOrder({local, Answered()}),
         {Test1(), Test2()},
         Concat({t1, t2}),
         NAT_OPEN_INTERNET,
         "127.0.0.1",
         0},
        {"SymmetricFirewall",
         InOrder({local, Silent()}),
         {Test1(), Test2(silent)},
         Concat({t1, t2, Timeouts()}),
         NAT_SYMMETRIC_FIREWALL,
         "127.0.0.1",
         1},
        // The local text with another port is a translation.
        {"FullConeOtherPort",
         InOrder({Reporting(kLocal, kLocalPort + 1), Answered()}),
         {Test1(), Test2()},
         Concat({t1, t2}),
         NAT_FULL_CONE,
         "127.0.0.1",
         0},
        // The bound port with the local address in another notation is one too:
        // texts are compared byte for byte.
        {"FullConeOtherNotation",
         InOrder({Reporting("::ffff:127.0.0.1", kLocalPort), Answered()}),
         {Test1(), Test2()},
         Concat({t1, t2}),
         NAT_FULL_CONE,
         "::ffff:127.0.0.1",
         0},
        {"SecondServerFailed",
         InOrder({publicMapping, Silent(), Silent()}),
         {Test1(), Test2(silent), Test3(silent)},
         Concat({t1, t2, Timeouts(), t3, Timeouts()}),
         NAT_SECOND_SERVER_FAILED,
         "203.0.113.5",
         2},
        symmetric("SymmetricOtherPort", publicMapping, Reporting("203.0.113.5", 40001),
                  "203.0.113.5"),
        symmetric("SymmetricOtherAddress", publicMapping, Reporting("203.0.113.6", 40000),
                  "203.0.113.5"),
        symmetric("SymmetricOtherNotation", Reporting("2001:db8::5", 9),
                  Reporting("2001:db8:0:0::5", 9), "2001:db8::5"),
        symmetric("SymmetricOtherLetterCase", Reporting("2001:db8::5", 9),
                  Reporting("2001:DB8::5", 9), "2001:db8::5"),
        {"RestrictedCone",
         InOrder({publicMapping, Silent(), publicMapping, Answered()}),
         {Test1(), Test2(silent), Test3(), Test4()},
         Concat({t1, t2, Timeouts(), t3, t4}),
         NAT_RESTRICTED_CONE,
         "203.0.113.5",
         1},
        {"PortRestrictedCone",
         InOrder({publicMapping, Silent(), publicMapping, Silent()}),
         {Test1(), Test2(silent), Test3(), Test4(silent)},
         Concat({t1, t2, Timeouts(), t3, t4, Timeouts()}),
         NAT_PORT_RESTRICTED_CONE,
         "203.0.113.5",
         2},
        {"UdpBlocked",
         Silent(),
         {Test1(silent)},
         Concat({t1, Timeouts()}),
         NAT_UDP_BLOCKED,
         std::nullopt,
         1},
    };
}

class ScriptedClassificationTest : public ScriptedDetectionTest,
                                   public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ScriptedClassificationTest, RunsTheTestsOfItsPathAndStoresTheType)
{
    const OutcomeCase& outcome = GetParam();
    // Read before the detection, for the blocked case that expects the address to be unchanged.
    const std::string natIpBefore = NatIp();
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(outcome.events, &natType), NAT_OK);

    EXPECT_EQ(natType, outcome.natType);
    EXPECT_EQ(TestsSeen(), outcome.tests);
    EXPECT_EQ(debug_.Lines(), outcome.debug);
    // An absent natIp falls back to the text read beforehand, so UdpBlocked fails if the detection
    // writes or clears the address.
    EXPECT_EQ(NatIp(), outcome.natIp.value_or(natIpBefore));
    // The same line in all cases, even when UDP is blocked, because the resolutions come before
    // the first test.
    EXPECT_EQ(stdout_, kInformationLine);
    // An answered test ends at its answer; an unanswered one waits five seconds.
    EXPECT_EQ(fake_osal::ScriptClockMicros(),
              static_cast<uint64_t>(outcome.unansweredTests) * kMicrosPerUnansweredTest);
    // All tests of a detection share one socket, however many run, and it is closed exactly once.
    EXPECT_EQ(fake_osal::CallCount(Op::CreateSocket), 1);
    EXPECT_EQ(fake_osal::CallCount(Op::CloseSocket), 1);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ScriptedClassificationTest, ::testing::ValuesIn(OutcomeCases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

TEST_F(ScriptedDetectionTest, LaterDetectionWithTest1UnansweredKeepsThePublicAddress)
{
    int32_t natType = kUntouched;
    // A translated mapping with test 2 answered ends as full cone and stores 203.0.113.9.
    ASSERT_EQ(Detect(InOrder({Reporting("203.0.113.9", 1234), Answered()}), &natType), NAT_OK);
    ASSERT_EQ(natType, NAT_FULL_CONE);
    char* firstLocation = nullptr;
    Stun_GetNATIP(&firstLocation);
    ASSERT_STREQ(firstLocation, "203.0.113.9");

    // No reset in between: the second detection starts from the state the first one left.
    ASSERT_EQ(Detect(Silent(), &natType), NAT_OK);

    EXPECT_EQ(natType, NAT_UDP_BLOCKED);
    char* secondLocation = nullptr;
    Stun_GetNATIP(&secondLocation);
    // Compares the pointers, not the texts: Stun_GetNATIP hands out the same location both times.
    // The next line checks that its content survived too.
    EXPECT_EQ(secondLocation, firstLocation);
    EXPECT_STREQ(secondLocation, "203.0.113.9");
}

// The expected number of debug lines follows from test3Answer and parserReadsIt, so a new case has
// to set both correctly.
struct BadAnswerCase {
    std::string name;
    Events test1Answer;
    Events test3Answer;  // empty: test 3 does not run
    std::string badLine;
    // Decides how many debug lines to expect: when true the parser writes none and just the
    // detection's own line follows, when false the parser writes one before it.
    bool parserReadsIt = false;  // the body is well formed; its Address is no address
};

void PrintTo(const BadAnswerCase& bad, std::ostream* out)
{
    *out << bad.name;
}

std::string ClientBody(const std::string& address)
{
    // The address goes in unescaped, so a case can pass markup of its own: "&#10;" reaches the
    // parser as a character reference to a line feed.
    return "<Response><Client Address=\"" + address + "\" Port=\"40000\"/></Response>";
}

std::vector<BadAnswerCase> BadAnswerCases()
{
    // Longer than any textual IPv4 or IPv6 address. The case leaves parserReadsIt false, as the
    // parser itself rejects this one.
    const std::string longAddress(64, '1');
    const char* const test1Line = "vela: bad response to test 1";
    wire::Header headerOnly;
    return {
        {"Test1WithoutAddress",
         AnsweredWithBody("<Response><Client Port=\"5000\"/></Response>"),
         {},
         test1Line},
        {"Test1WithoutPort",
         AnsweredWithBody("<Response><Client Address=\"127.0.0.1\"/></Response>"),
         {},
         test1Line},
        {"Test1AddressTooLong",
         AnsweredWithBody("<Response><Client Address=\"" + longAddress +
                          "\" Port=\"1\"/></Response>"),
         {},
         test1Line},
        {"Test1NotXml", AnsweredWithBody("<Response><Client"), {}, test1Line},
        {"Test1HeaderOnly", {Arriving(wire::HeaderBytes(headerOnly, 0))}, {}, test1Line},
        // Only plain address texts come out of an answer.
        {"Test1AddressEmpty", AnsweredWithBody(ClientBody("")), {}, test1Line, true},
        {"Test1AddressHexadecimal",
         AnsweredWithBody(ClientBody("0x7f000001")),
         {},
         test1Line,
         true},
        {"Test1AddressShortForm", AnsweredWithBody(ClientBody("127.1")), {}, test1Line, true},
        {"Test1AddressName", AnsweredWithBody(ClientBody("localhost")), {}, test1Line, true},
        {"Test1AddressRawBytes",
         AnsweredWithBody(ClientBody("\xff\xfe\xc0\x80")),
         {},
         test1Line,
         true},
        {"Test1AddressLineFeedAndEscape",
         AnsweredWithBody(ClientBody("203.0.113.5&#10;\x1b[31mforged")),
         {},
         test1Line,
         true},
        {"Test1AddressWithSpace",
         AnsweredWithBody(ClientBody(" 203.0.113.5")),
         {},
         test1Line,
         true},
        {"Test3AddressNotAnAddress", Reporting("203.0.113.5", 40000),
         AnsweredWithBody(ClientBody("203.0.113.5x")), "vela: bad response to test 3", true},
        {"Test3WithoutClient", Reporting("203.0.113.5", 40000), AnsweredWithBody("<Response/>"),
         "vela: bad response to test 3"},
    };
}

class ScriptedBadAnswerTest : public ScriptedDetectionTest,
                              public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(ScriptedBadAnswerTest, EndsTheDetectionWithoutAType)
{
    const BadAnswerCase& bad = GetParam();
    // An empty test3Answer means that the detection must already stop at test 1's answer.
    const bool test3Runs = !bad.test3Answer.empty();
    // Test 3 is reached through a silent test 2; an answer there would end the detection as full
    // cone before the bad answer is read.
    const Events events =
        test3Runs ? InOrder({bad.test1Answer, Silent(), bad.test3Answer}) : bad.test1Answer;
    // What an earlier detection left behind.
    std::snprintf(g_natIp, sizeof g_natIp, "%s", "198.51.100.77");
    const std::string natIpBefore = NatIp();
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(events, &natType), NAT_ERR_BAD_RESPONSE);

    EXPECT_EQ(natType, kUntouched);
    // Ending early must still close the socket.
    EXPECT_EQ(fake_osal::CallCount(Op::CloseSocket), fake_osal::CallCount(Op::CreateSocket));
    // The lines of the tests that ran, one line of the parser unless it read
    // the body, then ours.
    const Lines testLines = test3Runs ? Concat({{kSendTest1, kSendTest2}, Timeouts(), {kSendTest3}})
                                      : Lines{kSendTest1};
    // Kept in one variable, so that the iterators taken below belong to the same vector.
    const Lines lines = debug_.Lines();
    // For Test3AddressNotAnAddress that is 8 lines of the tests (three sends and five timeouts)
    // plus 1, for Test3WithoutClient 8 plus 2. It stops the test on a mismatch because the slice
    // below relies on the size.
    ASSERT_EQ(lines.size(), testLines.size() + (bad.parserReadsIt ? 1 : 2));
    // Compares the leading lines alone. The parser's line, if there is one, stands between them
    // and the last line; its wording is not checked.
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<long>(testLines.size())), testLines);
    EXPECT_EQ(lines.back(), bad.badLine);
    // A failed detection leaves the public address as it was, even when test 1
    // had reported one before test 3's answer turned out unreadable.
    EXPECT_EQ(NatIp(), natIpBefore);
    // No test may follow the bad answer: the list ends with the test that received it.
    const std::vector<TestSeen> tests =
        test3Runs ? std::vector<TestSeen>{Test1(), Test2(kSilentCopies), Test3()}
                  : std::vector<TestSeen>{Test1()};
    EXPECT_EQ(TestsSeen(), tests);
}

INSTANTIATE_TEST_SUITE_P(Answers, ScriptedBadAnswerTest, ::testing::ValuesIn(BadAnswerCases()),
                         [](const ::testing::TestParamInfo<BadAnswerCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

}  // namespace
