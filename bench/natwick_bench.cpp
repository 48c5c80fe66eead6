// natwick-bench: the load that natwick-server carries on loopback, next to a
// raw UDP echo of the same shape driven by the same generator. For each worker
// count and each offered load it starts the server (and then the echo), offers
// mapping requests framed by the library for a few seconds, and prints the
// answer rate, the loss and the ratio server/echo.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "echo_server.h"
#include "load_generator.h"
#include "net.h"
#include "protocol/framing.h"
#include "responder.h"
#include "server_process.h"
#include "source_table.h"
#include "token_bucket.h"

namespace {

// The whole run stays below a minute; points that would pass this are skipped.
constexpr double kBudgetSeconds = 55;
constexpr std::size_t kRequestPool = 64;
// Runs per point and target, alternating between the server and the echo.
constexpr int kRounds = 3;

struct BenchOptions {
    std::string server = NATWICK_SERVER_PATH;
    double seconds = 1.5;  // per target and point, split into kRounds runs
    std::vector<double> rates = {100000, 400000, 0};
    std::vector<unsigned> workers;
    unsigned senderThreads = 4;
    unsigned socketsPerThread = 16;
    unsigned batch = kDefaultBatch;
    unsigned sources = 1;
    // The server's per-source rate limit in requests a second; 0: off.
    unsigned rateLimit = 0;
};

void PrintHelp()
{
    std::printf(
        "Usage: natwick-bench [OPTION]...\n"
        "Offers mapping requests to natwick-server on 127.0.0.1 and to a raw UDP echo of the\n"
        "same shape, and prints answers per second, loss and the ratio server/echo.\n"
        "\n"
        "  --server PATH     the natwick-server binary (default %s)\n"
        "  --seconds S       load time per point and target, 0.3 to 5 (default 1.5)\n"
        "  --rates LIST      offered requests per second, comma-separated; 0 or max: as fast\n"
        "                    as the senders can (default 100000,400000,max)\n"
        "  --workers LIST    worker counts, comma-separated (default 1,2,<cores>)\n"
        "  --senders N       sender threads, 1 to 64 (default 4)\n"
        "  --sockets N       sockets per sender thread, 1 to 256 (default 16)\n"
        "  --batch N         datagrams per system call for server and echo (default %u)\n"
        "  --sources N       source addresses the sockets take in turn, 1 to 16384: 1 is\n"
        "                    127.0.0.1, more are 127.1.0.1 on (default 1)\n"
        "  --rate-limit N|off  the server's per-source rate limit, 1 to 100000000 requests a\n"
        "                    second (default off: one source address would be limited at once)\n"
        "  --help            print this help and exit\n",
        NATWICK_SERVER_PATH, kDefaultBatch);
}

bool ParseList(const std::string& text, std::vector<double>* values)
{
    values->clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = std::min(text.find(',', start), text.size());
        std::string item = text.substr(start, end - start);
        char* rest = nullptr;
        double value = item == "max" ? 0 : std::strtod(item.c_str(), &rest);
        if (item.empty() || (item != "max" && *rest != '\0') || value < 0 || value > 1e8) {
            return false;
        }
        values->push_back(value);
        start = end + 1;
    }
    return !values->empty();
}

bool ParseCount(const std::string& text, unsigned high, unsigned* value)
{
    std::vector<double> parsed;
    if (!ParseList(text, &parsed) || parsed.size() != 1 || parsed[0] < 1 || parsed[0] > high ||
        parsed[0] != unsigned(parsed[0])) {
        return false;
    }
    *value = unsigned(parsed[0]);
    return true;
}

bool ApplyOption(const std::string& name, const std::string& value, BenchOptions* options)
{
    std::vector<double> list;
    if (name == "--server") {
        options->server = value;
        return true;
    }
    if (name == "--seconds") {
        return ParseList(value, &list) && list.size() == 1 && list[0] >= 0.3 && list[0] <= 5 &&
               (options->seconds = list[0], true);
    }
    if (name == "--rates") {
        return ParseList(value, &options->rates);
    }
    if (name == "--workers") {
        options->workers.clear();
        bool valid = ParseList(value, &list);
        for (double count : list) {
            valid = valid && count >= 1 && count <= kMaxWorkers && count == unsigned(count);
            options->workers.push_back(unsigned(count));
        }
        return valid;
    }
    if (name == "--senders") {
        return ParseCount(value, 64, &options->senderThreads);
    }
    if (name == "--sockets") {
        return ParseCount(value, 256, &options->socketsPerThread);
    }
    if (name == "--sources") {
        return ParseCount(value, 16384, &options->sources);
    }
    if (name == "--rate-limit") {
        options->rateLimit = 0;
        return value == "off" || ParseCount(value, 100000000, &options->rateLimit);
    }
    return name == "--batch" && ParseCount(value, kMaxBatch, &options->batch);
}

