// natwick-bench: natwick-server and the library measured side by side with
// their yardsticks and peers on loopback, in one run, and printed as one
// table. Every figure that a goal compares is a ratio of two contenders
// measured in interleaved rounds (A, B, A, B ...), the median of the
// per-round ratios, so that the drift of a shared machine weighs on both.
//
// - Answers per second at 1, 2, 4 ... cores for natwick-server, a plain UDP
//   echo (recvfrom/sendto), a batched echo (recvmmsg/sendmmsg, 64 a call),
//   Debian's stund (1 core: it is single-threaded) and coturn's turnserver
//   --stun-only with a relay thread per core; each server pinned to the
//   point's cores, the closed-loop load generator on the others.
// - The responder's time per request beside one MD5 over its answer body.
// - The detection on the open path beside its wire baseline, with its heap
//   allocations; Debian's stun client against stund; the worst case.
// The figures also go to data files, and gnuplot draws the two pictures.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "detection_bench.h"
#include "echo_server.h"
#include "load_generator.h"
#include "natwick.h"
#include "natwick_debug.h"
#include "net.h"
#include "peers.h"
#include "protocol/framing.h"
#include "protocol/md5.h"
#include "responder.h"
#include "server_process.h"

namespace {

constexpr unsigned kEchoBatch = 64;

const char* const kNatwick = "natwick-server";
const char* const kNatwickDefault = "natwick-server, default limit";
const char* const kPlainEcho = "plain echo";
const char* const kBatchedEcho = "batched echo";
const char* const kStund = "stund";
const char* const kCoturn = "coturn --stun-only";

struct BenchOptions {
    std::string server = NATWICK_SERVER_PATH;
    std::string dataDir = NATWICK_BENCH_DATA_DIR;
    std::string docsDir = NATWICK_BENCH_DOCS_DIR;
    std::string plotsDir = NATWICK_BENCH_PLOTS_DIR;
    int rounds = 5;
    double seconds = 0.4;
    std::vector<unsigned> cores;
    unsigned senders = 0;  // 0: one per core of the load, 2 to 16
    unsigned sources = kDefaultSources;
    bool plots = true;
    bool worstCase = true;
};

void PrintHelp()
{
    std::printf(
        "Usage: natwick-bench [OPTION]...\n"
        "Measures natwick-server, its yardsticks and peers, the responder and the detection\n"
        "on loopback, prints one table with the goals, and redraws the two pictures.\n"
        "\n"
        "  --server PATH   the natwick-server binary (default %s)\n"
        "  --rounds N      interleaved rounds per point, 1 to 50 (default 5)\n"
        "  --seconds S     measured time of one run, 0.1 to 5 (default 0.4)\n"
        "  --cores LIST    core counts, comma-separated (default 1,2,4 ... and all cores)\n"
        "  --senders N     load generator threads, 1 to 64 (default: one per core that the\n"
        "                  server leaves, or per core when it leaves none; 2 to 16)\n"
        "  --sources N     source addresses of the load, 1 (127.0.0.1) to %u (from\n"
        "                  127.90.1.1 on; default %u): the server steers each address\n"
        "                  to one worker, so one address would meet one worker alone\n"
        "  --data DIR      where the data files go (default %s)\n"
        "  --docs DIR      where the pictures go (default %s)\n"
        "  --no-plots      no pictures\n"
        "  --no-worst-case skip the worst case (it takes ten seconds)\n"
        "  --help          print this help and exit\n",
        NATWICK_SERVER_PATH, kMaxSources, kDefaultSources, NATWICK_BENCH_DATA_DIR,
        NATWICK_BENCH_DOCS_DIR);
}

unsigned MachineCores()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

bool ParseCores(const std::string& text, std::vector<unsigned>* cores)
{
    cores->clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const int count = std::atoi(text.substr(start, end - start).c_str());
        if (count < 1 || unsigned(count) > MachineCores()) {
            return false;
        }
        cores->push_back(unsigned(count));
        start = end + 1;
    }
    return true;
}

