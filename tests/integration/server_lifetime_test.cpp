// NatLifetime_Run against the real natwick-server while others try to take
// its delayed answers: sources that never received a token (as spoofed ones
// never do) or show another's hold nothing, each of their requests refused
// at once with an answer no larger than it, and an honest measurement after
// them is right; sources that do hold tokens fill the table up to its bound,
// and the measurement then says that the server refused it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "integration/server_harness.h"
#include "natwick_report.h"

namespace {

using namespace server_test;
using test_support::ServerProcess;

const std::string kServer = NATWICK_SERVER_PATH;
constexpr int kRequestsEach = 64;

ServerProcess StartServer()
{
    // A table of 2,000: far fewer than the 25,600 requests below.
    return ServerProcess(
        kServer, {"--port", "0", "--alt-port", "0", "--workers", "1", "--max-pending", "2000"});
}

// Sends kRequestsEach delayed requests of 600 s with token from client, then
// a mapping request, and counts the refusals that come back before its
// answer (the server takes one socket's datagrams in order), each no larger
// than its request.
int SendAndCountRefusals(UdpClient* client, const ServerProcess& server, uint64_t token)
{
    constexpr uint32_t kMarker = 0xFFFF;
    const Bytes request = DelayedRequest(1, 600, token);
    for (uint32_t i = 0; i < kRequestsEach; ++i) {
        client->Send(server.Endpoints()[0], DelayedRequest(i, 600, token));
    }
    client->Send(server.Endpoints()[0], Request(2066, kMarker));
    int refusals = 0;
    Bytes answer;
    sockaddr_in source{};
    while (client->Receive(&answer, &source, 2000) && WordAt(answer, 8) != kMarker) {
        EXPECT_LE(answer.size(), request.size());
        refusals += IsRefusal(answer) ? 1 : 0;
    }
    return refusals;
}

int32_t MeasureFromLoopback(const ServerProcess& server, NatLifetime* result)
{
    result->size = sizeof *result;
    return NatLifetime_Run("127.0.0.1", "127.0.0.1", server.Endpoints()[0].port, 2, nullptr,
                           nullptr, result);
}

TEST(ServerLifetime, SourcesWithoutTheirTokenHoldNothingAndAMeasurementStaysRight)
{
    ServerProcess server = StartServer();
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient tokenHolder("127.9.255.1");
    const uint64_t stolen = AskToken(&tokenHolder, server.Endpoints()[0], 1);
    ASSERT_NE(stolen, 0u);
    // 400 sources, 64 requests each: half with no token, half with the one
    // that another source was given.
    int refused = 0;
    for (int source = 0; source < 400; ++source) {
        UdpClient client("127.9." + std::to_string(source / 200) + "." +
                         std::to_string(1 + source % 200));
        refused += SendAndCountRefusals(&client, server, source % 2 == 0 ? 0 : stolen);
    }
    EXPECT_EQ(refused, 400 * kRequestsEach) << "every one refused, at once";
    auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(counters["pending"], "0");
    EXPECT_EQ(counters["delayed"], "0");
    EXPECT_EQ(counters["delayed_unproven"], std::to_string(400 * kRequestsEach));

    NatLifetime result{};
    ASSERT_EQ(MeasureFromLoopback(server, &result), NAT_OK);
    EXPECT_EQ(result.lowerSeconds, 2u);
    EXPECT_EQ(result.upperSeconds, 0u);
    EXPECT_EQ(result.rungsAnswered, 2u);
    counters = CountersOnSignal(&server, 2);
    EXPECT_EQ(counters["delayed"], "6") << "three copies of each rung";
}

TEST(ServerLifetime, SaysTheServerRefusedWhenProvenSourcesFillItsTable)
{
    ServerProcess server = StartServer();
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    // 40 sources with their own tokens, 64 each: the table's 2,000 and more.
    int refused = 0;
    for (int source = 0; source < 40; ++source) {
        UdpClient client("127.10.0." + std::to_string(1 + source));
        const uint64_t token = AskToken(&client, server.Endpoints()[0], 1);
        ASSERT_NE(token, 0u);
        refused += SendAndCountRefusals(&client, server, token);
    }
    EXPECT_EQ(refused, 40 * kRequestsEach - 2000);

    NatLifetime result{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MeasureFromLoopback(server, &result), NAT_ERR_LIFETIME_REFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
        << "told at once, not after the ladder";
    EXPECT_EQ(result.rungs, 0u) << "untouched";
}

}  // namespace
