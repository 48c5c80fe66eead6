// Stun_GetNATType against the scripted responder on loopback, with the real
// runtime: what the wire and the real waits show (an open host's answers from
// the other endpoints, one unanswered test's five seconds, late and short
// answers, the answer buffer's bounds), the address checks, the lines, the
// public address and the request sequence. Every path of the decision tree
// runs on the scripted network in detect_scripted_test.cpp.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/detect_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "osal.h"
#include "protocol/framing.h"
#include "support/debug_capture.h"

using namespace detect_test;
using namespace scripted;

namespace {

constexpr uint32_t kMappingReq = NAT_CMD_MAPPING_REQ;
constexpr uint32_t kChangeIpPortReq = NAT_CMD_CHANGE_IP_PORT_REQ;
constexpr uint32_t kChangePortReq = NAT_CMD_CHANGE_PORT_REQ;
constexpr int32_t kUntouched = 77;

// A test as the responder saw it: the request's command and where it arrived.
struct TestSeen {
    uint32_t command;
    Endpoint arrival;
    bool operator==(const TestSeen& other) const
    {
        return command == other.command && arrival == other.arrival;
    }
};

void PrintTo(const TestSeen& test, std::ostream* out)
{
    *out << test.command << "@" << EndpointName(test.arrival);
}

const TestSeen kTest1{kMappingReq, Endpoint::kPrimary};
const TestSeen kTest2{kChangeIpPortReq, Endpoint::kPrimary};

// One answered request in a case's script; every other request goes unanswered.
struct ScriptedAnswer {
    uint32_t command;
    Endpoint arrival;
    Endpoint from;
    Mapping mapping;
};

// The answers of a server on an open host: the real sender as the mapping,
// and test 2 answered from the other address and port.
std::vector<ScriptedAnswer> OpenHostAnswers()
{
    return {{kMappingReq, Endpoint::kPrimary, Endpoint::kPrimary, SenderMapping()},
            {kChangeIpPortReq, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort, SenderMapping()}};
}

class DetectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Stun_Init(), 1);
        debug_.Clear();
        sequenceBefore_ = g_msgSequence.load();
    }

    void TearDown() override
    {
        responder_.Stop();
        Stun_Finit();
    }

    void ScriptAnswers(const std::vector<ScriptedAnswer>& answers)
    {
        for (const ScriptedAnswer& answer : answers) {
            responder_.AnswerWith(answer.command, answer.arrival, answer.from,
                                  Answer(answer.mapping));
        }
    }

    int32_t Detect(int32_t* natType, const char* localIp = "127.0.0.1",
                   const char* server2Ip = "127.0.0.2")
    {
        return DetectAgainst(responder_, natType, &stdout_, localIp, server2Ip);
    }

    // Stops the responder and gives the tests that reached it, in order.
    std::vector<TestSeen> TestsSeen()
    {
        responder_.Stop();
        std::vector<TestSeen> tests;
        for (const SeenRequest& request : responder_.DistinctRequests()) {
            tests.push_back(TestSeen{request.command, request.arrival});
        }
        return tests;
    }

    ScriptedResponder responder_;
    DebugCapture debug_;
    uint16_t sequenceBefore_ = 0;
    std::string stdout_;
};

struct OutcomeCase {
    std::string name;
    std::vector<ScriptedAnswer> answers;
    std::vector<TestSeen> tests;
    Lines debug;
    int32_t natType;
    std::optional<std::string> natIp;  // absent: left as it was
    int unansweredTests;
};

void PrintTo(const OutcomeCase& outcome, std::ostream* out)
{
    *out << outcome.name;
}

const Mapping kPublic = FixedMapping("203.0.113.5", 40000);

// Over the wire, the open host's two answered tests, and one test that goes
// unanswered through its five one-second waits. The decision's other paths
// run on the scripted network (detect_scripted_test.cpp).
std::vector<OutcomeCase> OutcomeCases()
{
    const ScriptedAnswer senderToTest1{kMappingReq, Endpoint::kPrimary, Endpoint::kPrimary,
                                       SenderMapping()};
    const Lines t1{kSendTest1}, t2{kSendTest2};
    const std::vector<TestSeen> upToTest2{kTest1, kTest2};
    return {
        {"OpenInternet", OpenHostAnswers(), upToTest2, Concat({t1, t2}), NAT_OPEN_INTERNET,
         "127.0.0.1", 0},
        {"SymmetricFirewall",
         {senderToTest1},
         upToTest2,
         Concat({t1, t2, Timeouts()}),
         NAT_SYMMETRIC_FIREWALL,
         "127.0.0.1",
         1},
    };
}

