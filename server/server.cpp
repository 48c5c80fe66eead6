#include "server/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

static_assert(kMaxWorkers <= kMaxSteeringGroup, "the steering program serves every worker count");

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

// A seed for the source table of the worker with index worker: from the
// system's random source, or, should that fail, from the clock, the place in
// memory of the server's workers (which address-space randomisation moves)
// and the worker's index, so that no two workers share a seed.
uint64_t TableSeed(const void* workers, std::size_t worker)
{
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               reinterpret_cast<uintptr_t>(workers) ^
               (uint64_t{worker} + 1) * 0x9e3779b97f4a7c15ULL;
    }
    return seed;
}

// The key of the tokens that prove a source's address: from the system's
// random source alone, since a key that could be guessed would let a spoofed
// source hold pending answers. Blocks, at most once at boot, until the
// system has gathered its entropy.
bool DrawTokenKey(SipKey* key, std::string* error)
{
    uint64_t words[2];
    std::size_t drawn = 0;
    while (drawn < sizeof words) {
        const ssize_t got =
            getrandom(reinterpret_cast<uint8_t*>(words) + drawn, sizeof words - drawn, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            *error = SystemError("cannot read", "the system's random source", errno);
            return false;
        }
        drawn += static_cast<std::size_t>(got);
    }
    *key = SipKey{words[0], words[1]};
    return true;
}

}  // namespace

Server::Server(ServerConfig config, std::string version)
    : config_(std::move(config)), version_(std::move(version))
{
}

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
bool Server::BindPortPair(std::size_t portBit, WorkerEndpoints* sockets, std::string* error)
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

bool Server::BindExclusive(WorkerEndpoints* sockets, std::string* error)
{
    return BindPortPair(0, sockets, error) && BindPortPair(1, sockets, error);
}

// Every worker's own four sockets, joined to the SO_REUSEPORT group of each
// endpoint. The exclusive binds before it have shown that no other process
// holds these endpoints. The workers join in their order, so worker k is
// member k of all four groups, and the first worker's sockets carry the
// program that steers each source to one member: each source meets one
// worker's bucket and table on all four endpoints.
bool Server::BindShared(std::string* error)
{
    steeringError_ = 0;
    for (unsigned worker = 0; worker < config_.workers; ++worker) {
        WorkerEndpoints sockets;
        for (std::size_t i = 0; i < kEndpointCount; ++i) {
            sockets[i] = BindDatagramSocket(endpoints_[i], true);
            if (!sockets[i].Valid()) {
                *error = SystemError("cannot bind", EndpointText(endpoints_[i]), errno);
                return false;
            }
            if (worker == 0 && steeringError_ == 0) {
                steeringError_ = AttachSourceSteering(
                    sockets[i].Get(), OSAL_GetAddrFamily(&endpoints_[i]), config_.workers);
            }
        }
        AddWorker(std::move(sockets));
    }
    return true;
}

void Server::AddWorker(WorkerEndpoints sockets)
{
    workers_.push_back(std::make_unique<Worker>(std::move(sockets), wakeRead_.Get(), settings_,
                                                TableSeed(&workers_, workers_.size())));
}

// The tables are allocated and filled at once, so a size that the host
// cannot hold is refused here rather than met by the OOM killer later.
bool Server::CheckSourceTableMemory(std::string* error) const
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::size_t bytes = SourceTableBytes();
    if (pages > 0 && pageSize > 0 &&
        static_cast<double>(bytes) >
            0.5 * static_cast<double>(pages) * static_cast<double>(pageSize)) {
        *error = "the source tables would take " + std::to_string(bytes >> 20) +
                 " MiB, more than half of this host's memory: lower --rate-table or --workers";
        return false;
    }
    return true;
}

std::size_t Server::SourceTableBytes() const
{
    return SourceTable::MemoryBytesFor(config_.sourceTableSize) * config_.workers;
}

ServerLimits Server::Limits() const
{
    ServerLimits limits;
    limits.rateLimit = settings_.rateLimited;
    limits.ratePerSecond = config_.ratePerSecond;
    limits.rateBurst = config_.rateBurst;
    limits.sourceTableEntries = uint64_t{settings_.sourceTableSize} * config_.workers;
    limits.pendingAnswers = uint64_t{settings_.pending.capacity} * config_.workers;
    limits.pendingPerSource = settings_.pending.perSource;
    limits.pendingPerPrefix = settings_.pending.perPrefix;
    limits.maxDelaySeconds = settings_.maxDelaySeconds;
    return limits;
}