// Gives 0 to run, 1 after --help, 2 on a bad option.
int ParseOptions(int argc, char** argv, BenchOptions* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        if (name == "--help") {
            PrintHelp();
            return 1;
        }
        if (name == "--no-plots" || name == "--no-worst-case") {
            (name == "--no-plots" ? options->plots : options->worstCase) = false;
            continue;
        }
        bool valid = hasValue;
        if (name == "--server" || name == "--data" || name == "--docs") {
            (name == "--server" ? options->server
             : name == "--data" ? options->dataDir
                                : options->docsDir) = value;
        } else if (name == "--rounds") {
            options->rounds = std::atoi(value.c_str());
            valid = valid && options->rounds >= 1 && options->rounds <= 50;
        } else if (name == "--seconds") {
            options->seconds = std::atof(value.c_str());
            valid = valid && options->seconds >= 0.1 && options->seconds <= 5;
        } else if (name == "--senders") {
            options->senders = unsigned(std::atoi(value.c_str()));
            valid = valid && options->senders >= 1 && options->senders <= 64;
        } else if (name == "--sources") {
            options->sources = unsigned(std::atoi(value.c_str()));
            valid = valid && options->sources >= 1 && options->sources <= kMaxSources;
        } else if (name == "--cores") {
            valid = valid && ParseCores(value, &options->cores);
        } else {
            valid = false;
        }
        if (!valid) {
            std::fprintf(stderr, "natwick-bench: bad option '%s'; see --help\n", name.c_str());
            return 2;
        }
        ++i;
    }
    if (options->cores.empty()) {
        for (unsigned count = 1; count < MachineCores(); count *= 2) {
            options->cores.push_back(count);
        }
        options->cores.push_back(MachineCores());
    }
    return 0;
}

std::vector<int> FirstCores(unsigned count)
{
    std::vector<int> cores;
    for (unsigned core = 0; core < count; ++core) {
        cores.push_back(int(core));
    }
    return cores;
}

// The cores left to the load generator; all of them when none are left.
std::vector<int> OtherCores(unsigned serverCores)
{
    std::vector<int> cores;
    for (unsigned core = serverCores; core < MachineCores(); ++core) {
        cores.push_back(int(core));
    }
    return cores;
}

std::vector<Datagram> NatwickRequests()
{
    std::vector<Datagram> requests;
    std::atomic<uint16_t> counter{1};
    for (int i = 0; i < 64; ++i) {
        uint8_t buffer[NAT_MSG_BUFFER_SIZE] = {};
        int32_t length = 0;
        PackRequest(NAT_CMD_MAPPING_REQ, "", &counter, buffer, &length);
        requests.emplace_back(buffer, buffer + length);
    }
    return requests;
}

std::vector<Datagram> BindingRequests(Datagram (*make)(unsigned))
{
    std::vector<Datagram> requests;
    for (unsigned i = 0; i < 64; ++i) {
        requests.push_back(make(i + 1));
    }
    return requests;
}

// natwick-server's help names --no-rate-limit once it has a rate limiter.
bool ServerHasRateLimitSwitch(const std::string& server)
{
    const test_support::ProcessResult help = test_support::RunServerToExit(server, {"--help"});
    return help.out.find("--no-rate-limit") != std::string::npos;
}

// One contender of a point: a name, where it listens, what it is sent, and
// the processes or threads that keep it running.
struct Contender {
    std::string name;
    OSAL_Inet_Addr address;
    std::vector<Datagram> requests;
    std::unique_ptr<test_support::ServerProcess> natwick;
    std::unique_ptr<EchoServer> echo;
    std::unique_ptr<PeerProcess> peer;
};

