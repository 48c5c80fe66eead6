// NatReport_Run on the fake runtime: the runtime started and stopped once
// around every call, the three sockets closed on every way out, and failing
// starts, sockets, binds, sends and waits.
#include <gtest/gtest.h>

#include <string>

#include "fake_osal/fake_osal.h"
#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"

using namespace report_test;
using fake_osal::Op;

namespace {

constexpr int32_t kWaitMs = 200;

class FakeRuntimeReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_osal::Reset();
        ImitateNat(&responder_, ImitatedNat{0, 0, 0});
    }
    void TearDown() override
    {
        fake_osal::Reset();
        responder_.Stop();
    }

    int32_t Run()
    {
        run_ = RunReportAgainst(responder_, kWaitMs);
        return run_.status;
    }

    void ExpectEverySocketClosed() const
    {
        EXPECT_EQ(fake_osal::CallCount(Op::CloseSocket), fake_osal::CallCount(Op::CreateSocket));
    }

    ScriptedResponder responder_;
    ReportRun run_;
};

TEST_F(FakeRuntimeReportTest, StartsAndStopsTheRuntimeOnceAroundAReport)
{
    ASSERT_EQ(Run(), NAT_OK);
    EXPECT_EQ(run_.report.natType, NAT_OPEN_INTERNET);
    EXPECT_EQ(fake_osal::CallCount(Op::InitEx), 1);
    EXPECT_EQ(fake_osal::CallCount(Op::FiniEx), 1);
    EXPECT_EQ(fake_osal::CallCount(Op::CreateSocket), 3);
    ExpectEverySocketClosed();
}

TEST_F(FakeRuntimeReportTest, RefusedArgumentsStartNothing)
{
    NatReport report{};
    report.size = sizeof report;
    EXPECT_EQ(NatReport_Run("127.0.0.1", "127.0.0.1", 0, 0, "127.0.0.2", 9, 0, &report),
              NAT_ERR_BAD_PORT);
    EXPECT_EQ(NatReport_Run("127.0.0.1", "127.0.0.1", 9, 0, "127.0.0.2", 9, 50, &report),
              NAT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(fake_osal::CallCount(Op::InitEx), 0);
    EXPECT_EQ(fake_osal::CallCount(Op::CreateSocket), 0);
}

TEST_F(FakeRuntimeReportTest, RuntimeThatCannotStartIsNoSocket)
{
    fake_osal::FailWith(Op::InitEx, -1);

    EXPECT_EQ(Run(), NAT_ERR_SOCKET);
    EXPECT_EQ(fake_osal::CallCount(Op::CreateSocket), 0);
    EXPECT_EQ(fake_osal::CallCount(Op::FiniEx), 0);
}

TEST_F(FakeRuntimeReportTest, StatusesAfterTheStartStopTheRuntimeAndCloseTheSockets)
{
    struct FailureCase {
        const char* name;
        Op op;
        int times;
        int32_t status;
        int closed;  // the sockets that were created
    };
    const FailureCase cases[] = {
        {"first socket", Op::CreateSocket, 1, NAT_ERR_SOCKET, 2},
        {"every socket", Op::CreateSocket, -1, NAT_ERR_SOCKET, 0},
        {"bind", Op::Bind, -1, NAT_ERR_BIND, 3},
    };
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        fake_osal::Reset();
        fake_osal::FailWith(failure.op, -1, failure.times);

        EXPECT_EQ(Run(), failure.status);
        EXPECT_EQ(fake_osal::CallCount(Op::InitEx), 1);
        EXPECT_EQ(fake_osal::CallCount(Op::FiniEx), 1);
        EXPECT_EQ(fake_osal::CallCount(Op::SendTo), 0);
        EXPECT_EQ(fake_osal::CallCount(Op::CloseSocket), failure.closed);
    }
}

TEST_F(FakeRuntimeReportTest, FailingSendsOrWaitsLeaveTestsUnanswered)
{
    for (const Op op : {Op::SendTo, Op::Select}) {
        SCOPED_TRACE(op == Op::SendTo ? "sends" : "waits");
        fake_osal::Reset();
        fake_osal::FailWith(op, -1);

        ASSERT_EQ(Run(), NAT_OK);
        EXPECT_EQ(run_.report.natType, NAT_UDP_BLOCKED);
        EXPECT_EQ(fake_osal::CallCount(Op::FiniEx), 1);
        ExpectEverySocketClosed();
    }
}

}  // namespace