// Gives 0 to run, 1 after --help, 2 on a bad option.
int ParseOptions(int argc, char** argv, BenchOptions* options)
{
    // Every option but --help takes a value: the arguments go in pairs.
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--help") {
            PrintHelp();
            return 1;
        }
        if (i + 1 >= argc || !ApplyOption(name, argv[i + 1], options)) {
            std::fprintf(stderr, "natwick-bench: bad option '%s'; see --help\n", name.c_str());
            return 2;
        }
    }
    if (options->workers.empty()) {
        unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), kMaxWorkers));
        options->workers = {1, 2, cores};
        options->workers.erase(std::unique(options->workers.begin(), options->workers.end()),
                               options->workers.end());
    }
    return 0;
}

std::vector<Datagram> MappingRequests()
{
    std::vector<Datagram> requests;
    for (std::size_t i = 0; i < kRequestPool; ++i) {
        uint8_t buffer[NAT_MSG_BUFFER_SIZE] = {};
        int32_t length = 0;
        PackMappingReq("", buffer, &length);
        requests.emplace_back(buffer, buffer + length);
    }
    return requests;
}

LoadPlan PlanFor(const BenchOptions& options, double rate, std::vector<Datagram> requests)
{
    LoadPlan plan;
    plan.senderThreads = options.senderThreads;
    plan.socketsPerThread = options.socketsPerThread;
    plan.sources = options.sources;
    plan.rate = rate;
    plan.seconds = options.seconds;
    plan.requests = std::move(requests);
    return plan;
}

// The endpoint (A,P) of a server that listens, where mapping requests are
// answered.
OSAL_Inet_Addr PrimaryOf(test_support::ServerProcess* server)
{
    OSAL_Inet_Addr primary;
    if (!server->WaitUntilListening() ||
        !MakeAddress(server->Endpoints()[0].host, server->Endpoints()[0].port, &primary)) {
        throw std::runtime_error("natwick-server did not start:\n" + server->Output() +
                                 server->Errors());
    }
    return primary;
}

struct PointResult {
    LoadResult server;
    LoadResult echo;
};

// Alternates short runs against the server and the echo, so that whatever
// else the machine does at the time weighs on both alike.
PointResult RunPoint(const BenchOptions& options, unsigned workers, double rate,
                     const std::vector<Datagram>& requests)
{
    LoadPlan plan = PlanFor(options, rate, requests);
    plan.seconds = options.seconds / kRounds;
    std::vector<std::string> arguments = {"--port",     "0",
                                          "--alt-port", "0",
                                          "--workers",  std::to_string(workers),
                                          "--batch",    std::to_string(options.batch)};
    if (options.rateLimit == 0) {
        arguments.push_back("--no-rate-limit");
    } else {
        arguments.insert(arguments.end(), {"--rate-limit", std::to_string(options.rateLimit)});
    }
    test_support::ServerProcess server(options.server, arguments);
    const OSAL_Inet_Addr primary = PrimaryOf(&server);
    EchoServer echo(workers, options.batch);
    PointResult result;
    for (int round = 0; round < kRounds; ++round) {
        result.server.Add(OfferLoad(primary, plan));
        result.echo.Add(OfferLoad(echo.Address(), plan));
    }
    server.Finish(SIGTERM);
    return result;
}

// What the server's protocol work costs alone: the median time of one
// RespondToDatagram on a mapping request, no sockets involved.
double ResponderNanoseconds(const Datagram& request)
{
    constexpr int kRuns = 7;
    constexpr int kCallsPerRun = 20000;
    std::vector<double> runs;
    uint8_t answer[kAnswerBufferSize];
    std::size_t answered = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto start = std::chrono::steady_clock::now();
        for (int call = 0; call < kCallsPerRun; ++call) {
            answered += RespondToDatagram(request.data(), request.size(), "127.0.0.1", 40000,
                                          answer, sizeof answer)
                            .length != 0;
        }
        std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        runs.push_back(spent.count() / kCallsPerRun);
    }
    std::sort(runs.begin(), runs.end());
    return answered == std::size_t(kRuns) * kCallsPerRun ? runs[runs.size() / 2] : 0;
}

