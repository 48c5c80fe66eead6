// NatReport_Run on the fake runtime: the runtime started and stopped once
// around every call, the three sockets closed on every way out, and failing
// starts, sockets, binds, sends and waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_osal/fake_osal.h"
#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"

using namespace report_test;
using fake_osal::Op;
using scripted::Endpoint;
using scripted::ScriptedResponder;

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

// X's mapping requests of phase 2 leave back to back, A:Q, B:P, B:Q, before
// the hairpin datagrams: no flow of the report takes a public port between
// their mappings, so that a NAT's step shows in their ports.
TEST_F(FakeRuntimeReportTest, PhaseTwoMapsAQThenBPThenBQBeforeAnyHairpinDatagram)
{
    responder_.ClearScripts();
    ImitateNat(&responder_, ImitatedNat{});  // one mapping each, and X and Y share its address
    ASSERT_EQ(Run(), NAT_OK);
    ASSERT_EQ(run_.report.hairpinning, NAT_ANSWER_NO);  // the hairpin datagrams went out

    using Destination = std::pair<std::string, uint16_t>;
    const std::string a = responder_.Address(Endpoint::kPrimary);
    const std::string b = responder_.Address(Endpoint::kSecondary);
    const uint16_t p = responder_.Port(Endpoint::kPrimary);
    const uint16_t q = responder_.Port(Endpoint::kPrimaryOtherPort);
    const uint16_t bp = responder_.Port(Endpoint::kSecondary);
    std::vector<Destination> firstSends;  // destinations in the order first sent to
    for (const fake_osal::SentDatagram& sent : fake_osal::SystemSends()) {
        const Destination destination{sent.address, sent.port};
        if (std::find(firstSends.begin(), firstSends.end(), destination) == firstSends.end()) {
            firstSends.push_back(destination);
        }
    }
    ASSERT_EQ(firstSends.size(), 6u);  // A:P, A:Q, B:P, B:Q and the two mappings
    EXPECT_EQ(firstSends[0], Destination(a, p));
    EXPECT_EQ(firstSends[1], Destination(a, q));
    EXPECT_EQ(firstSends[2], Destination(b, bp));
    EXPECT_EQ(firstSends[3], Destination(b, q));
    // And no datagram at all between the first copies of the three.
    const std::vector<fake_osal::SentDatagram> sends = fake_osal::SystemSends();
    const auto at = std::find_if(sends.begin(), sends.end(), [&](const fake_osal::SentDatagram& s) {
        return Destination(s.address, s.port) == Destination(a, q);
    });
    ASSERT_GE(std::distance(at, sends.end()), 3);
    EXPECT_EQ(Destination((at + 1)->address, (at + 1)->port), Destination(b, bp));
    EXPECT_EQ(Destination((at + 2)->address, (at + 2)->port), Destination(b, q));
}

// Hairpin datagrams go only to one ordinary unicast address of the local
// family that X's and Y's mappings share; for every other answer the report
// sends nothing there and reads hairpinning unknown. The fake runtime keeps
// any datagram to an address outside loopback from leaving the process.
struct RefusedTarget {
    const char* name;
    scripted::Loopback loopback;
    const char* localIp;
    // The public address reported to X and to Y: a fixed text, or one of
    // the sockets that the test holds.
    const char* xAddress;
    const char* yAddress;
};

// The sender's first public mapping of the responder (on its own address).
const char* const kResponderMapping = "responder";
// A socket that the test holds on 127.0.0.9.
const char* const kHeldElsewhere = "held";

void PrintTo(const RefusedTarget& target, std::ostream* out)
{
    *out << target.name;
}

class ReportHairpinTargetTest : public ::testing::TestWithParam<RefusedTarget> {};

