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

#include "natwick.h"
#include "server/arguments.h"
#include "server/config.h"
#include "server/log.h"
#include "server/serve.h"

namespace {

// The one place that names the version: the one natwick.h carries.
constexpr const char* kProgramVersion = NATWICK_VERSION;

// Prints the whole help to stdout in one call. The numeric bounds and several defaults are filled
// in from constants, so a changed constant shows up here by itself. The rest is typed into the
// text and has to be edited by hand: the default addresses, the ports 3478 and 3479, the exit
// statuses, and the remarks that explain a default, such as "two detections" beside the default
// burst or "about 3 MiB" beside the default table size. Changing one of those constants means
// rereading the words next to it.
void PrintHelp()
{
    // The adjacent literals join into one format string, whose nineteen conversions take the
    // nineteen arguments after it strictly by position. An option added in the middle of the text
    // needs its constants added at the same place in the list, or the figures after it shift to
    // the wrong options. Each conversion must also fit its constant's type: %u for unsigned int,
    // %lu for unsigned long, %zu for size_t. kMaxPendingLimit is passed three times because three
    // options share that upper bound. A literal percent sign in the text would have to be written
    // %%.
    std::printf(
        "Usage: natwick-server [OPTION]...\n"
        "Answers natwick NAT-type detection requests over UDP on two addresses, each\n"
        "on two ports: four sockets (A,P) (A,Q) (B,P) (B,Q). Mapping requests are\n"
        "answered from the socket they arrived on, change-IP-and-port requests from\n"
        "the other address and port, change-port requests from the same address and\n"
        "the other port. The same sockets serve STUN: Binding requests of RFC 8489\n"
        "and RFC 5780 (with the magic cookie) and of RFC 3489 (without it). Anything\n"
        "that is not a well-formed request is dropped silently and counted by\n"
        "reason.\n"
        "\n"
        "Addresses and sockets:\n"
        "  --primary ADDR    address A, numeric IPv4 or IPv6, not a wildcard such as\n"
        "                    0.0.0.0 (default 127.0.0.1)\n"
        "  --secondary ADDR  address B, of the same family as A (default 127.0.0.2)\n"
        "  --port N          port P on both addresses (default 3478; 0: the system\n"
        "                    chooses)\n"
        "  --alt-port N      port Q on both addresses (default 3479; 0: the system\n"
        "                    chooses)\n"
        "  --workers N       worker threads, each with its own four sockets, 1 to %u\n"
        "                    (default: the cores this process may run on, as its CPU\n"
        "                    affinity says and nproc counts them)\n"
        "  --batch N         datagrams taken in or sent by one system call, 1 to %u\n"
        "                    (default %u)\n"
        "\n"
        "Rate limit, per source address:\n"
        "  --rate-limit N    requests a second from one source address, 1 to %lu\n"
        "                    (default %u: 100 detections a second)\n"
        "  --rate-burst N    requests a source may send at once, 1 to %lu\n"
        "                    (default %u: two detections)\n"
        "  --no-rate-limit   answer every valid request, however many come from one\n"
        "                    source\n"
        "  --rate-table N    sources that each worker remembers, 1 to %zu\n"
        "                    (default %zu, about 3 MiB); when full, the source seen\n"
        "                    least recently makes room, so a new source is never\n"
        "                    refused\n"
        "\n"
        "Mapping lifetimes (natwick --lifetime):\n"
        "  --max-delay SECONDS\n"
        "                    the longest delay of a delayed mapping request, 1 to %lu\n"
        "                    (default %u); a longer or a zero delay is refused\n"
        "  --max-pending N   delayed answers owed at most, in all, 1 to %zu (default\n"
        "                    %zu), shared out evenly among the workers\n"
        "  --max-pending-per-source N\n"
        "                    delayed answers owed at most to one source address, 1 to\n"
        "                    %zu (default %zu: three for each rung of a client's\n"
        "                    ladder)\n"
        "  --max-pending-per-prefix N\n"
        "                    delayed answers that each worker owes at most to one IPv6\n"
        "                    /64, 1 to %zu (default %zu: four ladders at once)\n"
        "\n"
        "STUN (standard clients: WebRTC browsers with stun:HOST:3478, RFC 5780 tools):\n"
        "  --no-stun         answer natwick's requests alone; STUN datagrams are then\n"
        "                    dropped as natwick's protocol drops any other datagram\n"
        "  --stun-software   name the server and its version in a SOFTWARE attribute\n"
        "                    of every STUN answer (default: none, the smallest answer)\n"
        "\n"
        "Logs and counters:\n"
        "  --verbose         log each request: time, sender, endpoint, protocol,\n"
        "                    command and verdict, at most 10 lines a second, then\n"
        "                    \"N lines suppressed\"\n"
        "  --timestamps      stamp every log line, on a terminal and under the journal\n"
        "                    too (elsewhere they always are)\n"
        "  --stats-interval SECONDS\n"
        "                    log the counters every SECONDS, 0 to %lu (default 0:\n"
        "                    never); with --metrics-file, also how often the file is\n"
        "                    written\n"
        "  --metrics-file PATH\n"
        "                    write the counters to PATH in the Prometheus text format,\n"
        "                    at start, every --stats-interval (default %u s), on SIGHUP\n"
        "                    or SIGUSR1 and at the stop; a temporary file beside it is\n"
        "                    renamed over it. PATH must be a regular file, a symbolic\n"
        "                    link (replaced itself) or nothing yet. Name it *.prom in\n"
        "                    node_exporter's textfile directory\n"
        "  --metrics-listen ADDRESS:PORT\n"
        "                    serve the same text over HTTP at GET /metrics, as\n"
        "                    127.0.0.1:9464 or [::1]:9464 (default: off; port 0: the\n"
        "                    system chooses, and the start line names it). Bind it to\n"
        "                    loopback or a management network; a wildcard address is\n"
        "                    served with a warning. A connection is closed 3 s idle or\n"
        "                    5 s after it was accepted, whatever it sends\n"
        "\n"
        "  --help            print this help and exit\n"
        "  --version         print the version and exit\n"
        "\n"
        "Clients give both addresses port P (natwick A B, or natwick A:P B:P); port Q\n"
        "only sends answers. A client that sends its third test to B:Q would reach\n"
        "the socket that answered its second test, and a NAT that saw that answer may\n"
        "map it anew.\n"
        "\n"
        "A STUN Binding request is answered from the socket it arrived on, or from\n"
        "the one its CHANGE-REQUEST names (change-IP, change-port or both), to its\n"
        "source address, at the port that RESPONSE-PORT names. With the cookie it\n"
        "gets XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN and OTHER-ADDRESS, without it\n"
        "MAPPED-ADDRESS, SOURCE-ADDRESS and CHANGED-ADDRESS; PADDING pads the answer\n"
        "to the request's size, and FINGERPRINT is echoed. An attribute that the\n"
        "server must understand and does not (RESPONSE-ADDRESS among them) draws a\n"
        "420, a value that it cannot follow a 400. Indications, responses, other\n"
        "methods (TURN's among them) and a wrong FINGERPRINT are dropped.\n"
        "MESSAGE-INTEGRITY is not checked: the server has no credentials. STUN\n"
        "shares the rate limit and the source table with natwick's protocol, and\n"
        "counts STUN clients, never detections.\n"
        "\n"
        "A delayed mapping request (natwick's own command 2080, the delay in seconds\n"
        "in the header's reserved1 word) is answered once, after its delay, as a\n"
        "mapping request is: from the socket that received it, to the address and\n"
        "port it came from. It is checked and rate-limited when it arrives; delayed\n"
        "answers still owed at the stop are never sent. With delay 0 it asks for a\n"
        "token, answered at once as a mapping request with the token in the\n"
        "header's reserved2 and reserved3 words: a keyed hash of the source address\n"
        "and port, good for one to two minutes. A delayed request is taken only\n"
        "with the token of its own source address and port, so a spoofed source\n"
        "holds nothing; one without it, or over a bound, gets at once a refusal of\n"
        "64 bytes (an empty answer, \"BUSY\" in reserved1), never larger than the\n"
        "request, and is counted (delayed_unproven, delayed_refused).\n"
        "\n"
        "The rate limit is a token bucket per source address. The kernel steers each\n"
        "source address to one worker, so a source gets the limit once, however many\n"
        "workers run; where the kernel refuses that, a log line says so and each\n"
        "worker applies the limit on its own. Requests over it are dropped and\n"
        "counted as rate_limited. A detection is counted for a mapping request to A:P\n"
        "from an address that sent none there in the 10 s before.\n"
        "\n"
        "Output: once ready it prints \"listening on ADDR:PORT\" on stdout for each of\n"
        "the four endpoints and, when systemd started it with NOTIFY_SOCKET, tells it\n"
        "READY=1 with the endpoints and the protocols served in STATUS=, and\n"
        "STOPPING=1 at the stop. When systemd's watchdog is on (WATCHDOG_USEC), it\n"
        "sends WATCHDOG=1 every half interval while every worker thread makes\n"
        "progress, idle or not, and stops sending while one is wedged, with a\n"
        "warning, so that systemd restarts it. Worker threads are named worker-1,\n"
        "worker-2, ... (top -H, ps -L). Log lines go to stderr: a start line with\n"
        "the version, addresses, ports, workers and whether STUN is served, then\n"
        "counters as asked. Each line starts with an ISO 8601 UTC time when stderr\n"
        "is not a terminal or with --timestamps. When stderr is the systemd journal\n"
        "(JOURNAL_STREAM names its device and inode), lines carry no time unless\n"
        "--timestamps asks for it, and each starts with its priority: <3> errors,\n"
        "<4> warnings, <6> information, <7> --verbose lines.\n"
        "\n"
        "Signals: SIGHUP or SIGUSR1 log the counters since the start and rewrite the\n"
        "metrics file; the server goes on. Each datagram is counted once, as it\n"
        "arrives, under what became of it then: answered (at once), delayed,\n"
        "delayed_refused or delayed_unproven for delayed mapping requests,\n"
        "rate_limited, or dropped by reason (short, magic, version, command, length,\n"
        "digest, amplification); STUN's as stun_NAME. The answers are counted apart:\n"
        "sent and unsent, delayed_sent and delayed_unsent for the delayed ones,\n"
        "stun_sent and stun_unsent. Then detections, pending, and the bytes in and\n"
        "out of each protocol. SIGINT or SIGTERM: it answers what has arrived, logs\n"
        "the counters, prints them on stdout one per line and exits 0.\n"
        "\n"
        "Exit status: 0 after SIGINT or SIGTERM; 2 a socket it cannot bind or open\n"
        "(an address not up yet, a port another process holds), which a later start\n"
        "may pass; 3 the metrics file cannot be written at start, or PATH is a\n"
        "directory, FIFO, device or socket; 64 a usage error, which no start passes\n"
        "until the flags change: a bad flag or value, an address that is no numeric\n"
        "address or a wildcard, addresses of two families or the same twice, or\n"
        "source tables larger than half the memory (systemd's unit does not restart\n"
        "it after 64).\n",
        kMaxWorkers, kMaxBatch, kDefaultBatch, kMaxRatePerSecond, kDefaultRatePerSecond,
        kMaxRateBurst, kDefaultRateBurst, kMaxSourceTableSize, kDefaultSourceTableSize,
        kMaxDelayLimit, kDefaultMaxDelaySeconds, kMaxPendingLimit, kDefaultMaxPending,
        kMaxPendingLimit, kDefaultMaxPendingPerSource, kMaxPendingLimit,
        kDefaultMaxPendingPerPrefix, kMaxStatsInterval, kMetricsInterval);
}

// Stamped as the server's other lines are, from what the flags said so far.
int UsageError(const Invocation& invocation)
{
    // Has to come before the first LogLine: until it runs, both line settings are false and a line
    // carries neither stamp nor priority. With stderr redirected to a file and no --timestamps,
    // the error gets a time stamp; on a terminal it stays bare; under the journal it starts with
    // <3> and has no stamp unless --timestamps was read.
    ConfigureLogLines(invocation.options.timestamps);
    // The message goes in as an argument to "%s", not as the format, so a percent sign in it is
    // printed as it stands instead of being taken for a conversion. LogLine cuts a long message:
    // prefix and text together keep at most 1022 bytes before the line feed.
    LogLine(LogPriority::kError, "natwick-server: %s", invocation.error.c_str());
    // A call of its own, because LogLine puts the priority and the stamp only at the start of what
    // it writes. With a line feed inside the first message, this hint would reach the log without
    // either. It has the same priority as the error, so a journal filtered by priority shows both
    // or neither.
    LogLine(LogPriority::kError, "Try 'natwick-server --help' for more information.");
    // Handed back for main to return as the exit status. The help lists usage errors as 64 and
    // says that the systemd unit does not restart the server after it, so this constant and that
    // text have to stay in step.
    return kExitUsage;
}

}  // namespace

