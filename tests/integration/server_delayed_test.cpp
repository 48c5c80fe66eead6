// The real natwick-server's delayed mapping requests: one answer per request,
// after its delay, from the socket that received it and no larger than the
// answer to a mapping request of the same size; the delay's range; the
// pending bounds per source and in all, and their counts; and memory that
// stays flat under a flood from many sources of 127.0.0.0/8.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "integration/server_harness.h"

namespace {

using namespace server_test;
using test_support::ServerProcess;
using Clock = std::chrono::steady_clock;

const std::string kServer = NATWICK_SERVER_PATH;
constexpr uint32_t kDelayedCommand = 2080;
constexpr uint32_t kMappingCommand = 2066;
constexpr uint32_t kAnswerCommand = 2065;
constexpr int kQuietMs = 300;

std::vector<std::string> Arguments(std::vector<std::string> extra)
{
    std::vector<std::string> arguments = {"--port", "0", "--alt-port", "0", "--workers", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// A delayed mapping request: the library's mapping request with command
// 2080 and the delay, big-endian, in the reserved word at offset 12 (outside
// the digest, which covers the body).
Bytes DelayedRequest(uint32_t sequence, uint32_t delaySeconds)
{
    Bytes request = Request(kDelayedCommand, sequence);
    for (int i = 0; i < 4; ++i) {
        request[12 + i] = static_cast<uint8_t>(delaySeconds >> (24 - 8 * i));
    }
    return request;
}

// A mapping request to (A,P) and its answer: the worker has then taken, and
// published the counts of, everything sent to that socket before it.
bool Sync(UdpClient* client, const ServerProcess& server, uint32_t sequence)
{
    client->Send(server.Endpoints()[0], Request(kMappingCommand, sequence));
    Bytes answer;
    sockaddr_in source{};
    while (client->Receive(&answer, &source, 2000)) {
        if (answer.size() >= 32 && WordAt(answer, 8) == sequence) {
            return true;
        }
    }
    return false;
}

uint64_t Counter(const std::map<std::string, std::string>& counters, const std::string& name)
{
    const auto found = counters.find(name);
    return found == counters.end() ? UINT64_MAX : std::stoull(found->second);
}

TEST(ServerDelayedRequest, AnswersEachRequestOnceAfterItsDelayAndAmplifiesNothing)
{
    ServerProcess server(kServer, Arguments({}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client;

    // The answer to a mapping request of the same size, for comparison.
    const Bytes mapping = Request(kMappingCommand, 1);
    client.Send(server.Endpoints()[0], mapping);
    Bytes mappingAnswer;
    sockaddr_in source{};
    ASSERT_TRUE(client.Receive(&mappingAnswer, &source, 2000));

    // Three requests to (A,Q), which answers them itself.
    const Bytes delayed = DelayedRequest(7, 1);
    ASSERT_EQ(delayed.size(), mapping.size());
    const Clock::time_point sent = Clock::now();
    for (uint32_t sequence : {7u, 8u, 9u}) {
        client.Send(server.Endpoints()[1], DelayedRequest(sequence, 1));
    }
    EXPECT_FALSE(client.Receive(&mappingAnswer, &source, 700)) << "answered before the delay";

    std::map<uint32_t, int> answers;
    std::size_t bytesOut = 0;
    Bytes answer;
    while (client.Receive(&answer, &source, 1500)) {
        EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(950));
        EXPECT_EQ(EndpointText(source), server.Endpoints()[1].text) << "from the receiving socket";
        ASSERT_GE(answer.size(), 32u);
        EXPECT_EQ(WordAt(answer, 16), kAnswerCommand);
        EXPECT_EQ(answer.size(), mappingAnswer.size()) << "the same answer as a mapping request's";
        ++answers[WordAt(answer, 8)];
        bytesOut += answer.size();
    }
    EXPECT_EQ(answers, (std::map<uint32_t, int>{{7, 1}, {8, 1}, {9, 1}}));
    // No amplification: bytes out within 110% of the bytes in, as for every answer.
    EXPECT_LE(bytesOut * 10, 3 * delayed.size() * 11);

    const auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "delayed"), 3u);
    EXPECT_EQ(Counter(counters, "delayed_refused"), 0u);
    EXPECT_EQ(Counter(counters, "pending"), 0u);
    EXPECT_EQ(Counter(counters, "answered"), 4u);
}

TEST(ServerDelayedRequest, RefusesADelayOutsideOneToMaxDelayAndCountsIt)
{
    ServerProcess server(kServer, Arguments({"--max-delay", "5"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client;
    client.Send(server.Endpoints()[0], DelayedRequest(1, 0));
    client.Send(server.Endpoints()[0], DelayedRequest(2, 6));
    client.Send(server.Endpoints()[0], DelayedRequest(3, 0xFFFFFFFFu));
    client.Send(server.Endpoints()[0], DelayedRequest(4, 5));
    ASSERT_TRUE(Sync(&client, server, 50));
    const auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "delayed"), 1u);
    EXPECT_EQ(Counter(counters, "delayed_refused"), 3u);
    EXPECT_EQ(Counter(counters, "pending"), 1u);
    EXPECT_TRUE(ReceiveUntilQuiet(&client, kQuietMs).empty()) << "a refusal is silent";
}

TEST(ServerDelayedRequest, BoundsWhatIsPendingPerSourceAndInAll)
{
    ServerProcess server(kServer, Arguments({"--no-rate-limit", "--max-pending", "10",
                                             "--max-pending-per-source", "4"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient first("127.6.0.1");
    UdpClient second("127.6.0.2");
    UdpClient third("127.6.0.3");
    for (uint32_t i = 0; i < 6; ++i) {
        first.Send(server.Endpoints()[0], DelayedRequest(100 + i, 2));
    }
    ASSERT_TRUE(Sync(&first, server, 50));
    auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "delayed"), 4u);
    EXPECT_EQ(Counter(counters, "delayed_refused"), 2u);
    EXPECT_EQ(Counter(counters, "pending"), 4u);

    for (uint32_t i = 0; i < 6; ++i) {
        second.Send(server.Endpoints()[0], DelayedRequest(200 + i, 2));
        third.Send(server.Endpoints()[0], DelayedRequest(300 + i, 2));
    }
    ASSERT_TRUE(Sync(&third, server, 51));
    counters = CountersOnSignal(&server, 2);
    EXPECT_EQ(Counter(counters, "pending"), 10u) << "ten in all";
    EXPECT_EQ(Counter(counters, "delayed"), 10u);
    EXPECT_EQ(Counter(counters, "delayed_refused"), 8u);

    // Each accepted request is answered, and the bounds free up again.
    EXPECT_EQ(ReceiveUntilQuiet(&first, 3000).size(), 4u);
    counters = CountersOnSignal(&server, 3);
    EXPECT_EQ(Counter(counters, "pending"), 0u);
    first.Send(server.Endpoints()[0], DelayedRequest(400, 1));
    EXPECT_EQ(ReceiveUntilQuiet(&first, 2000), std::vector<uint32_t>{400});
}

TEST(ServerDelayedRequest, StaysWithinItsBoundsAndItsMemoryUnderAFloodFromManySources)
{
    ServerProcess server(kServer, Arguments({"--no-rate-limit", "--max-pending", "2000",
                                             "--max-pending-per-source", "30"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient probe;
    const long residentBefore = ResidentKib(server.Pid());
    constexpr int kSources = 200;
    constexpr int kRequestsEach = 500;
    for (int source = 0; source < kSources; ++source) {
        UdpClient client("127.7." + std::to_string(source / 250) + "." +
                         std::to_string(1 + source % 250));
        for (int i = 0; i < kRequestsEach; ++i) {
            client.Send(server.Endpoints()[0], DelayedRequest(static_cast<uint32_t>(i), 600));
        }
    }
    ASSERT_TRUE(Sync(&probe, server, 1));
    const auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "pending"), 2000u);
    EXPECT_EQ(Counter(counters, "delayed"), 2000u);
    EXPECT_GT(Counter(counters, "delayed_refused"), 0u);
    // Every request that reached the server was taken or refused.
    EXPECT_LE(Counter(counters, "delayed") + Counter(counters, "delayed_refused"),
              uint64_t{kSources} * kRequestsEach);
    if (kMemoryIsMeasurable) {
        // 100,000 requests kept would take some 6 MiB; what is bounded, some 128 KiB.
        EXPECT_LE(ResidentKib(server.Pid()) - residentBefore, 1024)
            << "before " << residentBefore << " KiB";
    }
}

}  // namespace
