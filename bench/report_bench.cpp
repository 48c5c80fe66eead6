// natwick-report-bench: how long NatReport_Run takes beside Stun_GetNATType
// on loopback, on the answered path (natwick-server on an open host) and in
// the worst case (a server that answers the first mapping test with a
// translated mapping and nothing else, so every other test waits out its
// time).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "first_test_only.h"
#include "natwick.h"
#include "natwick_debug.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"
#include "quiet_stdout.h"
#include "server_process.h"

namespace {

// The defaults hold for whatever the command line leaves out; ParseOptions keeps both run counts
// at 1 or more, which Summarise relies on.
struct BenchOptions {
    std::string server = NATWICK_SERVER_PATH;
    int runs = 50;      // answered path, per call
    int worstRuns = 2;  // worst case of the report; the detection's runs once
};

// Uses the steady clock, so that a change of the system time cannot distort a run. An exception
// from call passes through and no time is returned.
double MillisOf(const std::function<void()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Figures {
    double median;
    double max;
};

// Takes its own copy to sort and needs at least one sample.
Figures Summarise(std::vector<double> millis)
{
    std::sort(millis.begin(), millis.end());
    // An even count gives the upper middle: 50 runs take index 25, and 2 runs take index 1, so
    // there the median equals the max.
    return {millis[millis.size() / 2], millis.back()};
}

// Filled from the server's first three endpoints, or from FirstTestOnly's two ports. Both calls
// pass p with a and again with b; q goes to the report alone.
struct Server {
    std::string a;
    int p;
    int q;
    std::string b;
};

// Checks the result as well as making the call, so that a run that ended early on an unexpected
// type is not counted as a time. The throw ends the whole bench.
void Detect(const Server& server, int32_t expected)
{
    int32_t natType = 0;
    // Must stand before the call. Its destructor restores standard output on return and on a
    // throw, so the table's rows still reach the terminal.
    QuietStdout quiet;
    if (Stun_GetNATType("127.0.0.1", server.a.c_str(), server.p, server.b.c_str(), server.p,
                        &natType) != NAT_OK ||
        natType != expected) {
        throw std::runtime_error("the detection gave type " + std::to_string(natType));
    }
}

// The report's counterpart of Detect, with the same check on the type.
void Report(const Server& server, int32_t expected)
{
    NatReport report{};
    // The size is filled in before the call. The rest starts at zero, so a failed call that leaves
    // natType alone is reported as type 0.
    report.size = sizeof report;
    if (NatReport_Run("127.0.0.1", server.a.c_str(), server.p, server.q, server.b.c_str(), server.p,
                      0, &report) != NAT_OK ||
        report.natType != expected) {
        throw std::runtime_error("the report gave type " + std::to_string(report.natType));
    }
}

// Times the runs one by one, in sequence, and keeps each sample, since the median and the max need
// them apart.
Figures Time(int runs, const std::function<void()>& call)
{
    std::vector<double> millis;
    for (int run = 0; run < runs; ++run) {
        millis.push_back(MillisOf(call));
    }
    return Summarise(millis);
}

// Reads name and value in pairs. Options already read stay changed when a later one is refused;
// main then exits without using them.
bool ParseOptions(int argc, char** argv, BenchOptions* options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        // Converted before the name is known. Text that is not a number gives 0, which the range
        // checks below refuse.
        const int value = std::atoi(argv[i + 1]);
        if (name == "--server") {
            options->server = argv[i + 1];
        } else if (name == "--runs" && value >= 1 && value <= 10000) {
            options->runs = value;
        } else if (name == "--worst-runs" && value >= 1 && value <= 20) {
            options->worstRuns = value;
        } else {
            return false;
        }
    }
    // The loop never looks at a last argument without a partner, but the count shows it: "--runs
    // 20" makes argc 3 and passes, "--runs" alone makes it 2 and fails.
    return argc % 2 == 1;
}

void DropDebugLine(const char* /*text*/, void* /*context*/) {}

void PrintRow(const char* call, const Figures& figures, int runs)
{
    std::printf("  %-18s %10.2f ms %10.2f ms   runs: %d\n", call, figures.median, figures.max,
                runs);
}

}  // namespace

// Exits with 2 for a bad command line, 1 when the setup or a run fails, and 0 when all four rows
// are printed. The answered path runs first, against a real server process, then the worst case
// against FirstTestOnly.
int main(int argc, char** argv)
{
    BenchOptions options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: natwick-report-bench [--server PATH] [--runs N] [--worst-runs N]\n");
        return 2;
    }
    // The detection's diagnostic lines would fill the terminal.
    OSAL_SetDebugSink(DropDebugLine, nullptr);
    if (Stun_Init() != 1) {
        std::fprintf(stderr, "natwick-report-bench: Stun_Init failed\n");
        return 1;
    }
    try {
        std::printf("natwick-report-bench: NatReport_Run beside Stun_GetNATType on loopback\n");
        std::printf("  %-18s %13s %13s\n", "", "median", "max");
        // Port 0 lets the system choose free ports, so the real ones are known only from the
        // endpoints that the child reports once it listens.
        test_support::ServerProcess child(
            options.server, {"--primary", "127.0.0.1", "--secondary", "127.0.0.2", "--port", "0",
                             "--alt-port", "0", "--workers", "1", "--no-rate-limit"});
        if (!child.WaitUntilListening()) {
            throw std::runtime_error("natwick-server did not start: " + child.Errors());
        }
        const std::vector<test_support::ListeningEndpoint>& endpoints = child.Endpoints();
        // Endpoints 0 and 1 supply the two ports and endpoint 2 the second address. at() throws
        // when the server lists fewer, and the handler below reports it.
        const Server server{endpoints.at(0).host, endpoints.at(0).port, endpoints.at(1).port,
                            endpoints.at(2).host};
        std::printf("answered path (natwick-server, open host: every test answered)\n");
        PrintRow("Stun_GetNATType", Time(options.runs, [&] { Detect(server, NAT_OPEN_INTERNET); }),
                 options.runs);
        PrintRow("NatReport_Run", Time(options.runs, [&] { Report(server, NAT_OPEN_INTERNET); }),
                 options.runs);
        // The real server is finished with here; the worst case talks to FirstTestOnly instead.
        child.Finish(SIGTERM);

        FirstTestOnly silent;
        const Server worst{"127.0.0.1", silent.Port(), silent.OtherPort(), "127.0.0.2"};
        std::printf("worst case (first test answered, translated; every other test silent)\n");
        // A single run, because the silent tests wait out their full time. Its median and max are
        // therefore the same number.
        PrintRow("Stun_GetNATType", Time(1, [&] { Detect(worst, NAT_SECOND_SERVER_FAILED); }), 1);
        PrintRow("NatReport_Run",
                 Time(options.worstRuns, [&] { Report(worst, NAT_SECOND_SERVER_FAILED); }),
                 options.worstRuns);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "natwick-report-bench: %s\n", failure.what());
        // Stun_Init has succeeded by now, so this path needs the matching Stun_Finit just as the
        // normal end does.
        Stun_Finit();
        return 1;
    }
    Stun_Finit();
    return 0;
}
