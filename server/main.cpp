// natwick-server: the detection server that natwick clients test their path
// against. Its flags and its help; serve.cpp runs it.
//
// The server is Linux only, on purpose: its throughput rests on recvmmsg,
// sendmmsg and SO_REUSEPORT (see worker.cpp). The library and the client are
// the portable parts; they reach the system through the runtime layer alone.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "log.h"
#include "natwick.h"
#include "serve.h"
#include "source_table.h"

namespace {

// The one place that names the version: the one natwick.h carries.
constexpr const char* kProgramVersion = NATWICK_VERSION;

void PrintHelp()
{
    std::printf(
        "Usage: natwick-server [OPTION]...\n"
        "Answers natwick NAT-type detection requests over UDP on two addresses, each on two\n"
        "ports: four sockets (A,P) (A,Q) (B,P) (B,Q). Mapping requests are answered from the\n"
        "socket they arrived on, change-IP-and-port requests from the other address and port,\n"
        "change-port requests from the same address and the other port. Anything that is not a\n"
        "well-formed request is dropped silently and counted by reason.\n"
        "\n"
        "Addresses and sockets:\n"
        "  --primary ADDR    address A, numeric IPv4 or IPv6, not a wildcard such as 0.0.0.0\n"
        "                    (default 127.0.0.1)\n"
        "  --secondary ADDR  address B, of the same family as A (default 127.0.0.2)\n"
        "  --port N          port P on both addresses (default 3478; 0: the system chooses)\n"
        "  --alt-port N      port Q on both addresses (default 3479; 0: the system chooses)\n"
        "  --workers N       worker threads, each with its own four sockets, 1 to %u\n"
        "                    (default: the number of cores)\n"
        "  --batch N         datagrams taken in or sent by one system call, 1 to %u\n"
        "                    (default %u)\n"
        "\n"
        "Rate limit, per source address:\n"
        "  --rate-limit N    requests a second from one source address, 1 to %lu\n"
        "                    (default %u: 100 detections a second)\n"
        "  --rate-burst N    requests a source may send at once, 1 to %lu (default %u: two\n"
        "                    detections)\n"
        "  --no-rate-limit   answer every valid request, however many come from one source\n"
        "  --rate-table N    sources that each worker remembers, 1 to %zu (default %zu,\n"
        "                    about 3 MiB); when full, the source seen least recently makes\n"
        "                    room, so a new source is never refused\n"
        "\n"
        "Logs and counters:\n"
        "  --verbose         log each request: time, sender, endpoint, command and verdict,\n"
        "                    at most 10 lines a second, then \"N lines suppressed\"\n"
        "  --timestamps      stamp log lines on a terminal too (elsewhere they always are)\n"
        "  --stats-interval SECONDS\n"
        "                    log the counters every SECONDS, 0 to %lu (default 0: never);\n"
        "                    with --metrics-file, also how often the file is written\n"
        "  --metrics-file PATH\n"
        "                    write the counters to PATH in the Prometheus text format, at\n"
        "                    start, every --stats-interval (default %u s), on SIGHUP or\n"
        "                    SIGUSR1 and at the stop; a temporary file beside it is renamed\n"
        "                    over it. Name it *.prom in node_exporter's textfile directory\n"
        "\n"
        "  --help            print this help and exit\n"
        "  --version         print the version and exit\n"
        "\n"
        "Clients give both addresses port P (natwick A B, or natwick A:P B:P); port Q only\n"
        "sends answers. A client that sends its third test to B:Q would reach the socket\n"
        "that answered its second test, and a NAT that saw that answer may map it anew.\n"
        "\n"
        "The rate limit is a token bucket per source address in each worker: the kernel\n"
        "spreads one address's sockets over the workers, so a source may get up to the\n"
        "limit from each. Requests over it are dropped and counted as rate_limited.\n"
        "A detection is counted for a mapping request to A:P from an address that sent none\n"
        "there in the 10 s before.\n"
        "\n"
        "Output: once ready it prints \"listening on ADDR:PORT\" on stdout for each of the\n"
        "four endpoints. Log lines go to stderr: a start line with the version, addresses,\n"
        "ports and workers, then counters as asked. Each line starts with an ISO 8601 UTC\n"
        "time when stderr is not a terminal or with --timestamps, but never when\n"
        "JOURNAL_STREAM is set: the systemd journal stamps lines itself.\n"
        "\n"
        "Signals: SIGHUP or SIGUSR1 log the counters since the start (detections, answered,\n"
        "rate_limited, and dropped by reason: short, magic, version, command, length,\n"
        "digest, amplification, unsent) and rewrite the metrics file; the server goes on.\n"
        "SIGINT or SIGTERM: it answers what has arrived, logs the counters, prints them on\n"
        "stdout one per line, and exits 0.\n"
        "\n"
        "Exit status: 0 after SIGINT or SIGTERM; 2 a bad flag, or an address it cannot use\n"
        "or bind; 3 the metrics file cannot be written at start.\n",
        kMaxWorkers, kMaxBatch, kDefaultBatch, kMaxRatePerSecond, kDefaultRatePerSecond,
        kMaxRateBurst, kDefaultRateBurst, SourceTable::kMaxCapacity, kDefaultSourceTableSize,
        kMaxStatsInterval, kMetricsInterval);
}

// Stamped as the server's other lines are, from what the flags said so far.
int UsageError(const Invocation& invocation)
{
    ConfigureLogStamps(invocation.options.timestamps);
    LogLine("natwick-server: %s", invocation.error.c_str());
    LogLine("Try 'natwick-server --help' for more information.");
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    const Invocation invocation = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!invocation.error.empty()) {
        return UsageError(invocation);
    }
    if (invocation.action == Invocation::Action::kHelp) {
        PrintHelp();
        return 0;
    }
    if (invocation.action == Invocation::Action::kVersion) {
        std::printf("natwick-server %s\n", kProgramVersion);
        return 0;
    }
    return Serve(invocation.options, kProgramVersion);
}
