// The real natwick-server's delayed mapping requests: the token request,
// answered at once as a mapping request with a token; one answer per
// delayed request that carries its source's token, after its delay, from
// the socket that received it and no larger than the answer to a mapping
// request of the same size; a refusal at once, no larger than the request
// and within the rate limit, of one without its source's token, outside the
// delay's range or over a pending bound; the bounds per source and in all,
// and their counts; and memory that stays flat under a flood from many
// sources of 127.0.0.0/8, with tokens and without.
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
constexpr uint32_t kMappingCommand = 2066;
constexpr uint32_t kAnswerCommand = 2065;
constexpr int kQuietMs = 300;

std::vector<std::string> Arguments(std::vector<std::string> extra)
{
    std::vector<std::string> arguments = {"--port", "0", "--alt-port", "0", "--workers", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Receives until no datagram has come for quietMs: the sequence word of each
// refusal, and of each other answer in answered.
std::vector<uint32_t> RefusalsUntilQuiet(UdpClient* client, int quietMs,
                                         std::vector<uint32_t>* answered = nullptr)
{
    std::vector<uint32_t> refused;
    Bytes answer;
    sockaddr_in source{};
    while (client->Receive(&answer, &source, quietMs)) {
        if (answer.size() < 32) {
            continue;
        }
        if (IsRefusal(answer)) {
            refused.push_back(WordAt(answer, 8));
        } else if (answered != nullptr) {
            answered->push_back(WordAt(answer, 8));
        }
    }
    return refused;
}

// A mapping request to (A,P) and its answer: the worker has then taken, and
// published the counts of, everything sent to that socket before it. Sent
// again every 250 ms for 2 s: after a flood the socket's buffer may have
// had no room for it.
bool Sync(UdpClient* client, const ServerProcess& server, uint32_t sequence)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        client->Send(server.Endpoints()[0], Request(kMappingCommand, sequence));
        Bytes answer;
        sockaddr_in source{};
        while (client->Receive(&answer, &source, 250)) {
            if (answer.size() >= 32 && WordAt(answer, 8) == sequence) {
                return true;
            }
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

    // The token, asked of (A,Q): the mapping answer, with a token.
    client.Send(server.Endpoints()[1], DelayedRequest(2, 0));
    Bytes tokenAnswer;
    ASSERT_TRUE(client.Receive(&tokenAnswer, &source, 2000));
    EXPECT_EQ(EndpointText(source), server.Endpoints()[1].text);
    EXPECT_EQ(WordAt(tokenAnswer, 8), 2u);
    ASSERT_EQ(tokenAnswer.size(), mappingAnswer.size()) << "no larger than a mapping answer";
    const uint64_t token = TokenIn(tokenAnswer);
    EXPECT_NE(token, 0u);
    EXPECT_EQ(Bytes(tokenAnswer.begin() + 32, tokenAnswer.end()),
              Bytes(mappingAnswer.begin() + 32, mappingAnswer.end()))
        << "the same mapping, body and digest";

    // Three requests to (A,Q), which answers them itself.
    const Bytes delayed = DelayedRequest(7, 1, token);
    ASSERT_EQ(delayed.size(), mapping.size());
    const Clock::time_point sent = Clock::now();
    for (uint32_t sequence : {7u, 8u, 9u}) {
        client.Send(server.Endpoints()[1], DelayedRequest(sequence, 1, token));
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
    EXPECT_EQ(Counter(counters, "delayed_unproven"), 0u);
    EXPECT_EQ(Counter(counters, "pending"), 0u);
    // Each request counted once as it came: the mapping and the token request
    // answered at once, the three delayed; the answers apart, all five sent.
    EXPECT_EQ(Counter(counters, "answered"), 2u);
    EXPECT_EQ(Counter(counters, "sent"), 5u);
    EXPECT_EQ(Counter(counters, "delayed_sent"), 3u);
    EXPECT_EQ(Counter(counters, "delayed_unsent"), 0u);
}

// A delay of 0 asks for a token; one above --max-delay is refused, at once
// and with the refusal from the socket that received it.
TEST(ServerDelayedRequest, RefusesADelayOverMaxDelayAtOnceAndCountsIt)
{
    ServerProcess server(kServer, Arguments({"--max-delay", "5"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client;
    const uint64_t token = AskToken(&client, server.Endpoints()[0], 1);
    ASSERT_NE(token, 0u);
    client.Send(server.Endpoints()[0], DelayedRequest(2, 6, token));
    client.Send(server.Endpoints()[0], DelayedRequest(3, 0xFFFFFFFFu, token));
    client.Send(server.Endpoints()[0], DelayedRequest(4, 5, token));
    std::vector<uint32_t> answered;
    EXPECT_EQ(RefusalsUntilQuiet(&client, kQuietMs, &answered), (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(answered.empty()) << "the accepted one is owed for 5 s";
    ASSERT_TRUE(Sync(&client, server, 50));
    const auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "delayed"), 1u);
    EXPECT_EQ(Counter(counters, "delayed_refused"), 2u);
    EXPECT_EQ(Counter(counters, "delayed_unproven"), 0u);
    EXPECT_EQ(Counter(counters, "pending"), 1u);
}

// A delayed request is taken only with the token that its own source address
// and port were given: another address's or port's token, a forged one or
// none gets the refusal at once (64 bytes, no more than the request), is
// counted apart, and holds nothing.
TEST(ServerDelayedRequest, TakesADelayedRequestOnlyWithItsSourcesToken)
{
    ServerProcess server(kServer, Arguments({}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient owner("127.6.1.1");
    UdpClient samePortElsewhere("127.6.1.2");
    UdpClient otherPort("127.6.1.1");
    const uint64_t token = AskToken(&owner, server.Endpoints()[0], 1);
    ASSERT_NE(token, 0u);
    struct ShowCase {
        const char* name;
        UdpClient* client;
        uint64_t token;
    };
    const ShowCase cases[] = {
        {"AnotherAddress", &samePortElsewhere, token},
        {"AnotherPort", &otherPort, token},
        {"AForgedToken", &owner, token ^ 0x8000000000000000ull},
        {"NoToken", &owner, 0},
    };
    uint32_t sequence = 10;
    for (const ShowCase& shown : cases) {
        const Bytes request = DelayedRequest(++sequence, 30, shown.token);
        shown.client->Send(server.Endpoints()[0], request);
        Bytes refusal;
        sockaddr_in source{};
        ASSERT_TRUE(shown.client->Receive(&refusal, &source, 2000)) << shown.name;
        EXPECT_TRUE(IsRefusal(refusal)) << shown.name;
        EXPECT_EQ(WordAt(refusal, 8), sequence) << shown.name;
        EXPECT_LE(refusal.size(), request.size()) << shown.name;
        EXPECT_EQ(EndpointText(source), server.Endpoints()[0].text) << shown.name;
    }
    owner.Send(server.Endpoints()[0], DelayedRequest(++sequence, 30, token));
    ASSERT_TRUE(Sync(&owner, server, 50));
    const auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "delayed_unproven"), 4u);
    EXPECT_EQ(Counter(counters, "delayed"), 1u);
    EXPECT_EQ(Counter(counters, "pending"), 1u);
}

// Refusals, like tokens, are answers within the source's rate limit.
TEST(ServerDelayedRequest, AnswersTokensAndRefusalsWithinTheRateLimit)
{
    ServerProcess server(kServer, Arguments({"--rate-limit", "1", "--rate-burst", "4"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client;
    for (uint32_t sequence = 1; sequence <= 10; ++sequence) {
        client.Send(server.Endpoints()[0], DelayedRequest(sequence, sequence % 2 == 0 ? 0 : 30));
    }
    std::vector<uint32_t> answered;
    const std::vector<uint32_t> refused = RefusalsUntilQuiet(&client, kQuietMs, &answered);
    EXPECT_EQ(refused, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(answered, (std::vector<uint32_t>{2, 4})) << "the tokens";
    const auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "rate_limited"), 6u);
    EXPECT_EQ(Counter(counters, "delayed_unproven"), 2u);
    EXPECT_EQ(Counter(counters, "answered"), 2u) << "the tokens; the refusals are apart";
    EXPECT_EQ(Counter(counters, "sent"), 4u) << "the tokens and the refusals";
}

TEST(ServerDelayedRequest, BoundsWhatIsPendingPerSourceAndInAll)
{
    ServerProcess server(kServer, Arguments({"--no-rate-limit", "--max-pending", "10",
                                             "--max-pending-per-source", "4"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient first("127.6.0.1");
    UdpClient second("127.6.0.2");
    UdpClient third("127.6.0.3");
    const uint64_t firstToken = AskToken(&first, server.Endpoints()[0], 1);
    const uint64_t secondToken = AskToken(&second, server.Endpoints()[0], 1);
    const uint64_t thirdToken = AskToken(&third, server.Endpoints()[0], 1);
    for (uint32_t i = 0; i < 6; ++i) {
        first.Send(server.Endpoints()[0], DelayedRequest(100 + i, 2, firstToken));
    }
    EXPECT_EQ(RefusalsUntilQuiet(&first, kQuietMs), (std::vector<uint32_t>{104, 105}));
    auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "delayed"), 4u);
    EXPECT_EQ(Counter(counters, "delayed_refused"), 2u);
    EXPECT_EQ(Counter(counters, "pending"), 4u);

    for (uint32_t i = 0; i < 6; ++i) {
        second.Send(server.Endpoints()[0], DelayedRequest(200 + i, 2, secondToken));
        third.Send(server.Endpoints()[0], DelayedRequest(300 + i, 2, thirdToken));
    }
    const std::size_t refused =
        RefusalsUntilQuiet(&second, kQuietMs).size() + RefusalsUntilQuiet(&third, kQuietMs).size();
    EXPECT_EQ(refused, 6u);
    counters = CountersOnSignal(&server, 2);
    EXPECT_EQ(Counter(counters, "pending"), 10u) << "ten in all";
    EXPECT_EQ(Counter(counters, "delayed"), 10u);
    EXPECT_EQ(Counter(counters, "delayed_refused"), 8u);

    // Each accepted request is answered, and the bounds free up again.
    EXPECT_EQ(ReceiveUntilQuiet(&first, 3000).size(), 4u);
    counters = CountersOnSignal(&server, 3);
    EXPECT_EQ(Counter(counters, "pending"), 0u);
    first.Send(server.Endpoints()[0], DelayedRequest(400, 1, firstToken));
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
        const uint64_t token = AskToken(&client, server.Endpoints()[0], 1);
        ASSERT_NE(token, 0u);
        for (int i = 0; i < kRequestsEach; ++i) {
            client.Send(server.Endpoints()[0],
                        DelayedRequest(static_cast<uint32_t>(i), 600, token));
        }
    }
    // As many again from sources that never asked for a token.
    for (int source = 0; source < kSources; ++source) {
        UdpClient client("127.8." + std::to_string(source / 250) + "." +
                         std::to_string(1 + source % 250));
        for (int i = 0; i < kRequestsEach; ++i) {
            client.Send(server.Endpoints()[0],
                        DelayedRequest(static_cast<uint32_t>(i), 600, 0x5000u + i));
        }
    }
    ASSERT_TRUE(Sync(&probe, server, 1));
    const auto counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(Counter(counters, "pending"), 2000u);
    EXPECT_EQ(Counter(counters, "delayed"), 2000u);
    EXPECT_GT(Counter(counters, "delayed_refused"), 0u);
    EXPECT_GT(Counter(counters, "delayed_unproven"), 0u);
    // Every request that reached the server was taken or refused.
    EXPECT_LE(Counter(counters, "delayed") + Counter(counters, "delayed_refused") +
                  Counter(counters, "delayed_unproven"),
              2 * uint64_t{kSources} * kRequestsEach);
    if (kMemoryIsMeasurable) {
        // 100,000 requests kept would take some 6 MiB; what is bounded, some 128 KiB.
        EXPECT_LE(ResidentKib(server.Pid()) - residentBefore, 1024)
            << "before " << residentBefore << " KiB";
    }
}

}  // namespace