TEST_P(ReportHairpinTargetTest, RefusedAddressGetsNothingAndReadsUnknown)
{
    const RefusedTarget& target = GetParam();
    std::unique_ptr<ScriptedResponder> responder;
    try {
        responder = std::make_unique<ScriptedResponder>(target.loopback);
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << error.what();
    }
    const test_support::UdpSocket held("127.0.0.9", 0);
    ASSERT_TRUE(held.IsBound()) << held.BindError();
    ImitateNat(responder.get(), ImitatedNat{1, 1, 1});
    const auto mapping = [&](const std::string& address) {
        if (address == kResponderMapping) {
            return scripted::Answer(scripted::SenderMapping(1));
        }
        if (address == kHeldElsewhere) {
            return scripted::Answer(scripted::FixedMapping("127.0.0.9", held.Port()));
        }
        return scripted::Answer(scripted::FixedMapping(address, 9));
    };
    const scripted::DatagramMaker toX = mapping(target.xAddress);
    const scripted::DatagramMaker toY = mapping(target.yAddress);
    responder->AnswerWith(
        NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
        [toX, toY, first = std::make_shared<uint16_t>(0)](const scripted::SeenRequest& request) {
            if (*first == 0) {
                *first = request.senderPort;
            }
            return request.senderPort == *first ? toX(request) : toY(request);
        });
    fake_osal::Reset();

    const ReportRun run = RunReportAgainst(*responder, kWaitMs, target.localIp);
    responder->Stop();

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_EQ(run.report.natType, NAT_FULL_CONE);
    EXPECT_EQ(run.report.hairpinning, NAT_ANSWER_UNKNOWN);
    const std::set<std::pair<std::string, uint16_t>> server = {
        {responder->Address(Endpoint::kPrimary), responder->Port(Endpoint::kPrimary)},
        {responder->Address(Endpoint::kPrimaryOtherPort),
         responder->Port(Endpoint::kPrimaryOtherPort)},
        {responder->Address(Endpoint::kSecondary), responder->Port(Endpoint::kSecondary)},
        // B:Q: the second address at SERVER1's other port.
        {responder->Address(Endpoint::kSecondary), responder->Port(Endpoint::kPrimaryOtherPort)}};
    const std::vector<fake_osal::SentDatagram> sends = fake_osal::SystemSends();
    EXPECT_FALSE(sends.empty());
    for (const fake_osal::SentDatagram& sent : sends) {
        EXPECT_EQ(server.count({sent.address, sent.port}), 1u) << sent.address << " " << sent.port;
    }
    EXPECT_TRUE(responder->MappingArrivals().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReportHairpinTargetTest,
    ::testing::Values(
        RefusedTarget{"DifferentAddresses", scripted::Loopback::kIpv4, "127.0.0.1",
                      kResponderMapping, kHeldElsewhere},
        RefusedTarget{"Unspecified", scripted::Loopback::kIpv4, "127.0.0.1", "0.0.0.0", "0.0.0.0"},
        RefusedTarget{"ThisNetwork", scripted::Loopback::kIpv4, "127.0.0.1", "0.1.2.3", "0.1.2.3"},
        RefusedTarget{"Multicast", scripted::Loopback::kIpv4, "127.0.0.1", "224.0.0.1",
                      "224.0.0.1"},
        RefusedTarget{"Broadcast", scripted::Loopback::kIpv4, "127.0.0.1", "255.255.255.255",
                      "255.255.255.255"},
        RefusedTarget{"Reserved", scripted::Loopback::kIpv4, "127.0.0.1", "240.0.0.1", "240.0.0.1"},
        RefusedTarget{"OtherFamily", scripted::Loopback::kIpv4, "127.0.0.1", "2001:db8::1",
                      "2001:db8::1"},
        RefusedTarget{"LoopbackFromAWildcard", scripted::Loopback::kIpv4, "0.0.0.0",
                      kResponderMapping, kResponderMapping},
        RefusedTarget{"Ipv6Unspecified", scripted::Loopback::kIpv6, "::1", "::", "::"},
        RefusedTarget{"Ipv6Multicast", scripted::Loopback::kIpv6, "::1", "ff02::1", "ff02::1"},
        RefusedTarget{"Ipv4InIpv6Form", scripted::Loopback::kIpv6, "::1", "::ffff:192.0.2.1",
                      "::ffff:192.0.2.1"}),
    [](const ::testing::TestParamInfo<RefusedTarget>& param) { return param.param.name; });

}  // namespace