class ClassificationTest : public DetectionTest,
                           public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ClassificationTest, RunsTheTestsOfItsPathAndStoresTheType)
{
    const OutcomeCase& outcome = GetParam();
    ScriptAnswers(outcome.answers);
    const std::string natIpBefore = NatIp();
    int32_t natType = kUntouched;
    const Stopwatch stopwatch;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    // Each unanswered test waits five seconds; answered ones only for their answers.
    const double seconds = stopwatch.Seconds();
    EXPECT_GE(seconds, 4.9 * outcome.unansweredTests);
    EXPECT_LT(seconds, 5.0 * outcome.unansweredTests + 2.0);
    EXPECT_EQ(natType, outcome.natType);
    EXPECT_EQ(TestsSeen(), outcome.tests);
    EXPECT_EQ(debug_.Lines(), outcome.debug);
    EXPECT_EQ(NatIp(), outcome.natIp.value_or(natIpBefore));
    EXPECT_EQ(stdout_, kInformationLine);
    // Every test frames a request of its own, numbered one after the other.
    const std::vector<SeenRequest> requests = responder_.DistinctRequests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].sequence, static_cast<uint16_t>(sequenceBefore_ + 1 + i));
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ClassificationTest, ::testing::ValuesIn(OutcomeCases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

TEST_F(DetectionTest, NullArgumentIsRefusedBeforeAnyOutput)
{
    struct NullCase {
        const char* name;
        bool localNull, server1Null, server2Null, natTypeNull;
    };
    const NullCase cases[] = {{"local text", true, false, false, false},
                              {"first server text", false, true, false, false},
                              {"second server text", false, false, true, false},
                              {"type pointer", false, false, false, true}};
    for (const NullCase& nullCase : cases) {
        SCOPED_TRACE(nullCase.name);
        const int descriptorsBefore = OpenDescriptorCount();
        int32_t natType = kUntouched;
        testing::internal::CaptureStdout();
        const int32_t status = Stun_GetNATType(
            nullCase.localNull ? nullptr : "127.0.0.1",
            nullCase.server1Null ? nullptr : "127.0.0.1", responder_.Port(Endpoint::kPrimary),
            nullCase.server2Null ? nullptr : "127.0.0.2", responder_.Port(Endpoint::kSecondary),
            nullCase.natTypeNull ? nullptr : &natType);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(status, NAT_ERR_NULL_TEXT);
        EXPECT_EQ(natType, kUntouched);
        EXPECT_EQ(debug_.Lines(), Lines{});
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    }
    EXPECT_TRUE(TestsSeen().empty());
}

// The leak checks count what the process holds open; a socket is counted
// while it is open and no longer once it is closed.
TEST(OpenDescriptorCount, CountsASocketWhileItIsOpen)
{
    const test_support::SystemSocketsStarted sockets;
    // The first socket of a process may open more than itself.
    {
        const test_support::UdpSocket warmUp("127.0.0.1", 0);
    }
    const int before = OpenDescriptorCount();
    ASSERT_GE(before, 0);
    {
        const test_support::UdpSocket open("127.0.0.1", 0);
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// An IPv6 text with an unknown scope: the resolver refuses it without asking
// any name server.
const char* const kRefusedText = "::1%no-such-if";

TEST_F(DetectionTest, TextThatTheResolverRefusesEndsTheDetection)
{
    struct RefusedCase {
        const char* local;
        const char* server1;
        const char* server2;
        int32_t status;
    };
    const RefusedCase cases[] = {{kRefusedText, "127.0.0.1", "127.0.0.2", NAT_ERR_LOCAL_RESOLVE},
                                 {"127.0.0.1", kRefusedText, "127.0.0.2", NAT_ERR_SERVER1_RESOLVE},
                                 {"127.0.0.1", "127.0.0.1", kRefusedText, NAT_ERR_SERVER2_RESOLVE}};
    const std::string line = std::string("getaddrinfo failed, srv ip.") + kRefusedText +
                             " errinfo." + gai_strerror(EAI_NONAME) + " \n";
    ScriptAnswers(OpenHostAnswers());
    const std::string natIpBefore = NatIp();
    for (const RefusedCase& refused : cases) {
        SCOPED_TRACE(refused.status);
        const int descriptorsBefore = OpenDescriptorCount();
        int32_t natType = kUntouched;
        testing::internal::CaptureStdout();
        const int32_t status =
            Stun_GetNATType(refused.local, refused.server1, responder_.Port(Endpoint::kPrimary),
                            refused.server2, responder_.Port(Endpoint::kSecondary), &natType);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
        EXPECT_EQ(status, refused.status);
        EXPECT_EQ(natType, kUntouched);
        EXPECT_EQ(debug_.Lines(), Lines{});
        // The socket, created and bound for the server cases, is closed again.
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    }
    EXPECT_TRUE(TestsSeen().empty());
    EXPECT_EQ(NatIp(), natIpBefore);
}

std::unique_ptr<ScriptedResponder> Ipv6Responder()
{
    try {
        return std::make_unique<ScriptedResponder>(Loopback::kIpv6);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

TEST_F(DetectionTest, Ipv6SecondServerShowsNoResolvedText)
{
    std::unique_ptr<ScriptedResponder> ipv6 = Ipv6Responder();
    if (!ipv6) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    AnswerAsOpenHost(ipv6.get());
    int32_t natType = kUntouched;

    ASSERT_EQ(DetectAgainst(*ipv6, &natType, &stdout_, "::1", "::1"), NAT_OK);

    // The platform's family number: 10 on Linux, 23 on Windows.
    EXPECT_EQ(stdout_, "stunIP2(::1) ip():ai_family is " + std::to_string(AF_INET6) + "\n");
    EXPECT_EQ(natType, NAT_OPEN_INTERNET);
}

// A socket of one family cannot reach a server of the other: the detection
// stops before anything is sent, and the socket is closed.
TEST_F(DetectionTest, ServerOfAnotherFamilyEndsTheDetectionBeforeAnySend)
{
    struct FamilyCase {
        const char* local;
        const char* server1;
        const char* server2;
        int32_t status;
        std::string lines;
    };
    // The platform's family numbers: 2 and 10 on Linux, 2 and 23 on Windows.
    const std::string v4 = std::to_string(AF_INET);
    const std::string v6 = std::to_string(AF_INET6);
    const FamilyCase cases[] = {
        {"127.0.0.1", "::1", "127.0.0.2", NAT_ERR_SERVER1_FAMILY,
         "srv ip.::1 family " + v6 + " differs from local family " + v4 + " \n"},
        {"::1", "127.0.0.1", "::1", NAT_ERR_SERVER1_FAMILY,
         "srv ip.127.0.0.1 family " + v4 + " differs from local family " + v6 + " \n"},
        {"127.0.0.1", "127.0.0.1", "::1", NAT_ERR_SERVER2_FAMILY,
         "stunIP2(::1) ip():ai_family is " + v6 + "\n" + "srv ip.::1 family " + v6 +
             " differs from local family " + v4 + " \n"},
        {"::1", "::1", "127.0.0.2", NAT_ERR_SERVER2_FAMILY,
         "stunIP2(127.0.0.2) ip(127.0.0.2):ai_family is " + v4 + "\n" + "srv ip.127.0.0.2 family " +
             v4 + " differs from local family " + v6 + " \n"},
    };
    ScriptAnswers(OpenHostAnswers());
    const std::string natIpBefore = NatIp();
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " " + c.server1 + " " + c.server2);
        const int descriptorsBefore = OpenDescriptorCount();
        int32_t natType = kUntouched;
        testing::internal::CaptureStdout();
        const Stopwatch watch;
        const int32_t status =
            Stun_GetNATType(c.local, c.server1, responder_.Port(Endpoint::kPrimary), c.server2,
                            responder_.Port(Endpoint::kSecondary), &natType);
        const double seconds = watch.Seconds();
        const std::string printed = testing::internal::GetCapturedStdout();
        if (status == NAT_ERR_BIND) {
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(printed, c.lines);
        EXPECT_EQ(natType, kUntouched);
        EXPECT_EQ(debug_.Lines(), Lines{});
        EXPECT_LT(seconds, 0.5);
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    }
    EXPECT_TRUE(TestsSeen().empty());
    EXPECT_EQ(NatIp(), natIpBefore);
}

// A port outside 1..65535 is refused before anything is resolved or opened;
// a null text still counts first.
TEST_F(DetectionTest, PortThatIsNoPortIsRefusedAtOnce)
{
    struct PortCase {
        int32_t server1Port;
        int32_t server2Port;
        int32_t badPort;
    };
    const int32_t good = responder_.Port(Endpoint::kPrimary);
    const PortCase cases[] = {{0, good, 0},         {65536, good, 65536}, {70000, good, 70000},
                              {-1, good, -1},       {good, 0, 0},         {good, 65536, 65536},
                              {good, 70000, 70000}, {good, -1, -1},       {0, -1, 0}};
    ScriptAnswers(OpenHostAnswers());
    for (const PortCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.server1Port) + " " + std::to_string(c.server2Port));
        debug_.Clear();
        const int descriptorsBefore = OpenDescriptorCount();
        int32_t natType = kUntouched;
        testing::internal::CaptureStdout();
        const int32_t status = Stun_GetNATType("127.0.0.1", "127.0.0.1", c.server1Port, "127.0.0.2",
                                               c.server2Port, &natType);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(status, NAT_ERR_BAD_PORT);
        EXPECT_EQ(natType, kUntouched);
        EXPECT_EQ(debug_.Lines(),
                  Lines{"vela: bad server port " + std::to_string(c.badPort) + "\n"});
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    }
    debug_.Clear();
    int32_t natType = kUntouched;
    EXPECT_EQ(Stun_GetNATType(nullptr, "127.0.0.1", 0, "127.0.0.2", 0, &natType),
              NAT_ERR_NULL_TEXT);
    EXPECT_EQ(debug_.Lines(), Lines{});
    EXPECT_TRUE(TestsSeen().empty());
}

// Numeric texts in any form the resolver accepts reach the server; the local
// text is compared with the reported address in the form a server writes it.
TEST_F(DetectionTest, NumericTextsInOtherFormsDetectForReal)
{
    struct FormCase {
        const char* local;
        const char* server1;
        const char* server2;
    };
    const FormCase cases[] = {
        {"127.0.0.1", "127.1", "127.0.0.2"},
        {"127.0.0.1", "0x7f000001", "127.0.0.2"},
        {"127.1", "127.0.0.1", "127.0.0.2"},
        {"127.000.000.001", "127.1", "127.0.0.2"},
    };
    ScriptAnswers(OpenHostAnswers());
    for (const FormCase& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " " + c.server1);
        debug_.Clear();
        int32_t natType = kUntouched;
        testing::internal::CaptureStdout();
        const int32_t status =
            Stun_GetNATType(c.local, c.server1, responder_.Port(Endpoint::kPrimary), c.server2,
                            responder_.Port(Endpoint::kSecondary), &natType);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, NAT_OK);
        EXPECT_EQ(natType, NAT_OPEN_INTERNET);
        EXPECT_EQ(debug_.Lines(), (Lines{kSendTest1, kSendTest2}));
        EXPECT_EQ(NatIp(), "127.0.0.1");
    }
    // Every detection reached the server with tests 1 and 2.
    EXPECT_EQ(TestsSeen().size(), 2 * std::size(cases));
}