std::unique_ptr<Contender> NatwickContender(const std::string& name, const std::string& server,
                                            unsigned cores, bool unlimited)
{
    auto contender = std::make_unique<Contender>();
    contender->name = name;
    std::vector<std::string> arguments = {
        "-c",        CoreList(FirstCores(cores)), server, "--port", "0", "--alt-port", "0",
        "--workers", std::to_string(cores)};
    if (unlimited) {
        arguments.push_back("--no-rate-limit");
    }
    contender->natwick =
        std::make_unique<test_support::ServerProcess>("/usr/bin/taskset", arguments);
    if (!contender->natwick->WaitUntilListening()) {
        throw std::runtime_error("natwick-server did not start: " + contender->natwick->Errors());
    }
    const auto& endpoint = contender->natwick->Endpoints().at(0);
    MakeAddress(endpoint.host, endpoint.port, &contender->address);
    contender->requests = NatwickRequests();
    return contender;
}

std::unique_ptr<Contender> EchoContender(const std::string& name, unsigned cores, unsigned batch)
{
    auto contender = std::make_unique<Contender>();
    contender->name = name;
    contender->echo = std::make_unique<EchoServer>(cores, batch, FirstCores(cores));
    contender->address = contender->echo->Address();
    contender->requests = NatwickRequests();
    return contender;
}

std::unique_ptr<Contender> PeerContender(const std::string& name,
                                         const std::vector<std::string>& argv, uint16_t port,
                                         unsigned cores, Datagram (*request)(unsigned))
{
    auto contender = std::make_unique<Contender>();
    contender->name = name;
    contender->peer = std::make_unique<PeerProcess>(argv, FirstCores(cores));
    MakeAddress("127.0.0.1", port, &contender->address);
    contender->requests = BindingRequests(request);
    if (!AnswersWithin(contender->address, contender->requests.front(), 10)) {
        throw std::runtime_error(name + " did not answer on 127.0.0.1:" + std::to_string(port));
    }
    return contender;
}

std::unique_ptr<Contender> StundContender(const std::string& stund)
{
    const uint16_t port = FreeUdpPort("127.0.0.1", "127.0.0.2");
    const uint16_t otherPort = FreeUdpPort("127.0.0.1", "127.0.0.2");
    return PeerContender(kStund,
                         {stund, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(port),
                          "-o", std::to_string(otherPort)},
                         port, 1, Rfc3489BindingRequest);
}

std::unique_ptr<Contender> CoturnContender(const std::string& turnserver, unsigned cores)
{
    const uint16_t port = FreeUdpPort("127.0.0.1", "127.0.0.2");
    const uint16_t cliPort = FreeUdpPort("127.0.0.1", "127.0.0.2");
    return PeerContender(kCoturn,
                         {turnserver,
                          "-c",
                          "/dev/null",
                          "--stun-only",
                          "-n",
                          "-L",
                          "127.0.0.1",
                          "-p",
                          std::to_string(port),
                          "--relay-threads",
                          std::to_string(cores),
                          "--no-cli",
                          "--cli-port",
                          std::to_string(cliPort),
                          "--no-tls",
                          "--no-dtls",
                          "--log-file",
                          "/dev/null",
                          "--no-stdout-log",
                          "--simple-log",
                          "--pidfile",
                          "/dev/null"},
                         port, cores, Rfc5389BindingRequest);
}

struct Measured {
    std::vector<double> rates;   // one per round
    std::vector<double> losses;  // one per round
};

// Everything measured at one core count, by contender name.
struct Point {
    unsigned cores = 0;
    std::map<std::string, Measured> results;

    double Rate(const std::string& name) const
    {
        auto found = results.find(name);
        return found == results.end() ? 0 : Median(found->second.rates);
    }
    double WorstLoss(const std::string& name) const
    {
        auto found = results.find(name);
        return found == results.end()
                   ? 0
                   : *std::max_element(found->second.losses.begin(), found->second.losses.end());
    }
    // The median over the rounds of the ratio a/b within each round.
    double Ratio(const std::string& a, const std::string& b) const
    {
        auto first = results.find(a);
        auto second = results.find(b);
        if (first == results.end() || second == results.end()) {
            return 0;
        }
        std::vector<double> ratios;
        for (std::size_t round = 0; round < first->second.rates.size(); ++round) {
            const double other = second->second.rates.at(round);
            ratios.push_back(other > 0 ? first->second.rates[round] / other : 0);
        }
        return Median(ratios);
    }
};

