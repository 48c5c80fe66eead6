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

#include "log.h"
#include "serve.h"
#include "source_table.h"

namespace {

// The one place that names the version: the project's, which the build passes.
constexpr const char* kProgramVersion = NATWICK_VERSION;

// Bounds of the numeric flags.
constexpr unsigned long kMaxRatePerSecond = 1000000000;
constexpr unsigned long kMaxRateBurst = 1000000;
constexpr unsigned long kMaxStatsInterval = 86400;
constexpr unsigned kMetricsInterval = 10;
// PATH_MAX less the room for the temporary file's name beside it.
constexpr std::size_t kMaxPathLength = 4000;

unsigned DefaultWorkers()
{
    unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) {
        return 1;
    }
    return cores < kMaxWorkers ? cores : kMaxWorkers;
}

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
        "                    (default: the number of cores, here %u)\n"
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
        kMaxWorkers, DefaultWorkers(), kMaxBatch, kDefaultBatch, kMaxRatePerSecond,
        kDefaultRatePerSecond, kMaxRateBurst, kDefaultRateBurst, SourceTable::kMaxCapacity,
        kDefaultSourceTableSize, kMaxStatsInterval, kMetricsInterval);
}

bool ParseNumber(const std::string& text, unsigned long low, unsigned long high,
                 unsigned long* value)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// A separate argument that begins with "--" is the next option, never the
// value of the one before; "--port=--x" still passes "--x" as the value.
bool IsOption(const std::string& argument)
{
    return argument.rfind("--", 0) == 0;
}

// What a numeric flag accepts, and what it is called in a message.
struct NumberFlag {
    const char* name;
    unsigned long low;
    unsigned long high;
    const char* what;
};

const NumberFlag kNumberFlags[] = {
    {"--port", 0, 65535, "a port number"},
    {"--alt-port", 0, 65535, "a port number"},
    {"--workers", 1, kMaxWorkers, "a number"},
    {"--batch", 1, kMaxBatch, "a number"},
    {"--rate-limit", 1, kMaxRatePerSecond, "requests a second"},
    {"--rate-burst", 1, kMaxRateBurst, "a number of requests"},
    {"--rate-table", 1, SourceTable::kMaxCapacity, "a number of sources"},
    {"--stats-interval", 0, kMaxStatsInterval, "seconds"},
};

const NumberFlag* FindNumberFlag(const std::string& name)
{
    const auto* flag = std::find_if(std::begin(kNumberFlags), std::end(kNumberFlags),
                                    [&name](const NumberFlag& each) { return name == each.name; });
    return flag == std::end(kNumberFlags) ? nullptr : flag;
}

// What the arguments asked for, before the defaults that depend on other
// flags are settled.
struct Invocation {
    enum class Action { kServe, kHelp, kVersion } action = Action::kServe;
    ServeOptions options;
    bool rateGiven = false;      // --rate-limit or --rate-burst
    bool intervalGiven = false;  // --stats-interval
    std::string error;           // not empty: a usage error
};

void ApplyNumber(const std::string& name, unsigned long number, Invocation* invocation)
{
    ServerConfig& config = invocation->options.server;
    if (name == "--port" || name == "--alt-port") {
        (name == "--port" ? config.port : config.altPort) = static_cast<uint16_t>(number);
    } else if (name == "--workers" || name == "--batch") {
        (name == "--workers" ? config.workers : config.batch) = static_cast<unsigned>(number);
    } else if (name == "--rate-limit" || name == "--rate-burst") {
        (name == "--rate-limit" ? config.ratePerSecond : config.rateBurst) =
            static_cast<uint32_t>(number);
        invocation->rateGiven = true;
    } else if (name == "--rate-table") {
        config.sourceTableSize = number;
    } else {
        invocation->options.statsInterval = static_cast<unsigned>(number);
        invocation->intervalGiven = true;
    }
}

// Applies one flag that takes a value; false with a message when it is bad.
bool ApplyValueFlag(const std::string& name, const std::string& value, Invocation* invocation)
{
    ServeOptions& options = invocation->options;
    if (name == "--primary" || name == "--secondary") {
        (name == "--primary" ? options.server.primary : options.server.secondary) = value;
        return true;
    }
    if (name == "--metrics-file") {
        if (value.empty() || value.size() > kMaxPathLength) {
            invocation->error = "bad --metrics-file '" + value.substr(0, 64) +
                                "': expected a file name of 1 to " +
                                std::to_string(kMaxPathLength) + " bytes";
            return false;
        }
        options.metricsFile = value;
        return true;
    }
    const NumberFlag* flag = FindNumberFlag(name);
    unsigned long number = 0;
    if (!ParseNumber(value, flag->low, flag->high, &number)) {
        invocation->error = "bad " + name + " '" + value + "': expected " + flag->what + " " +
                            std::to_string(flag->low) + " to " + std::to_string(flag->high);
        return false;
    }
    ApplyNumber(name, number, invocation);
    return true;
}

// Applies a flag without a value; false when name is none.
bool ApplySwitch(const std::string& name, Invocation* invocation)
{
    ServeOptions& options = invocation->options;
    if (name == "--verbose") {
        options.server.verbose = true;
    } else if (name == "--timestamps") {
        options.timestamps = true;
    } else if (name == "--no-rate-limit") {
        options.server.rateLimit = false;
    } else {
        return false;
    }
    return true;
}

// Settles what depends on several flags; false with a message when they
// contradict each other.
bool Settle(Invocation* invocation)
{
    ServeOptions& options = invocation->options;
    if (!options.server.rateLimit && invocation->rateGiven) {
        invocation->error = "--no-rate-limit contradicts --rate-limit and --rate-burst";
        return false;
    }
    options.logStats = options.statsInterval > 0;
    if (!options.metricsFile.empty() && !invocation->intervalGiven) {
        options.statsInterval = kMetricsInterval;
    }
    if (!options.metricsFile.empty() && options.statsInterval == 0) {
        invocation->error = "--metrics-file needs a --stats-interval of at least 1 second";
        return false;
    }
    return true;
}

bool IsValueFlag(const std::string& name)
{
    return name == "--primary" || name == "--secondary" || name == "--metrics-file" ||
           FindNumberFlag(name) != nullptr;
}

// Reads the arguments (without the program name) into what they ask for, or
// an error that says which argument is wrong.
Invocation ParseArguments(const std::vector<std::string>& arguments)
{
    Invocation invocation;
    invocation.options.server.workers = DefaultWorkers();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            invocation.action = Invocation::Action::kHelp;
            return invocation;
        }
        if (argument == "--version") {
            invocation.action = Invocation::Action::kVersion;
            return invocation;
        }
        const std::string name = argument.substr(0, argument.find('='));
        if (ApplySwitch(name, &invocation)) {
            if (name.size() < argument.size()) {
                invocation.error = "option '" + name + "' takes no value";
                return invocation;
            }
            continue;
        }
        if (!IsValueFlag(name)) {
            invocation.error = "unknown option '" + argument + "'";
            return invocation;
        }
        std::string value;
        if (name.size() < argument.size()) {
            value = argument.substr(name.size() + 1);
        } else if (i + 1 < arguments.size() && !IsOption(arguments[i + 1])) {
            value = arguments[++i];
        } else if (i + 1 < arguments.size()) {
            invocation.error =
                "option '" + name + "' needs a value, not the option '" + arguments[i + 1] + "'";
            return invocation;
        } else {
            invocation.error = "option '" + name + "' needs a value";
            return invocation;
        }
        if (!ApplyValueFlag(name, value, &invocation)) {
            return invocation;
        }
    }
    Settle(&invocation);
    return invocation;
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
