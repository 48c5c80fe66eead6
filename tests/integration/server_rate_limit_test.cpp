// The real natwick-server under more requests than it allows: the per-source
// rate limit (a burst, then refusals, then the refill), its table of sources
// that stays within its bound while every newcomer is answered, and honest
// clients answered while other sources flood it. Every source address is one
// of 127.0.0.0/8, bound by the test's own client sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/server_harness.h"
#include "protocol/framing.h"

namespace {

using namespace server_test;
using test_support::ProcessResult;
using test_support::ServerProcess;
using Clock = std::chrono::steady_clock;

const std::string kServer = NATWICK_SERVER_PATH;
// Long enough for a loaded machine: answers on loopback take microseconds.
constexpr int kQuietMs = 300;

std::vector<std::string> Arguments(std::vector<std::string> extra)
{
    std::vector<std::string> arguments = {"--port", "0", "--alt-port", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends count mapping requests to (A,P) back to back, sequences from first on.
void SendBurst(UdpClient* client, const ServerProcess& server, uint32_t first, int count)
{
    for (int i = 0; i < count; ++i) {
        client->Send(server.Endpoints()[0],
                     Request(NAT_CMD_MAPPING_REQ, first + static_cast<uint32_t>(i)));
    }
}

TEST(ServerRateLimit, PassesABurstThenRefusesUntilTheBucketRefills)
{
    ServerProcess server(kServer,
                         Arguments({"--workers", "1", "--rate-limit", "20", "--rate-burst", "10"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client("127.3.0.1");
    UdpClient neighbour("127.3.0.2");

    // A burst of 60 at once: the first 10 pass, and little refills meanwhile.
    const auto burstStart = Clock::now();
    SendBurst(&client, server, 0, 60);
    const double burstSeconds = SecondsSince(burstStart);
    // Another source has a bucket of its own.
    SendBurst(&neighbour, server, 1000, 10);
    const std::vector<uint32_t> burstAnswers = ReceiveUntilQuiet(&client, kQuietMs);
    const std::set<uint32_t> answered(burstAnswers.begin(), burstAnswers.end());
    for (uint32_t sequence = 0; sequence < 10; ++sequence) {
        EXPECT_EQ(answered.count(sequence), 1u) << "request " << sequence << " of the burst";
    }
    EXPECT_GE(answered.size(), 10u);
    EXPECT_LE(answered.size(), 10 + 20 * burstSeconds + 1);
    EXPECT_EQ(ReceiveUntilQuiet(&neighbour, kQuietMs).size(), 10u);

    // Then one request every 25 ms, twice the rate, for about a second:
    // about half of them pass, never more than the refill allows.
    const auto refillStart = Clock::now();
    std::size_t refillAnswers = 0;
    for (uint32_t i = 0; i < 40; ++i) {
        SendBurst(&client, server, 100 + i, 1);
        refillAnswers += ReceiveUntilQuiet(&client, 25).size();
    }
    refillAnswers += ReceiveUntilQuiet(&client, kQuietMs).size();
    const double refillSeconds = SecondsSince(refillStart);
    const double sinceBurst = SecondsSince(burstStart);
    EXPECT_GE(refillAnswers, 20 * refillSeconds / 4) << refillSeconds << " s";
    EXPECT_LE(refillAnswers, 20 * sinceBurst + 2) << sinceBurst << " s";

    // Every valid request was either answered or refused and counted.
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, uint64_t> counters = StoppedCounters(result.out);
    const uint64_t answers = answered.size() + 10 + refillAnswers;
    EXPECT_EQ(counters["answered"], answers);
    EXPECT_EQ(counters["dropped rate_limited"], 60 + 10 + 40 - answers);
}

// Sends rounds of requests to (A,P) from each client in turn; the answers
// that come back to all of them.
std::size_t SendFromEach(const std::vector<std::unique_ptr<UdpClient>>& clients,
                         const ServerProcess& server, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t c = 0; c < clients.size(); ++c) {
            clients[c]->Send(server.Endpoints()[0],
                             Request(NAT_CMD_MAPPING_REQ, static_cast<uint32_t>(round << 16 | c)));
        }
    }
    std::size_t answers = 0;
    for (std::size_t c = 0; c < clients.size(); ++c) {
        // Once the first has heard nothing for a while, the rest have their answers.
        answers += ReceiveUntilQuiet(clients[c].get(), c == 0 ? kQuietMs : 20).size();
    }
    return answers;
}

std::vector<std::unique_ptr<UdpClient>> ClientsOn(const std::string& address, int count)
{
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<UdpClient>(address));
    }
    return clients;
}

// One source address is one bucket and one detection with four workers,
// however many ports its requests come from: the kernel's own hash of
// addresses and ports would spread those ports over the workers.
TEST(ServerRateLimit, HoldsOneSourceToItsLimitWhateverTheWorkers)
{
    ServerProcess server(kServer,
                         Arguments({"--workers", "4", "--rate-limit", "10", "--rate-burst", "20"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    ASSERT_TRUE(server.WaitForErrors(" starting: ")) << server.Errors();
    if (!SteersEachSourceToOneWorker(server.Errors())) {
        GTEST_SKIP() << kNoSteering;
    }
    const auto start = Clock::now();
    const std::size_t answers = SendFromEach(ClientsOn("127.3.2.1", 40), server, 5);
    const double seconds = SecondsSince(start);
    EXPECT_GE(answers, 20u);
    EXPECT_LE(answers, 20 + 10 * seconds + 1) << seconds << " s; 4 workers would give about 80";
    // Another address's mapping requests, one from each of 16 ports: one detection.
    EXPECT_EQ(SendFromEach(ClientsOn("127.3.3.1", 16), server, 1), 16u);

    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, uint64_t> counters = StoppedCounters(result.out);
    EXPECT_EQ(counters["answered"], answers + 16);
    EXPECT_EQ(counters["dropped rate_limited"], 200 - answers);
    EXPECT_EQ(counters["detections"], 2u) << "one for each source address";
}

// The steering reads each datagram's source address: with a table of one
// source per worker, 64 sources leave one in each of the four tables, where
// a program that read anything the same for all would leave one in all.
TEST(ServerRateLimit, SpreadsSourceAddressesOverTheWorkers)
{
    ServerProcess server(kServer, Arguments({"--workers", "4", "--rate-table", "1"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    ASSERT_TRUE(server.WaitForErrors(" starting: ")) << server.Errors();
    if (!SteersEachSourceToOneWorker(server.Errors())) {
        GTEST_SKIP() << kNoSteering;
    }
    for (int i = 1; i <= 64; ++i) {
        UdpClient client("127.3.5." + std::to_string(i));
        client.Send(server.Endpoints()[0], Request(NAT_CMD_MAPPING_REQ, static_cast<uint32_t>(i)));
        Bytes answer;
        sockaddr_in source{};
        ASSERT_TRUE(client.Receive(&answer, &source, 5000)) << "source " << i;
    }
    std::map<std::string, std::string> counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(counters["sources"], "4");
    EXPECT_EQ(counters["evicted"], "60");
    EXPECT_EQ(counters["detections"], "64");
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

TEST(ServerRateLimit, AnswersEveryRequestWithoutALimit)
{
    ServerProcess server(kServer, Arguments({"--workers", "1", "--no-rate-limit"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client("127.3.1.1");
    std::size_t answers = 0;
    // Four times the default burst, in rounds small enough for the client's buffer.
    for (uint32_t round = 0; round < 8; ++round) {
        SendBurst(&client, server, round * 60, 60);
        answers += ReceiveUntilQuiet(&client, kQuietMs).size();
    }
    EXPECT_EQ(answers, 480u);
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(StoppedCounters(result.out)["dropped rate_limited"], 0u);
}

// More sources than the table holds, each sending one request: every one is
// answered, the table holds exactly its bound, the rest were evicted, and
// the server's memory stays where it was.
TEST(ServerRateLimit, KeepsItsTableBoundedAndAnswersEveryNewcomer)
{
    constexpr int kTable = 64;
    constexpr int kSources = 2000;
    ServerProcess server(kServer, Arguments({"--workers", "1", "--rate-table",
                                             std::to_string(kTable), "--rate-burst", "1"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    long residentBefore = 0;
    for (int i = 0; i < kSources; ++i) {
        if (i == 2 * kTable) {
            residentBefore = ResidentKib(server.Pid());
        }
        UdpClient client("127.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
        client.Send(server.Endpoints()[0], Request(NAT_CMD_MAPPING_REQ, static_cast<uint32_t>(i)));
        Bytes answer;
        sockaddr_in source{};
        ASSERT_TRUE(client.Receive(&answer, &source, 5000)) << "newcomer " << i << " refused";
        ASSERT_EQ(WordAt(answer, 8), uint32_t(i));
    }
    std::map<std::string, std::string> counters = CountersOnSignal(&server, 1);
    EXPECT_EQ(counters["sources"], std::to_string(kTable));
    EXPECT_EQ(counters["evicted"], std::to_string(kSources - kTable));
    EXPECT_EQ(counters["detections"], std::to_string(kSources));
    EXPECT_EQ(counters["rate_limited"], "0");
    // Nothing per source is allocated: what grows is at most a few pages of
    // stack and buffers touched for the first time.
    ASSERT_GT(residentBefore, 0);
    if (kMemoryIsMeasurable) {
        EXPECT_LE(ResidentKib(server.Pid()) - residentBefore, 256)
            << residentBefore << " KiB before";
    }
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

// Floods from other sources, some over their limit and some new all the
// time, while honest clients run: every honest request is answered (with
// retries, as the library's client sends them), the flooders are limited,
// and the newcomers churn the table.
TEST(ServerRateLimit, AnswersHonestClientsDuringAFloodFromOtherSources)
{
    ServerProcess server(kServer, Arguments({"--workers", "2", "--rate-limit", "100",
                                             "--rate-burst", "10", "--rate-table", "256"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flooded{0};
    std::vector<std::unique_ptr<UdpClient>> flooders;
    for (int f = 0; f < 4; ++f) {
        flooders.push_back(std::make_unique<UdpClient>("127.20.0." + std::to_string(f + 1)));
    }
    // The flood's time runs from before its first request.
    const auto floodStart = Clock::now();
    // About 8,000 requests a second from four sources, 20 times their limit.
    std::thread overLimit([&] {
        for (uint32_t sequence = 0; !stop; ++sequence) {
            flooders[sequence % 4]->Send(server.Endpoints()[0],
                                         Request(NAT_CMD_MAPPING_REQ, sequence));
            flooded.fetch_add(1);
            if (sequence % 8 == 7) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    // About 2,000 new sources a second, each sending one request.
    std::atomic<uint64_t> newcomers{0};
    std::thread churn([&] {
        for (uint32_t i = 0; !stop; ++i) {
            UdpClient once("127.21." + std::to_string(i / 250 % 250) + "." +
                           std::to_string(i % 250 + 1));
            once.Send(server.Endpoints()[i % 4], Request(NAT_CMD_CHANGE_PORT_REQ, i));
            newcomers.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    int honestAnswered = 0;
    int resends = 0;
    // The first honest request left unanswered ends the flood.
    for (int h = 0; h < 2 && honestAnswered == 60 * h; ++h) {
        UdpClient honest("127.30.0." + std::to_string(h + 1));
        // One detection's worth of requests, 25 + 25 + 5 + 5, a test at a time.
        for (uint32_t i = 0; i < 60 && honestAnswered == int(60 * h + i); ++i) {
            const uint32_t command = i < 25   ? NAT_CMD_MAPPING_REQ
                                     : i < 50 ? NAT_CMD_CHANGE_IP_PORT_REQ
                                              : NAT_CMD_CHANGE_PORT_REQ;
            const std::size_t destination = i < 50 ? 0 : 2;
            bool answered = false;
            for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
                resends += attempt > 0 ? 1 : 0;
                honest.Send(server.Endpoints()[destination], Request(command, i));
                Bytes answer;
                sockaddr_in source{};
                answered = honest.Receive(&answer, &source, 500) && WordAt(answer, 8) == i;
            }
            honestAnswered += answered ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The churn outgrows both workers' tables (256 each) before the counters
    // are read, however slowly a loaded machine lets it send.
    const auto churnDeadline = Clock::now() + std::chrono::seconds(20);
    while (newcomers.load() < 4 * 256 && Clock::now() < churnDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::map<std::string, std::string> counters = CountersOnSignal(&server, 1);
    stop = true;
    overLimit.join();
    churn.join();
    const double floodSeconds = SecondsSince(floodStart);

    EXPECT_EQ(honestAnswered, 120) << resends << " resends";
    uint64_t floodAnswers = 0;
    for (auto& flooder : flooders) {
        floodAnswers += ReceiveUntilQuiet(flooder.get(), 50).size();
    }
    // Each flooder gets its burst and its rate once, or, where the kernel
    // spreads a source over the workers, once from each worker; no more.
    const int perSource = SteersEachSourceToOneWorker(server.Errors()) ? 1 : 2;
    EXPECT_LE(floodAnswers, 4 * perSource * (10 + 100 * floodSeconds + 1)) << floodSeconds << " s";
    EXPECT_GT(std::stoull(counters["rate_limited"]), flooded.load() / 2);
    EXPECT_GT(std::stoull(counters["evicted"]), 0u) << newcomers.load() << " newcomers";
    EXPECT_LE(std::stoull(counters["sources"]), 2u * 256);
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

}  // namespace