struct Environment {
    std::string stund;
    std::string turnserver;
    bool rateLimitSwitch = false;
};

Point MeasurePoint(const BenchOptions& options, const Environment& environment, unsigned cores)
{
    std::vector<std::unique_ptr<Contender>> contenders;
    contenders.push_back(
        NatwickContender(kNatwick, options.server, cores, environment.rateLimitSwitch));
    contenders.push_back(EchoContender(kBatchedEcho, cores, kEchoBatch));
    contenders.push_back(EchoContender(kPlainEcho, cores, 0));
    if (!environment.turnserver.empty()) {
        contenders.push_back(CoturnContender(environment.turnserver, cores));
    }
    if (cores == 1 && !environment.stund.empty()) {
        contenders.push_back(StundContender(environment.stund));
    }
    const bool firstOrLast = cores == options.cores.front() || cores == options.cores.back();
    if (environment.rateLimitSwitch && firstOrLast) {
        contenders.push_back(NatwickContender(kNatwickDefault, options.server, cores, false));
    }
    LoadPlan plan;
    plan.cores = OtherCores(cores);
    // One sender thread per core that it may use: fewer leave a server that
    // shares all cores waiting on the load rather than on the kernel.
    const std::size_t loadCores = plan.cores.empty() ? MachineCores() : plan.cores.size();
    plan.threads = options.senders != 0 ? options.senders
                                        : unsigned(std::clamp<std::size_t>(loadCores, 2, 16));
    plan.seconds = options.seconds;
    plan.sources = options.sources;
    Point point;
    point.cores = cores;
    for (int round = 0; round < options.rounds; ++round) {
        for (const auto& contender : contenders) {
            plan.requests = contender->requests;
            const LoadResult result = RunClosedLoop(contender->address, plan);
            Measured& measured = point.results[contender->name];
            measured.rates.push_back(result.AnswersPerSecond());
            measured.losses.push_back(result.LossRate());
        }
    }
    return point;
}

// --- The responder alone -----------------------------------------------------

struct ResponderFigures {
    double responderNs = 0;
    double md5Ns = 0;
    double ratio = 0;  // median of per-round ratios
    std::size_t answerBodyBytes = 0;
    uint64_t allocationsPerRequest = 0;
};

template <typename Call>
double NanosPerCall(int calls, Call call)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        call();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           calls;
}

ResponderFigures MeasureResponder(int rounds)
{
    constexpr int kCalls = 20000;
    const Datagram request = NatwickRequests().front();
    uint8_t answer[kAnswerBufferSize];
    const Response response = RespondToDatagram(request.data(), request.size(), "127.0.0.1", 40000,
                                                answer, sizeof answer);
    if (response.verdict != Verdict::kAnswer) {
        throw std::runtime_error("the responder does not answer the bench's request");
    }
    ResponderFigures figures;
    figures.answerBodyBytes = response.length - NAT_MSG_HEADER_SIZE - NAT_MSG_DIGEST_SIZE;
    std::vector<double> responder;
    std::vector<double> md5;
    std::vector<double> ratios;
    volatile std::size_t sink = 0;
    for (int round = 0; round < 3 * rounds; ++round) {
        responder.push_back(NanosPerCall(kCalls, [&] {
            sink = sink + RespondToDatagram(request.data(), request.size(), "127.0.0.1", 40000,
                                            answer, sizeof answer)
                              .length;
        }));
        md5.push_back(NanosPerCall(kCalls, [&] {
            uint8_t digest[Md5::kDigestSize];
            Md5::Digest(answer + NAT_MSG_HEADER_SIZE, figures.answerBodyBytes, digest);
            sink = sink + digest[0];
        }));
        ratios.push_back(responder.back() / md5.back());
    }
    StartCountingAllocations();
    for (int i = 0; i < kCalls; ++i) {
        RespondToDatagram(request.data(), request.size(), "127.0.0.1", 40000, answer,
                          sizeof answer);
    }
    figures.allocationsPerRequest = StopCountingAllocations() / kCalls;
    figures.responderNs = Median(responder);
    figures.md5Ns = Median(md5);
    figures.ratio = Median(ratios);
    return figures;
}