TEST_F(DetectionTest, Ipv6LocalTextInAnotherNotationTakesTheOpenPath)
{
    std::unique_ptr<ScriptedResponder> ipv6 = Ipv6Responder();
    if (!ipv6) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    AnswerAsOpenHost(ipv6.get());
    for (const char* local : {"0:0:0:0:0:0:0:1", "0000::0001"}) {
        SCOPED_TRACE(local);
        int32_t natType = kUntouched;
        ASSERT_EQ(DetectAgainst(*ipv6, &natType, &stdout_, local, "::1"), NAT_OK);
        EXPECT_EQ(natType, NAT_OPEN_INTERNET);
        EXPECT_EQ(NatIp(), "::1");
    }
}

// A socket bound to the wildcard address is never reported as such, so the
// host takes the translated path whatever lies between it and the server.
TEST_F(DetectionTest, WildcardLocalAddressTakesTheTranslatedPath)
{
    ScriptAnswers(OpenHostAnswers());
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType, "0.0.0.0"), NAT_OK);

    EXPECT_EQ(natType, NAT_FULL_CONE);
    EXPECT_EQ(NatIp(), "127.0.0.1");
    EXPECT_EQ(TestsSeen(), (std::vector<TestSeen>{kTest1, kTest2}));
}

TEST_F(DetectionTest, SequenceContinuesAcrossDetectionsAndRestarts)
{
    ScriptAnswers(OpenHostAnswers());
    int32_t natType = kUntouched;
    ASSERT_EQ(Detect(&natType), NAT_OK);
    ASSERT_EQ(Stun_Finit(), 1);
    ASSERT_EQ(Stun_Init(), 1);
    ASSERT_EQ(Detect(&natType), NAT_OK);
    responder_.Stop();

    const std::vector<SeenRequest> requests = responder_.DistinctRequests();
    const uint32_t commands[] = {kMappingReq, kChangeIpPortReq, kMappingReq, kChangeIpPortReq};
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].command, commands[i]);
        // The whole 32-bit word: the high 16 bits stay 0.
        EXPECT_EQ(requests[i].sequence, static_cast<uint16_t>(sequenceBefore_ + 1 + i));
        // Header, the 85-byte body for an empty serial, the 32-character trailer.
        EXPECT_EQ(requests[i].bytes.size(), 149u);
    }
}

