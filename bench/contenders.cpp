/*
 * Starts each contender as a running server and pairs it with the address and traffic the load
 * will use. The factories return once their server can be reached: a peer has answered a first
 * request, natwick-server has reported that it listens, and the echo has bound its sockets in its
 * constructor. A peer or natwick-server that fails this test makes its factory throw, and the
 * half-built contender is destroyed with the process object it owns. Cores come from FirstCores,
 * so contenders given the same count share the same cores.
 */
#include "contenders.h"

#include <stdexcept>
#include <utility>

#include "cores.h"
#include "requests.h"
#include "server/net/net.h"

namespace {

std::unique_ptr<Contender> PeerContender(const std::string& name,
                                         const std::vector<std::string>& argv, uint16_t port,
                                         unsigned cores, Traffic traffic)
{
    auto contender = std::make_unique<Contender>();
    contender->name = name;
    contender->peer = std::make_unique<PeerProcess>(argv, FirstCores(cores));
    // The port was chosen by the caller and is also written into argv; the two must agree, or the
    // probe below asks an address where the peer does not listen.
    MakeAddress("127.0.0.1", port, &contender->address);
    contender->traffic = std::move(traffic);
    // Needs at least one request, since front() of an empty vector is undefined. It reads
    // contender->traffic because the parameter has been moved from.
    if (!AnswersWithin(contender->address, contender->traffic.requests.front(), 10)) {
        throw std::runtime_error(name + " did not answer on 127.0.0.1:" + std::to_string(port));
    }
    return contender;
}

}  // namespace

WorkloadTraffic TrafficOf(Workload workload)
{
    if (workload == Workload::kStunBinding) {
        const std::vector<Datagram> binding = BindingRequests(Rfc5389BindingRequest);
        const Traffic answered{binding, AnswerCheck::kStunSuccess};
        // The values fill WorkloadTraffic in member order: natwick, echo, stund, coturn. The echo
        // alone is checked with kEcho, because it returns the request itself, which lacks the
        // success type 0x01 0x01 that kStunSuccess demands.
        return {answered, Traffic{binding, AnswerCheck::kEcho}, answered, answered};
    }
    // kAny accepts whatever datagram comes back, so one Traffic suits both natwick-server and the
    // echoes although their answers differ.
    const Traffic natwick{NatwickRequests(), AnswerCheck::kAny};
    return {natwick, natwick, Traffic{BindingRequests(Rfc3489BindingRequest), AnswerCheck::kAny},
            Traffic{BindingRequests(Rfc5389BindingRequest), AnswerCheck::kAny}};
}

bool ServerHasRateLimitSwitch(const std::string& server)
{
    const test_support::ProcessResult help = test_support::RunServerToExit(server, {"--help"});
    return help.out.find("--no-rate-limit") != std::string::npos;
}

std::unique_ptr<Contender> NatwickContender(const std::string& name, const std::string& server,
                                            unsigned cores, bool unlimited, Traffic traffic)
{
    auto contender = std::make_unique<Contender>();
    contender->name = name;
    // These are taskset's arguments: what follows the server's path is passed on to the server,
    // which is why the optional switch can simply be appended. Port 0 lets the kernel choose, so
    // no free port has to be found first. The worker count is not capped as the core list is:
    // asking for 8 on a 4-core machine gives 8 workers on 4 cores.
    std::vector<std::string> arguments = {
        "-c",        CoreList(FirstCores(cores)), server, "--port", "0", "--alt-port", "0",
        "--workers", std::to_string(cores)};
    if (unlimited) {
        arguments.push_back("--no-rate-limit");
    }
    contender->natwick =
        std::make_unique<test_support::ServerProcess>("/usr/bin/taskset", arguments);
    // Must come before Endpoints() is read: with both ports requested as 0, the address to send to
    // is settled only once the server has bound.
    if (!contender->natwick->WaitUntilListening()) {
        throw std::runtime_error("natwick-server did not start: " + contender->natwick->Errors());
    }
    const auto& endpoint = contender->natwick->Endpoints().at(0);
    MakeAddress(endpoint.host, endpoint.port, &contender->address);
    contender->traffic = std::move(traffic);
    return contender;
}

std::unique_ptr<Contender> EchoContender(const std::string& name, unsigned cores, unsigned batch,
                                         Traffic traffic)
{
    auto contender = std::make_unique<Contender>();
    contender->name = name;
    contender->echo = std::make_unique<EchoServer>(cores, batch, FirstCores(cores));
    // Already holds the real port here, because the EchoServer constructor binds before it
    // returns.
    contender->address = contender->echo->Address();
    contender->traffic = std::move(traffic);
    return contender;
}

std::unique_ptr<Contender> StundContender(const std::string& stund, Traffic traffic)
{
    const uint16_t port = FreeUdpPort("127.0.0.1", "127.0.0.2");
    const uint16_t otherPort = FreeUdpPort("127.0.0.1", "127.0.0.2");
    return PeerContender(kStund,
                         {stund, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(port),
                          "-o", std::to_string(otherPort)},
                         port, 1, std::move(traffic));
}

// Configuration, log and pid file all point at /dev/null, so settings on the machine do not change
// what is measured and logging to disk adds no cost. The relay threads match the number of cores
// the process is given.
std::unique_ptr<Contender> CoturnContender(const std::string& turnserver, unsigned cores,
                                           Traffic traffic)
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
                         port, cores, std::move(traffic));
}
