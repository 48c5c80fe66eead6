// The report library's receive pass over sockets on which a datagram always
// waits: the fake runtime's wait says "readable" and its receive gives an
// empty datagram at every call, as an endless flood would. However many
// datagrams wait, a pass takes at most its batch from each socket, only one
// from each once the caller's moment has passed, and none past a failed
// receive; then it returns.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_osal/fake_osal.h"
#include "osal.h"
#include "report/wire.h"

using fake_osal::Op;

namespace {

// Counts what reaches the sink: nothing, since an empty datagram answers no
// test.
class CountingSink : public AnswerSink {
public:
    void Take(const Arrival& /*arrival*/, const AnswerMatch& /*match*/) override { ++taken; }
    void TakeForeign(const Arrival& /*arrival*/, const AnswerMatch& /*match*/) override { ++taken; }
    int taken = 0;
};

struct PassCase {
    std::string name;
    int sockets;
    int perSocket;
    bool momentPassed;  // the limits' moment lies before the pass
    int receiveResult;  // what every receive gives: 0 an empty datagram, -1 a failure
    int receives;       // the receives that the pass makes
};

void PrintTo(const PassCase& pass, std::ostream* out)
{
    *out << pass.name;
}

class ReceivePassTest : public ::testing::TestWithParam<PassCase> {
protected:
    void SetUp() override
    {
        fake_osal::Reset();
        ASSERT_EQ(OSAL_InitEx(), 0);
    }
    void TearDown() override
    {
        for (const OSAL_Socket socket : sockets_) {
            OSAL_CloseSocket(socket, 0);
        }
        OSAL_FiniEx();
        fake_osal::Reset();
    }

    std::vector<OSAL_Socket> sockets_;
};

TEST_P(ReceivePassTest, TakesABoundedBatchFromEachSocketAndReturns)
{
    const PassCase& pass = GetParam();
    for (int i = 0; i < pass.sockets; ++i) {
        sockets_.push_back(OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0));
        ASSERT_NE(sockets_.back(), OSAL_INVALID_SOCKET);
    }
    fake_osal::Reset();
    fake_osal::FailWith(Op::Select, 1);
    fake_osal::FailWith(Op::RecvFrom, pass.receiveResult);
    const uint64_t now = OSAL_GetMonotonicMicros();
    const ReceiveLimits limits{pass.perSocket,
                               pass.momentPassed ? now - 1 : now + 60 * kMicrosPerSecond};
    CountingSink sink;

    ReceivePass(WireSockets{sockets_.data(), pass.sockets}, limits, AwaitedAnswers{nullptr, 0},
                &sink);

    EXPECT_EQ(fake_osal::CallCount(Op::RecvFrom), pass.receives);
    EXPECT_EQ(sink.taken, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EndlessDatagrams, ReceivePassTest,
    ::testing::Values(PassCase{"ABatchFromEachSocket", 3, kReceiveBatch, false, 0,
                               3 * kReceiveBatch},
                      PassCase{"OneFromEachOnceTheMomentHasPassed", 3, kReceiveBatch, true, 0, 3},
                      PassCase{"AFailedReceiveEndsTheSocketsTurn", 3, kReceiveBatch, false, -1, 3},
                      PassCase{"TheCallersBatch", 2, 5, false, 0, 10}),
    [](const ::testing::TestParamInfo<PassCase>& param) { return param.param.name; });

}  // namespace