bool Server::Check(std::string* error)
{
    if (config_.workers == 0 || config_.workers > kMaxWorkers || config_.batch == 0 ||
        config_.batch > kMaxBatch) {
        *error = "the worker count or the batch size is out of range";
        return false;
    }
    if (config_.sourceTableSize == 0 || config_.sourceTableSize > kMaxSourceTableSize ||
        config_.ratePerSecond == 0 || config_.rateBurst == 0) {
        *error = "the rate limit or the source table size is out of range";
        return false;
    }
    if (config_.maxDelaySeconds == 0 || config_.maxPending == 0 ||
        config_.maxPending > kMaxPendingLimit || config_.maxPendingPerSource == 0 ||
        config_.maxPendingPerPrefix == 0) {
        *error = "the delay bound or the pending bounds are out of range";
        return false;
    }
    return ParseEndpoints(error) && CheckSourceTableMemory(error);
}

bool Server::Open(std::string* error)
{
    if (!Check(error)) {
        return false;
    }
    settings_.batch = config_.batch;
    settings_.rateLimited = config_.rateLimit;
    settings_.bucket = MakeTokenBucket(config_.ratePerSecond, config_.rateBurst);
    settings_.sourceTableSize = config_.sourceTableSize;
    settings_.maxDelaySeconds = config_.maxDelaySeconds;
    settings_.pending.capacity = std::max<std::size_t>(1, config_.maxPending / config_.workers);
    settings_.pending.perSource = std::min(config_.maxPendingPerSource, settings_.pending.capacity);
    settings_.pending.perPrefix = std::min(config_.maxPendingPerPrefix, settings_.pending.capacity);
    if (!DrawTokenKey(&settings_.tokenKey, error)) {
        return false;
    }
    settings_.stun.enabled = config_.stun;
    if (config_.stunSoftware) {
        settings_.stun.software = "natwick-server " + version_;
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
        WorkerEndpoints exclusive;
        if (!BindExclusive(&exclusive, error)) {
            return false;
        }
        // STUN's answers name the endpoints, with the ports that were bound.
        settings_.stun.endpoints = endpoints_;
        if (config_.verbose) {
            requestLog_ = std::make_unique<RequestLog>(Endpoints());
            settings_.requestLog = requestLog_.get();
        }
        if (config_.workers == 1) {
            AddWorker(std::move(exclusive));
            return true;
        }
        exclusive = WorkerEndpoints();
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

void Server::Start(int longestIdleMs)
{
    for (auto& worker : workers_) {
        Worker* running = worker.get();
        const std::string name = "worker-" + std::to_string(threads_.size() + 1);
        threads_.emplace_back([running, name, longestIdleMs] {
            // A name is for the operator's tools alone: without it the worker serves the same.
            pthread_setname_np(pthread_self(), name.c_str());
            running->Run(longestIdleMs);
        });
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
    total.receiveDrops = ReceiveDrops();
    return total;
}

ServerCounters Server::Counters() const
{
    ServerCounters total;
    for (const auto& worker : workers_) {
        total.Add(worker->PublishedCounts());
    }
    total.receiveDrops = ReceiveDrops();
    return total;
}

// Read from the kernel at each round rather than counted per datagram, so
// that the batch path pays nothing for it. Every socket lives as long as the
// server, so the sum only grows.
uint64_t Server::ReceiveDrops() const
{
    uint64_t drops = 0;
    for (const auto& worker : workers_) {
        for (const UniqueFd& socket : worker->Sockets()) {
            drops += ReceiveQueueDrops(socket.Get());
        }
    }
    return drops;
}

std::vector<uint64_t> Server::Heartbeats() const
{
    std::vector<uint64_t> heartbeats;
    for (const auto& worker : workers_) {
        heartbeats.push_back(worker->Heartbeat());
    }
    return heartbeats;
}

void Server::FlushRequestLog(const timespec& now, bool final)
{
    if (requestLog_ != nullptr) {
        requestLog_->Flush(now, final);
    }
}