// Turns the command line into one of four outcomes, tested in this order: a usage error, the help,
// the version, or a run of the server. The first three end before Serve is called, and the value
// returned on each path is the process's exit status.
int main(int argc, char** argv)
{
    // Drops argv[0], the program's own name: "natwick-server --port 4000" hands over the two
    // strings "--port" and "4000", and a bare "natwick-server" an empty vector. The result lives
    // until main returns, so the options in it outlast the call to Serve below.
    const Invocation invocation = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
    // An empty error string is the sign that parsing succeeded. It is tested before the action, so
    // an invocation that carries both an error and an action ends as a usage error, and the
    // options of a failed parse never reach Serve.
    if (!invocation.error.empty()) {
        return UsageError(invocation);
    }
    // Help that was asked for is a success: it goes to stdout with status 0, so it can be piped
    // into a pager, whereas a usage error writes to stderr and only points to --help.
    if (invocation.action == Invocation::Action::kHelp) {
        PrintHelp();
        // Returning from main also flushes stdout, which is buffered when it is a pipe or a file;
        // leaving through _exit here could lose the text.
        return 0;
    }
    if (invocation.action == Invocation::Action::kVersion) {
        // Written with printf and not with LogLine, so that the output is this one line on stdout
        // without stamp or priority, whatever stderr is, and a script can read it.
        std::printf("natwick-server %s\n", kProgramVersion);
        return 0;
    }
    // Reached when there is no error and neither help nor version was asked for. The version
    // passed on is the constant that --version prints, so the two cannot differ. Log lines are not
    // configured yet on this path, since main does that only through UsageError: a LogLine added
    // before this call would carry neither stamp nor priority. What Serve returns becomes the exit
    // status, which the help documents for service managers.
    return Serve(invocation.options, kProgramVersion);
}
