// natwick-server: the detection server that natwick clients test their path
// against. Flags, start-up, and the counters printed at SIGINT or SIGTERM.
//
// The server is Linux only, on purpose: its throughput rests on recvmmsg,
// sendmmsg and SO_REUSEPORT (see worker.cpp). The library and the client are
// the portable parts; they reach the system through the runtime layer alone.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "arguments.h"
#include "natwick.h"
#include "server.h"

namespace {

constexpr int kExitUsage = 2;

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
        "  --primary ADDR    address A, numeric IPv4 or IPv6, not a wildcard such as 0.0.0.0\n"
        "                    (default 127.0.0.1)\n"
        "  --secondary ADDR  address B, of the same family as A (default 127.0.0.2)\n"
        "  --port N          port P on both addresses (default 3478; 0: the system chooses)\n"
        "  --alt-port N      port Q on both addresses (default 3479; 0: the system chooses)\n"
        "  --workers N       worker threads, each with its own four sockets, 1 to %u\n"
        "                    (default: the number of cores, here %u)\n"
        "  --batch N         datagrams taken in or sent by one system call, 1 to %u\n"
        "                    (default %u)\n"
        "  --help            print this help and exit\n"
        "  --version         print the version and exit\n"
        "\n"
        "Clients give both addresses port P (natwick A B, or natwick A:P B:P); port Q only\n"
        "sends answers. A client that sends its third test to B:Q would reach the socket\n"
        "that answered its second test, and a NAT that saw that answer may map it anew.\n"
        "\n"
        "Once ready it prints \"listening on ADDR:PORT\" for each of the four endpoints. On\n"
        "SIGINT or SIGTERM it answers what has arrived, prints its counters (answered, and\n"
        "dropped by reason: short, magic, version, command, length, digest, amplification,\n"
        "send) and exits 0. Exit status 2: a bad flag, or an address it cannot use or bind.\n",
        kMaxWorkers, DefaultWorkers(), kMaxBatch, kDefaultBatch);
}

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "natwick-server: %s\nTry 'natwick-server --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

int Serve(const ServerConfig& config)
{
    // The workers inherit this mask; only sigwait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Server server(config);
    std::string error;
    if (!server.Open(&error)) {
        std::fprintf(stderr, "natwick-server: %s\n", error.c_str());
        return kExitUsage;
    }
    server.Start();
    for (const std::string& endpoint : server.Endpoints()) {
        std::printf("listening on %s\n", endpoint.c_str());
    }
    std::fflush(stdout);

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    ServerCounters counters = server.Stop();
    std::fputs(FormatCounters(counters).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ServerConfig config;
    config.workers = DefaultWorkers();
    Action action = Action::kServe;
    std::string error;
    if (!ParseArguments(argc, argv, &config, &action, &error)) {
        return UsageError(error);
    }
    if (action == Action::kHelp) {
        PrintHelp();
        return 0;
    }
    if (action == Action::kVersion) {
        std::printf("natwick-server %s\n", NATWICK_VERSION);
        return 0;
    }
    return Serve(config);
}