// A late answer to test 1 (its sequence) arriving while test 2 waits is
// dropped: test 2 stays unanswered and the detection goes on to tests 3 and 4.
TEST_F(DetectionTest, LateAnswerToAnEarlierTestDoesNotCount)
{
    ScriptAnswers(
        {{kMappingReq, Endpoint::kPrimary, Endpoint::kPrimary, kPublic},
         {kMappingReq, Endpoint::kSecondary, Endpoint::kSecondary, kPublic},
         {kChangePortReq, Endpoint::kPrimary, Endpoint::kPrimaryOtherPort, SenderMapping()}});
    responder_.AnswerWith(kChangeIpPortReq, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort,
                          Answer(FixedMapping("198.51.100.1", 1), -1));
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    EXPECT_EQ(natType, NAT_RESTRICTED_CONE);
    EXPECT_EQ(debug_.Lines(),
              Concat({{kSendTest1, kSendTest2}, Timeouts(), {kSendTest3, kSendTest4}}));
    EXPECT_EQ(NatIp(), "203.0.113.5");
}

// Datagrams shorter than the command word are ignored, even when they carry
// the request's sequence and an earlier datagram left NAT_CMD_RSP at the
// command's offset of the answer buffer.
class ShortDatagramTest : public DetectionTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShortDatagramTest, IsIgnored)
{
    Script s;
    s.replies = {
        {Endpoint::kPrimary, Answer(FixedMapping("198.51.100.66", 1), 7)},
        {Endpoint::kPrimary, HeaderPrefix(static_cast<std::size_t>(GetParam()), NAT_CMD_RSP)},
        {Endpoint::kPrimary, Answer(SenderMapping())}};
    responder_.SetScript(kMappingReq, Endpoint::kPrimary, s);
    responder_.AnswerWith(kChangeIpPortReq, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort,
                          Answer(SenderMapping()));
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    EXPECT_EQ(natType, NAT_OPEN_INTERNET);
    EXPECT_EQ(NatIp(), "127.0.0.1");
    EXPECT_EQ(debug_.Lines(), (Lines{kSendTest1, kSendTest2}));
}

