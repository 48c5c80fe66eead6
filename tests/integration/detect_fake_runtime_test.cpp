// Stun_GetNATType on the fake runtime: socket creation and bind failing, and
// sends, waits and receives failing during the exchange. Operations that are
// not made to fail reach the real runtime, so the detection still talks to the
// scripted responder on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "fake_osal/fake_osal.h"
#include "integration/detect_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "protocol/framing.h"
#include "support/debug_capture.h"

using namespace detect_test;
using namespace scripted;
using fake_osal::Op;

namespace {

constexpr int32_t kUntouched = 77;

class FakeRuntimeDetectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Stun_Init(), 1);
        fake_osal::Reset();
        debug_.Clear();
        // A server on an open host: both tests of the open path are answered.
        AnswerAsOpenHost(&responder_);
    }

    void TearDown() override
    {
        fake_osal::Reset();
        responder_.Stop();
        Stun_Finit();
    }

    int32_t Detect(int32_t* natType) { return DetectAgainst(responder_, natType, &stdout_); }

    // Stops the responder and counts the requests of one command it received.
    int RequestsSeen(uint32_t command)
    {
        responder_.Stop();
        const std::vector<SeenRequest> requests = responder_.Requests();
        return static_cast<int>(std::count_if(
            requests.begin(), requests.end(),
            [command](const SeenRequest& request) { return request.command == command; }));
    }

    ScriptedResponder responder_;
    DebugCapture debug_;
    std::string stdout_;
};

TEST_F(FakeRuntimeDetectionTest, SocketThatCannotBeCreatedEndsTheDetection)
{
    fake_osal::FailWith(Op::CreateSocket, -1);
    int32_t natType = kUntouched;

    EXPECT_EQ(Detect(&natType), NAT_ERR_SOCKET);

    EXPECT_EQ(debug_.Lines(), Lines{"vela: Create Socket Failed\n"});
    EXPECT_EQ(stdout_, "");
    EXPECT_EQ(natType, kUntouched);
    EXPECT_EQ(fake_osal::CallCount(Op::CloseSocket), 0);
    EXPECT_EQ(fake_osal::CallCount(Op::SendTo), 0);
}

TEST_F(FakeRuntimeDetectionTest, FailedBindReportsTheSocketErrorAndClosesTheSocket)
{
    struct BindCase {
        int error;
        const char* line;
    };
    // EADDRINUSE, and the longest number the line can hold.
    const BindCase cases[] = {{98, "vela: bind failed, error num:98\n"},
                              {INT_MIN, "vela: bind failed, error num:-2147483648\n"}};
    for (const BindCase& bindCase : cases) {
        SCOPED_TRACE(bindCase.error);
        fake_osal::Reset();
        debug_.Clear();
        fake_osal::FailWith(Op::Bind, -1);
        fake_osal::SetLastSocketError(bindCase.error);
        int32_t natType = kUntouched;

        EXPECT_EQ(Detect(&natType), NAT_ERR_BIND);

        EXPECT_EQ(debug_.Lines(), Lines{bindCase.line});
        EXPECT_EQ(stdout_, "");
        EXPECT_EQ(natType, kUntouched);
        EXPECT_EQ(fake_osal::CallCount(Op::CreateSocket), 1);
        EXPECT_EQ(fake_osal::CallCount(Op::CloseSocket), 1);
        EXPECT_EQ(fake_osal::CallCount(Op::SendTo), 0);
    }
}

// Every wait of the exchange is given the one socket to read, no other set,
// the count 0 and, as the first wait of its attempt, the full 1 s, 0 us.
void ExpectFirstWaitOfAnAttempt(const fake_osal::SelectCall& call, OSAL_Socket socket)
{
    EXPECT_EQ(call.count, 0);
    EXPECT_FALSE(call.readSetNull);
    EXPECT_EQ(call.readSockets, std::vector<OSAL_Socket>{socket});
    EXPECT_TRUE(call.writeSetNull);
    EXPECT_TRUE(call.errorSetNull);
    ASSERT_FALSE(call.timeoutNull);
    EXPECT_EQ(call.timeout.tv_sec, 1);
    EXPECT_EQ(call.timeout.tv_usec, 0);
}

TEST_F(FakeRuntimeDetectionTest, EachAttemptWaitsOnTheSocketForOneSecondAndZeroMicroseconds)
{
    fake_osal::FailWith(Op::Select, -1);
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    EXPECT_EQ(natType, NAT_UDP_BLOCKED);
    const std::vector<fake_osal::SelectCall> calls = fake_osal::SelectCalls();
    ASSERT_EQ(calls.size(), 5u);
    ASSERT_EQ(calls[0].readSockets.size(), 1u);
    EXPECT_GE(calls[0].readSockets[0], 0);
    for (const fake_osal::SelectCall& call : calls) {
        ExpectFirstWaitOfAnAttempt(call, calls[0].readSockets[0]);
    }
}