// --- Printing ------------------------------------------------------------------

std::string Now()
{
    char text[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return text;
}

std::string Thousands(double value)
{
    return value <= 0 ? "-"
                      : std::to_string(static_cast<long long>(std::llround(value / 1000))) + "k";
}

void PrintThroughput(const std::vector<Point>& points)
{
    std::printf("%-32s", "answers/s at cores");
    for (const Point& point : points) {
        std::printf(" %9u", point.cores);
    }
    std::printf("\n");
    for (const char* name :
         {kNatwick, kNatwickDefault, kPlainEcho, kBatchedEcho, kStund, kCoturn}) {
        bool any = false;
        for (const Point& point : points) {
            any = any || point.results.count(name) != 0;
        }
        if (!any) {
            continue;
        }
        std::printf("  %-30s", name);
        for (const Point& point : points) {
            std::printf(" %9s", Thousands(point.Rate(name)).c_str());
        }
        std::printf("\n");
    }
    const struct {
        const char* label;
        const char* a;
        const char* b;
    } kRatios[] = {{"natwick / batched echo", kNatwick, kBatchedEcho},
                   {"natwick / plain echo", kNatwick, kPlainEcho},
                   {"natwick / coturn", kNatwick, kCoturn},
                   {"natwick / stund", kNatwick, kStund},
                   {"default limit / batched echo", kNatwickDefault, kBatchedEcho}};
    for (const auto& ratio : kRatios) {
        std::vector<double> values;
        for (const Point& point : points) {
            values.push_back(point.Ratio(ratio.a, ratio.b));
        }
        if (*std::max_element(values.begin(), values.end()) <= 0) {
            continue;
        }
        std::printf("  %-30s", ratio.label);
        for (double value : values) {
            if (value > 0) {
                std::printf(" %8.2fx", value);
            } else {
                std::printf(" %9s", "-");
            }
        }
        std::printf("\n");
    }
    std::printf("  %-30s", "natwick loss (worst round)");
    for (const Point& point : points) {
        std::printf(" %8.2f%%", 100 * point.WorstLoss(kNatwick));
    }
    std::printf("\n");
}

void WriteThroughputData(const std::string& path, const std::vector<Point>& points)
{
    std::ofstream out(path);
    out << "# cores natwick-server plain-echo batched-echo stund coturn (answers/s, medians)\n";
    for (const Point& point : points) {
        out << point.cores;
        for (const char* name : {kNatwick, kPlainEcho, kBatchedEcho, kStund, kCoturn}) {
            const double rate = point.Rate(name);
            out << ' ';
            if (rate > 0) {
                out << static_cast<long long>(rate);
            } else {
                out << "NaN";
            }
        }
        out << '\n';
    }
}

void WriteLatencyData(const std::string& path, const DetectionFigures& figures)
{
    std::vector<double> detection = figures.detectionMicros;
    std::vector<double> baseline = figures.baselineMicros;
    std::sort(detection.begin(), detection.end());
    std::sort(baseline.begin(), baseline.end());
    std::ofstream out(path);
    out << "# fraction detection-us wire-baseline-us (each column sorted)\n";
    for (std::size_t i = 0; i < detection.size() && i < baseline.size(); ++i) {
        out << double(i + 1) / double(detection.size()) << ' ' << detection[i] << ' ' << baseline[i]
            << '\n';
    }
}

void Draw(const BenchOptions& options, const std::string& script, const std::string& data,
          const std::string& picture, const std::string& title)
{
    const std::string command = "gnuplot -e \"datafile='" + data + "'; outfile='" + picture +
                                "'; subtitle='" + title + "'\" '" + options.plotsDir + "/" +
                                script + "'";
    if (std::system(command.c_str()) != 0) {
        std::printf("  gnuplot failed: %s\n", command.c_str());
        return;
    }
    std::printf("  drew %s\n", picture.c_str());
}

const char* GoalText(bool met)
{
    return met ? "met" : "NOT met";
}

void DropDebugLine(const char* /*text*/, void* /*context*/) {}

}  // namespace