// 12: header up to the sequence; 16: one word more; 19: all but the last byte
// of the command word.
INSTANTIATE_TEST_SUITE_P(Lengths, ShortDatagramTest, ::testing::Values(12, 16, 19));

// A datagram of the full 1024 bytes whose closing tag ends in its last byte:
// all 992 body bytes reach the parser.
TEST_F(DetectionTest, FullSizeAnswerIsParsedToItsLastByte)
{
    const std::string opening = "<Response><Client Address=\"203.0.113.8\" Port=\"5000\"/>";
    const std::string closing = "</Response>";
    const std::string body =
        opening +
        std::string(NAT_MSG_BUFFER_SIZE - NAT_MSG_HEADER_SIZE - opening.size() - closing.size(),
                    ' ') +
        closing;
    ASSERT_EQ(NAT_MSG_HEADER_SIZE + body.size(), NAT_MSG_BUFFER_SIZE);
    responder_.AnswerWith(kMappingReq, Endpoint::kPrimary, Endpoint::kPrimary,
                          RawDatagram(body, NAT_CMD_RSP));
    responder_.AnswerWith(kChangeIpPortReq, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort,
                          Answer(SenderMapping()));
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    EXPECT_EQ(natType, NAT_FULL_CONE);
    EXPECT_EQ(NatIp(), "203.0.113.8");
}

// A longer datagram that does not match leaves "<Oops>" right behind where
// the matching answer ends in the answer buffer; parsed along, that open
// element would make the answer unreadable.
TEST_F(DetectionTest, BytesOfALongerEarlierDatagramNeverReachTheParser)
{
    const DatagramMaker answer = Answer(FixedMapping("203.0.113.1", 9));
    const std::size_t answerLength = answer(SeenRequest{}).size();
    const std::string leftover =
        std::string(answerLength - NAT_MSG_HEADER_SIZE, ' ') + "<Oops>" + std::string(16, '\0');
    Script s;
    s.replies = {{Endpoint::kPrimary, RawDatagram(leftover, NAT_CMD_RSP, 50)},
                 {Endpoint::kPrimary, answer}};
    responder_.SetScript(kMappingReq, Endpoint::kPrimary, s);
    responder_.AnswerWith(kChangeIpPortReq, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort,
                          Answer(SenderMapping()));
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    EXPECT_EQ(natType, NAT_FULL_CONE);
    EXPECT_EQ(NatIp(), "203.0.113.1");
}

}  // namespace
