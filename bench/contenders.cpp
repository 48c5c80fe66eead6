#include "contenders.h"

#include <stdexcept>

#include "cores.h"
#include "requests.h"
#include "server/net/net.h"

namespace {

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

}  // namespace

bool ServerHasRateLimitSwitch(const std::string& server)
{
    const test_support::ProcessResult help = test_support::RunServerToExit(server, {"--help"});
    return help.out.find("--no-rate-limit") != std::string::npos;
}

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
