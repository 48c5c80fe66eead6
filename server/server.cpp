#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Bounds for the retries when the system chooses the ports: another process may
// take a chosen port on the second address, or between the two binds.
constexpr int kPortAttempts = 32;
constexpr int kBindAttempts = 8;

std::string SystemError(const char* what, const std::string& subject, int error)
{
    return std::string(what) + " " + subject + ": " + std::strerror(error);
}

// The address that a --primary or --secondary text names; false with a
// message when the server cannot answer from it.
bool ParseServerAddress(const std::string& text, OSAL_Inet_Addr* address, std::string* error)
{
    if (!MakeAddress(text, 0, address)) {
        *error = "bad address '" + text + "': not a numeric IPv4 or IPv6 address";
        return false;
    }
    // Each answer must leave from the very address that its test names; a
    // socket bound to all addresses lets the system pick the source.
    if (IsWildcard(*address)) {
        *error = "bad address '" + text + "': wildcard addresses are refused; name one address";
        return false;
    }
    return true;
}

}  // namespace

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server()
{
    if (!threads_.empty()) {
        Stop();
    }
}

bool Server::ParseEndpoints(std::string* error)
{
    OSAL_Inet_Addr primary;
    OSAL_Inet_Addr secondary;
    if (!ParseServerAddress(config_.primary, &primary, error) ||
        !ParseServerAddress(config_.secondary, &secondary, error)) {
        return false;
    }
    if (OSAL_GetAddrFamily(&primary) != OSAL_GetAddrFamily(&secondary)) {
        *error = "the primary and secondary addresses must be of the same family";
        return false;
    }
    if (AddressText(primary) == AddressText(secondary)) {
        *error = "the primary and secondary addresses must differ";
        return false;
    }
    if (config_.port != 0 && config_.port == config_.altPort) {
        *error = "the port and the alternate port must differ";
        return false;
    }
    endpoints_ = {primary, primary, secondary, secondary};
    return true;
}

// Binds (A, port) and (B, port) for one port of the pair, choosing the port
// when it is configured as 0. Sockets bound here share with nobody.
bool Server::BindPortPair(std::size_t portBit, SocketSet* sockets, std::string* error)
{
    uint16_t configured = portBit == 0 ? config_.port : config_.altPort;
    OSAL_Inet_Addr& first = endpoints_[portBit];
    OSAL_Inet_Addr& second = endpoints_[2 | portBit];
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        first = WithPort(first, configured);
        UniqueFd firstSocket = BindDatagramSocket(first, false);
        if (!firstSocket.Valid()) {
            *error = SystemError("cannot bind", EndpointText(first), errno);
            return false;
        }
        first = WithPort(first, BoundPort(firstSocket.Get()));
        second = WithPort(second, static_cast<uint16_t>(OSAL_GetAddrPort(&first)));
        UniqueFd secondSocket = BindDatagramSocket(second, false);
        if (secondSocket.Valid()) {
            (*sockets)[portBit] = std::move(firstSocket);
            (*sockets)[2 | portBit] = std::move(secondSocket);
            return true;
        }
        const int bindError = errno;
        *error = SystemError("cannot bind", EndpointText(second), bindError);
        if (configured != 0 || bindError != EADDRINUSE) {
            return false;
        }
    }
    return false;
}

bool Server::BindExclusive(SocketSet* sockets, std::string* error)
{
    return BindPortPair(0, sockets, error) && BindPortPair(1, sockets, error);
}

// Every worker's own four sockets, joined to the SO_REUSEPORT group of each
// endpoint. The exclusive binds before it have shown that no other process
// holds these endpoints.
bool Server::BindShared(std::string* error)
{
    for (unsigned worker = 0; worker < config_.workers; ++worker) {
        SocketSet sockets;
        for (std::size_t i = 0; i < kEndpointCount; ++i) {
            sockets[i] = BindDatagramSocket(endpoints_[i], true);
            if (!sockets[i].Valid()) {
                *error = SystemError("cannot bind", EndpointText(endpoints_[i]), errno);
                return false;
            }
        }
        workers_.push_back(
            std::make_unique<Worker>(std::move(sockets), wakeRead_.Get(), config_.batch));
    }
    return true;
}

bool Server::Open(std::string* error)
{
    if (config_.workers == 0 || config_.workers > kMaxWorkers || config_.batch == 0 ||
        config_.batch > kMaxBatch) {
        *error = "the worker count or the batch size is out of range";
        return false;
    }
    if (!ParseEndpoints(error)) {
        return false;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = SystemError("cannot create", "the wake pipe", errno);
        return false;
    }
    wakeRead_ = UniqueFd(wake[0]);
    wakeWrite_ = UniqueFd(wake[1]);
    bool portsChosen = config_.port == 0 || config_.altPort == 0;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        SocketSet exclusive;
        if (!BindExclusive(&exclusive, error)) {
            return false;
        }
        if (config_.workers == 1) {
            workers_.push_back(
                std::make_unique<Worker>(std::move(exclusive), wakeRead_.Get(), config_.batch));
            return true;
        }
        exclusive = SocketSet();
        if (BindShared(error)) {
            return true;
        }
        workers_.clear();
        if (!portsChosen) {
            return false;
        }
    }
    return false;
}

std::vector<std::string> Server::Endpoints() const
{
    std::vector<std::string> texts;
    for (const OSAL_Inet_Addr& endpoint : endpoints_) {
        texts.push_back(EndpointText(endpoint));
    }
    return texts;
}

void Server::Start()
{
    for (auto& worker : workers_) {
        Worker* running = worker.get();
        threads_.emplace_back([running] { running->Run(); });
    }
}

ServerCounters Server::Stop()
{
    char wake = 1;
    // The pipe stays readable, so one byte wakes every worker.
    if (write(wakeWrite_.Get(), &wake, 1) != 1) {
        wakeWrite_.Reset();
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    ServerCounters total;
    for (const auto& worker : workers_) {
        total.Add(worker->Counters());
    }
    return total;
}