// What the rate limit costs alone: the median time of one lookup in a full
// default-sized source table and one token taken, over sources distinct
// addresses visited in a random order (few: in cache; many: a miss each).
double RateLimitNanoseconds(uint32_t sources)
{
    constexpr int kRuns = 7;
    constexpr uint32_t kCallsPerRun = 200000;
    SourceTable table(kDefaultSourceTableSize, 20240611);
    const TokenBucket bucket = MakeTokenBucket(kDefaultRatePerSecond, kDefaultRateBurst);
    std::vector<SourceKey> keys;
    std::mt19937 random(7);
    for (uint32_t i = 0; i < kCallsPerRun; ++i) {
        const uint32_t source = static_cast<uint32_t>(random() % sources);
        const uint8_t address[4] = {10, uint8_t(source >> 16), uint8_t(source >> 8),
                                    uint8_t(source)};
        keys.push_back(Ipv4SourceKey(address));
    }
    for (const SourceKey& key : keys) {
        table.Find(key);
    }
    std::vector<double> runs;
    uint64_t passed = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t now = static_cast<uint64_t>(start.time_since_epoch().count());
        for (const SourceKey& key : keys) {
            passed += TakeToken(bucket, now, &table.Find(key).record->bucket) ? 1 : 0;
        }
        std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        runs.push_back(spent.count() / kCallsPerRun);
    }
    std::sort(runs.begin(), runs.end());
    return passed > 0 ? runs[runs.size() / 2] : 0;
}

std::string RateText(double rate)
{
    return rate <= 0 ? "max" : std::to_string(static_cast<long long>(rate));
}

void PrintRow(unsigned workers, double rate, const PointResult& point)
{
    const LoadResult& server = point.server;
    const LoadResult& echo = point.echo;
    double echoRate = echo.MedianAnswersPerSecond();
    double ratio = echoRate > 0 ? server.MedianAnswersPerSecond() / echoRate : 0;
    std::printf("%7u %9s | %10.0f %10.0f %6.2f%% | %10.0f %10.0f %6.2f%% | %11.2f\n", workers,
                RateText(rate).c_str(), server.SentPerSecond(), server.MedianAnswersPerSecond(),
                100 * server.LossRate(), echo.SentPerSecond(), echoRate, 100 * echo.LossRate(),
                ratio);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    BenchOptions options;
    if (int parsed = ParseOptions(argc, argv, &options); parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }
    const std::vector<Datagram> requests = MappingRequests();
    std::printf(
        "natwick-bench: natwick-server against a raw UDP echo, both on 127.0.0.1\n"
        "load: %u sender threads x %u sockets from %u source address%s, %zu-byte mapping "
        "requests, %.1f s per point, batch %u\n"
        "server rate limit: %s\n"
        "ans/s: median over 100 ms windows of %d alternating runs; loss: requests never "
        "answered\n\n",
        options.senderThreads, options.socketsPerThread, options.sources,
        options.sources == 1 ? "" : "es", requests.front().size(), options.seconds, options.batch,
        options.rateLimit == 0
            ? "off"
            : (std::to_string(options.rateLimit) + " requests/s per source").c_str(),
        kRounds);
    std::printf("responder alone: %.0f ns per mapping request (median of 7 runs)\n",
                ResponderNanoseconds(requests.front()));
    std::printf(
        "rate limit alone: %.1f ns per request from 64 sources, %.1f ns from 65,536 "
        "(median of 7 runs)\n\n",
        RateLimitNanoseconds(64), RateLimitNanoseconds(65536));
    std::printf("%7s %9s | %-29s | %-29s |\n", "", "", "natwick-server", "UDP echo");
    std::printf("%7s %9s | %10s %10s %7s | %10s %10s %7s | %11s\n", "workers", "offered/s",
                "sent/s", "ans/s", "loss", "sent/s", "ans/s", "loss", "server/echo");
    const auto start = std::chrono::steady_clock::now();
    // Each point loads the server and the echo, plus start-up and the drains.
    const double pointSeconds = 2 * (options.seconds + kRounds * 0.25) + 0.2;
    for (unsigned workers : options.workers) {
        for (double rate : options.rates) {
            double spent =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (spent + pointSeconds > kBudgetSeconds) {
                std::printf("%7u %9s | skipped: the run would pass %.0f s\n", workers,
                            RateText(rate).c_str(), kBudgetSeconds);
                continue;
            }
            PrintRow(workers, rate, RunPoint(options, workers, rate, requests));
        }
    }
    return 0;
}