// A datagram that is not the answer (here a failed receive) leaves the
// attempt only what remains of its second for the next wait.
TEST_F(FakeRuntimeDetectionTest, WaitAfterADroppedDatagramGetsWhatIsLeftOfTheSecond)
{
    fake_osal::FailWith(Op::RecvFrom, -1, 1);
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    EXPECT_EQ(natType, NAT_OPEN_INTERNET);
    const std::vector<fake_osal::SelectCall> calls = fake_osal::SelectCalls();
    // Test 1 waits twice; test 2 waits once for its answer, and once more for
    // each late answer to test 1 that it drops before.
    ASSERT_GE(calls.size(), 3u);
    ASSERT_EQ(calls[0].readSockets.size(), 1u);
    const OSAL_Socket socket = calls[0].readSockets[0];
    ExpectFirstWaitOfAnAttempt(calls[0], socket);
    EXPECT_EQ(calls[1].readSockets, std::vector<OSAL_Socket>{socket});
    EXPECT_EQ(calls[1].timeout.tv_sec, 0);
    // Less than the full second, less only by the time the first wait took
    // (bounded loosely: a loaded machine may take a while to deliver).
    EXPECT_GT(calls[1].timeout.tv_usec, 500000);
    EXPECT_LT(calls[1].timeout.tv_usec, 1000000);
    ExpectFirstWaitOfAnAttempt(calls[2], socket);
}

struct FailureCase {
    std::string name;
    Op op;
    int times;  // -1: every call
    int32_t natType;
    Lines debug;
    int sends;
    int test1Copies;  // copies of test 1 that reached the responder
};

void PrintTo(const FailureCase& failure, std::ostream* out)
{
    *out << failure.name;
}

std::vector<FailureCase> FailureCases()
{
    const Lines openHost{kSendTest1, kSendTest2};
    return {
        {"EverySendFails", Op::SendTo, -1, NAT_UDP_BLOCKED,
         Concat({{kSendTest1}, Repeated(kSocketWrong, 5)}), 25, 0},
        // Only the fifth send of an attempt tells whether the socket works.
        {"FirstFourSendsFail", Op::SendTo, 4, NAT_OPEN_INTERNET, openHost, 10, 1},
        {"FirstAttemptsSendsFail",
         Op::SendTo,
         5,
         NAT_OPEN_INTERNET,
         {kSendTest1, kSocketWrong, kSendTest2},
         15,
         5},
        {"EveryWaitFails", Op::Select, -1, NAT_UDP_BLOCKED,
         Concat({{kSendTest1}, Repeated(kReceiveError, 5)}), 25, 25},
        // The next attempt begins with five new sends.
        {"FirstWaitFails",
         Op::Select,
         1,
         NAT_OPEN_INTERNET,
         {kSendTest1, kReceiveError, kSendTest2},
         15,
         10},
        // A failed receive is dropped like a datagram that does not match.
        {"FirstReceiveFails", Op::RecvFrom, 1, NAT_OPEN_INTERNET, openHost, 10, 5},
    };
}

class FailingOperationTest : public FakeRuntimeDetectionTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingOperationTest, EndsOrRepeatsTheAttemptWithoutWaiting)
{
    const FailureCase& failure = GetParam();
    fake_osal::FailWith(failure.op, -1, failure.times);
    char* natIp = nullptr;
    Stun_GetNATIP(&natIp);
    const std::string natIpBefore = natIp;
    int32_t natType = kUntouched;
    const Stopwatch stopwatch;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    EXPECT_LT(stopwatch.Seconds(), 1.0);
    EXPECT_EQ(natType, failure.natType);
    EXPECT_EQ(debug_.Lines(), failure.debug);
    EXPECT_EQ(fake_osal::CallCount(Op::SendTo), failure.sends);
    EXPECT_EQ(fake_osal::CallCount(Op::CreateSocket), 1);
    EXPECT_EQ(fake_osal::CallCount(Op::CloseSocket), 1);
    EXPECT_EQ(RequestsSeen(NAT_CMD_MAPPING_REQ), failure.test1Copies);
    EXPECT_EQ(std::string(natIp), failure.natType == NAT_UDP_BLOCKED ? natIpBefore : "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(Operations, FailingOperationTest, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

}  // namespace