int main(int argc, char** argv)
{
    BenchOptions options;
    if (int parsed = ParseOptions(argc, argv, &options); parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }
    Environment environment;
    environment.stund = FindProgram("stund");
    environment.turnserver = FindProgram("turnserver");
    // The detection's diagnostic lines go nowhere: the bench measures the
    // library, not a terminal.
    OSAL_SetDebugSink(DropDebugLine, nullptr);
    if (Stun_Init() != 1) {
        std::fprintf(stderr, "natwick-bench: Stun_Init failed\n");
        return 1;
    }
    const auto benchStart = std::chrono::steady_clock::now();
    try {
        environment.rateLimitSwitch = ServerHasRateLimitSwitch(options.server);
        const std::string date = Now();
        std::printf("natwick-bench %s, %s, %u cores, loopback\n", NATWICK_VERSION, date.c_str(),
                    MachineCores());
        const std::string from =
            options.sources == 1 ? "127.0.0.1" : std::to_string(options.sources) + " addresses";
        std::printf(
            "load: closed loop from %s, a sender thread per core of the load (2 to 16) x 32 "
            "sockets x 4\n      requests in flight, on the cores that the server does not use "
            "(all of them at all cores);\n      %d interleaved rounds of %.1f s per point, "
            "medians\n",
            from.c_str(), options.rounds, options.seconds);
        std::printf("natwick-server: %s\n\n",
                    environment.rateLimitSwitch
                        ? "run with --no-rate-limit, and once more with its default limit"
                        : "has no --no-rate-limit (no rate limiter): run as it is");
        std::fflush(stdout);

        std::vector<Point> points;
        for (unsigned cores : options.cores) {
            points.push_back(MeasurePoint(options, environment, cores));
        }
        PrintThroughput(points);

        const ResponderFigures responder = MeasureResponder(options.rounds);
        std::printf(
            "\n%-32s %.0f ns per mapping request; one MD5 of its %zu-byte answer body "
            "%.0f ns: %.2fx; heap allocations per request: %llu\n",
            "responder", responder.responderNs, responder.answerBodyBytes, responder.md5Ns,
            responder.ratio, static_cast<unsigned long long>(responder.allocationsPerRequest));

        // Every detection comes from 127.0.0.1, far above one source's limit.
        std::vector<std::string> detectionArguments = {"--port", "0",         "--alt-port",
                                                       "0",      "--workers", "1"};
        if (environment.rateLimitSwitch) {
            detectionArguments.push_back("--no-rate-limit");
        }
        test_support::ServerProcess detectionServer(options.server, detectionArguments);
        if (!detectionServer.WaitUntilListening()) {
            throw std::runtime_error("natwick-server did not start for the detections");
        }
        const auto& endpoints = detectionServer.Endpoints();
        const DetectionFigures detection =
            MeasureDetections(endpoints.at(0).host, endpoints.at(0).port, endpoints.at(2).host,
                              6 * options.rounds, 50);
        detectionServer.Finish(SIGTERM);
        const double detectionRatio = Median(detection.roundRatios);
        std::vector<double> allocations(detection.allocations.begin(), detection.allocations.end());
        std::printf(
            "%-32s median %.1f us, p99 %.1f us; wire baseline median %.1f us, p99 %.1f us: "
            "%.2fx\n",
            "detection, open path", Median(detection.detectionMicros),
            Percentile(detection.detectionMicros, 0.99), Median(detection.baselineMicros),
            Percentile(detection.baselineMicros, 0.99), detectionRatio);
        std::printf("%-32s %.0f per detection (least %.0f, most %.0f; %zu detections)\n",
                    "heap allocations", Median(allocations),
                    *std::min_element(allocations.begin(), allocations.end()),
                    *std::max_element(allocations.begin(), allocations.end()), allocations.size());
        const std::vector<double> stun = MeasureStunClient(3);
        if (stun.empty()) {
            std::printf("%-32s stun or stund missing\n", "stun client against stund");
        } else {
            std::printf(
                "%-32s median %.0f ms over %zu runs; natwick's detection %.1f us: %.0fx "
                "faster\n",
                "stun client against stund", Median(stun), stun.size(),
                Median(detection.detectionMicros),
                Median(stun) * 1000 / Median(detection.detectionMicros));
        }
        double worst = 0;
        if (options.worstCase) {
            worst = MeasureWorstCase();
            std::printf(
                "%-32s %.2f s; fixed schedule 10.00 s (2 unanswered tests x 5 waits of "
                "1 s), allowed 9.70 to 10.30 s\n",
                "worst case", worst);
        }

        const Point& one = points.front();
        const Point& all = points.back();
        const double oneRatio = one.Ratio(kNatwick, kBatchedEcho);
        const double allEcho = all.Ratio(kNatwick, kBatchedEcho);
        const double allCoturn = all.Ratio(kNatwick, kCoturn);
        const double allLoss = all.WorstLoss(kNatwick);
        std::printf("\ngoals\n");
        std::printf("  server, %u core: >= 0.90x batched echo: %.2fx, %s\n", one.cores, oneRatio,
                    GoalText(oneRatio >= 0.9));
        std::printf(
            "  server, %u cores: >= 2x coturn: %.2fx, %s; >= 0.90x batched echo: %.2fx, "
            "%s; loss < 1%%: %.2f%%, %s\n",
            all.cores, allCoturn, GoalText(allCoturn >= 2), allEcho, GoalText(allEcho >= 0.9),
            100 * allLoss, GoalText(allLoss < 0.01));
        if (environment.rateLimitSwitch) {
            const double oneDefault = one.Ratio(kNatwickDefault, kBatchedEcho);
            const double allDefault = all.Ratio(kNatwickDefault, kBatchedEcho);
            const double allDefaultCoturn = all.Ratio(kNatwickDefault, kCoturn);
            std::printf(
                "  with the default rate limit: %.2fx batched echo at %u core, %.2fx at %u "
                "cores, %.2fx coturn: the goals %s with the default limit\n",
                oneDefault, one.cores, allDefault, all.cores, allDefaultCoturn,
                oneDefault >= 0.9 && allDefault >= 0.9 && allDefaultCoturn >= 2 ? "also hold"
                                                                                : "do not hold");
        } else {
            std::printf(
                "  with the default rate limit: the server has none, so the figures "
                "above are the default's\n");
        }
        std::printf(
            "  responder: <= 1.50x one MD5 of its answer body: %.2fx, %s; no heap "
            "allocation per request: %s\n",
            responder.ratio, GoalText(responder.ratio <= 1.5),
            GoalText(responder.allocationsPerRequest == 0));
        std::printf("  detection: <= 1.10x its wire baseline: %.2fx, %s\n", detectionRatio,
                    GoalText(detectionRatio <= 1.1));
        if (options.worstCase) {
            std::printf("  worst case: 10.0 s +- 0.3 s: %.2f s, %s\n", worst,
                        GoalText(std::fabs(worst - 10) <= 0.3));
        }

        const std::string throughputData = options.dataDir + "/throughput.dat";
        const std::string latencyData = options.dataDir + "/detection_latency.dat";
        std::system(("mkdir -p '" + options.dataDir + "'").c_str());
        WriteThroughputData(throughputData, points);
        WriteLatencyData(latencyData, detection);
        std::printf("\ndata: %s, %s\n", throughputData.c_str(), latencyData.c_str());
        if (options.plots) {
            const std::string title = date + ", " + std::to_string(MachineCores()) + " cores";
            Draw(options, "answers_vs_cores.gp", throughputData,
                 options.docsDir + "/answers_vs_cores.png", title);
            Draw(options, "detection_latency.gp", latencyData,
                 options.docsDir + "/detection_latency.png", title);
        }
        std::printf(
            "bench time: %.0f s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - benchStart).count());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "natwick-bench: %s\n", failure.what());
        Stun_Finit();
        return 1;
    }
    Stun_Finit();
    return 0;
}
