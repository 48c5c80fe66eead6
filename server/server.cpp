// Concurrency and I/O: N workers, each a thread with its own four sockets bound
// with SO_REUSEPORT, so the kernel spreads clients over the workers by their
// address and port and no two workers share a socket, a buffer or a counter.
// Each worker sleeps in poll() on its four sockets and a wake pipe, takes
// datagrams in with recvmmsg() and sends the answers with sendmmsg(), up to
// `batch` at a time; all sockets are non-blocking, so nothing ever waits on a
// send.
//
// Both halves were chosen with natwick-bench on loopback (15 cores, 149-byte
// mapping requests, shared machine, so a spread of about 10%):
// - Workers scale the answer rate where one poll loop saturates one core: about
//   110-160k answers/s with 1 worker, 220-260k with 2, and with 15 workers a
//   lossless 400k/s and 700-850k/s under flood, where the generator is the limit.
// - Batching pays because the kernel's per-call cost dominates: one worker
//   under 300k requests/s answered about 114k/s with batch 1, 150k/s with 8 to
//   16, and 155-160k/s with 32 to 64. The default of 32 sits where the gain
//   flattens out; a batch costs 64 KiB of buffers per worker and adds no
//   latency, since a receive never waits for a batch to fill.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Bounds for the retries when the system chooses the ports: another process may
// take a chosen port on the second address, or between the two binds.
constexpr int kPortAttempts = 32;
constexpr int kBindAttempts = 8;
// Receive rounds on one socket before the worker looks at the others again.
constexpr int kRoundsPerWake = 8;
// Receive rounds on one socket when a worker empties it before it stops.
constexpr int kDrainRounds = 4096;
// Larger socket buffers absorb bursts from many clients at once.
constexpr int kSocketBufferBytes = 4 << 20;

std::string SystemError(const char* what, const std::string& subject, int error)
{
    return std::string(what) + " " + subject + ": " + std::strerror(error);
}

uint16_t PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void SetPort(sockaddr_storage* address, uint16_t port)
{
    if (address->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
    }
}

// The numeric text of an address without its port; false when it has none.
bool AddressText(const sockaddr_storage& address, char* text, socklen_t capacity)
{
    const void* raw =
        address.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)
            : &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    return inet_ntop(address.ss_family, raw, text, capacity) != nullptr;
}

std::string EndpointText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    AddressText(address, text, sizeof text);
    std::string port = std::to_string(PortOf(address));
    if (address.ss_family == AF_INET6) {
        return "[" + std::string(text) + "]:" + port;
    }
    return std::string(text) + ":" + port;
}

bool ParseAddress(const std::string& text, sockaddr_storage* address, socklen_t* length)
{
    std::memset(address, 0, sizeof *address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// A non-blocking datagram socket bound to address; shared sockets join the
// address's SO_REUSEPORT group. On failure the result is invalid and errno
// tells why.
UniqueFd BindDatagramSocket(const sockaddr_storage& address, socklen_t length, bool shared)
{
    UniqueFd socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
        return socket;
    }
    int on = 1;
    if (address.ss_family == AF_INET6) {
        setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (shared && setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return UniqueFd();
    }
    int bufferBytes = kSocketBufferBytes;
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(socket.Get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        int error = errno;
        socket.Reset();
        errno = error;
    }
    return socket;
}

uint16_t BoundPort(int socket)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return PortOf(local);
}

std::size_t TargetSocket(std::size_t received, AnswerRoute route)
{
    switch (route) {
        case AnswerRoute::kOtherAddressOtherPort:
            return received ^ 3;
        case AnswerRoute::kSameAddressOtherPort:
            return received ^ 1;
        case AnswerRoute::kSameSocket:
            break;
    }
    return received;
}

}  // namespace

void ServerCounters::Add(const ServerCounters& other)
{
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        verdicts[i] += other.verdicts[i];
    }
    unsent += other.unsent;
}

std::string FormatCounters(const ServerCounters& counters)
{
    std::string text = "answered " + std::to_string(counters[Verdict::kAnswer]) + "\n";
    for (std::size_t i = 1; i < kVerdictCount; ++i) {
        auto verdict = static_cast<Verdict>(i);
        text += std::string("dropped ") + VerdictName(verdict) + " " +
                std::to_string(counters[verdict]) + "\n";
    }
    text += "dropped send " + std::to_string(counters.unsent) + "\n";
    return text;
}

// One thread's share of the server: its own sockets, buffers and counters.
class Server::Worker {
public:
    Worker(SocketSet sockets, int wakeFd, unsigned batch);
    void Run();
    const ServerCounters& Counters() const { return counters_; }

private:
    int ReceiveBatch(std::size_t socketIndex);
    void Answer(std::size_t socketIndex, std::size_t slot);
    void SendQueued();

    SocketSet sockets_;
    int wakeFd_;
    unsigned batch_;
    std::vector<uint8_t> requests_;
    std::vector<uint8_t> answers_;
    std::vector<sockaddr_storage> senders_;
    std::vector<iovec> requestVectors_;
    std::vector<iovec> answerVectors_;
    std::vector<mmsghdr> received_;
    std::array<std::vector<mmsghdr>, kEndpointCount> outgoing_;
    ServerCounters counters_;
};

Server::Worker::Worker(SocketSet sockets, int wakeFd, unsigned batch)
    : sockets_(std::move(sockets)),
      wakeFd_(wakeFd),
      batch_(batch),
      requests_(batch * kReceiveBufferSize),
      answers_(batch * kAnswerBufferSize),
      senders_(batch),
      requestVectors_(batch),
      answerVectors_(batch),
      received_(batch)
{
    for (unsigned slot = 0; slot < batch; ++slot) {
        requestVectors_[slot] = {&requests_[slot * kReceiveBufferSize], kReceiveBufferSize};
        answerVectors_[slot] = {&answers_[slot * kAnswerBufferSize], 0};
    }
    for (auto& queue : outgoing_) {
        queue.reserve(batch);
    }
}

void Server::Worker::Run()
{
    std::array<pollfd, kEndpointCount + 1> waits{};
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        waits[i] = {sockets_[i].Get(), POLLIN, 0};
    }
    waits[kEndpointCount] = {wakeFd_, POLLIN, 0};
    for (;;) {
        if (poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < kEndpointCount; ++i) {
            if (waits[i].revents == 0) {
                continue;
            }
            for (int round = 0; round < kRoundsPerWake; ++round) {
                if (ReceiveBatch(i) < static_cast<int>(batch_)) {
                    break;
                }
            }
        }
        if (waits[kEndpointCount].revents != 0) {
            break;
        }
    }
    // Everything that arrived before the stop still gets its answer and its count.
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        for (int round = 0; round < kDrainRounds && ReceiveBatch(i) > 0; ++round) {
        }
    }
}

int Server::Worker::ReceiveBatch(std::size_t socketIndex)
{
    for (unsigned slot = 0; slot < batch_; ++slot) {
        msghdr& header = received_[slot].msg_hdr;
        header = msghdr{};
        header.msg_name = &senders_[slot];
        header.msg_namelen = sizeof senders_[slot];
        header.msg_iov = &requestVectors_[slot];
        header.msg_iovlen = 1;
    }
    int count =
        recvmmsg(sockets_[socketIndex].Get(), received_.data(), batch_, MSG_DONTWAIT, nullptr);
    if (count <= 0) {
        return 0;
    }
    for (int slot = 0; slot < count; ++slot) {
        Answer(socketIndex, static_cast<std::size_t>(slot));
    }
    SendQueued();
    return count;
}

void Server::Worker::Answer(std::size_t socketIndex, std::size_t slot)
{
    char senderText[INET6_ADDRSTRLEN] = "";
    const sockaddr_storage& sender = senders_[slot];
    AddressText(sender, senderText, sizeof senderText);
    Response response = RespondToDatagram(&requests_[slot * kReceiveBufferSize],
                                          received_[slot].msg_len, senderText, PortOf(sender),
                                          &answers_[slot * kAnswerBufferSize], kAnswerBufferSize);
    if (response.verdict != Verdict::kAnswer) {
        ++counters_[response.verdict];
        return;
    }
    answerVectors_[slot].iov_len = response.length;
    mmsghdr message{};
    message.msg_hdr.msg_name = &senders_[slot];
    message.msg_hdr.msg_namelen = received_[slot].msg_hdr.msg_namelen;
    message.msg_hdr.msg_iov = &answerVectors_[slot];
    message.msg_hdr.msg_iovlen = 1;
    outgoing_[TargetSocket(socketIndex, response.route)].push_back(message);
}

void Server::Worker::SendQueued()
{
    for (std::size_t target = 0; target < kEndpointCount; ++target) {
        std::vector<mmsghdr>& queue = outgoing_[target];
        std::size_t next = 0;
        while (next < queue.size()) {
            int sent = sendmmsg(sockets_[target].Get(), &queue[next],
                                static_cast<unsigned>(queue.size() - next), MSG_DONTWAIT);
            if (sent > 0) {
                counters_[Verdict::kAnswer] += static_cast<uint64_t>(sent);
                next += static_cast<std::size_t>(sent);
            } else {
                // Would block or failed: this answer is lost, never waited for.
                ++counters_.unsent;
                ++next;
            }
        }
        queue.clear();
    }
}

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server()
{
    if (!threads_.empty()) {
        Stop();
    }
}

bool Server::ParseEndpoints(std::string* error)
{
    const std::string* texts[2] = {&config_.primary, &config_.secondary};
    for (std::size_t addressBit = 0; addressBit < 2; ++addressBit) {
        for (std::size_t portBit = 0; portBit < 2; ++portBit) {
            Endpoint& endpoint = endpoints_[addressBit * 2 + portBit];
            if (!ParseAddress(*texts[addressBit], &endpoint.address, &endpoint.length)) {
                *error =
                    "bad address '" + *texts[addressBit] + "': not a numeric IPv4 or IPv6 address";
                return false;
            }
        }
    }
    if (endpoints_[0].address.ss_family != endpoints_[2].address.ss_family) {
        *error = "the primary and secondary addresses must be of the same family";
        return false;
    }
    char primaryText[INET6_ADDRSTRLEN] = "";
    char secondaryText[INET6_ADDRSTRLEN] = "";
    AddressText(endpoints_[0].address, primaryText, sizeof primaryText);
    AddressText(endpoints_[2].address, secondaryText, sizeof secondaryText);
    if (std::strcmp(primaryText, secondaryText) == 0) {
        *error = "the primary and secondary addresses must differ";
        return false;
    }
    if (config_.port != 0 && config_.port == config_.altPort) {
        *error = "the port and the alternate port must differ";
        return false;
    }
    return true;
}

// Binds (A, port) and (B, port) for one port of the pair, choosing the port
// when it is configured as 0. Sockets bound here share with nobody.
bool Server::BindPortPair(std::size_t portBit, SocketSet* sockets, std::string* error)
{
    uint16_t configured = portBit == 0 ? config_.port : config_.altPort;
    Endpoint& first = endpoints_[portBit];
    Endpoint& second = endpoints_[2 | portBit];
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        SetPort(&first.address, configured);
        UniqueFd firstSocket = BindDatagramSocket(first.address, first.length, false);
        if (!firstSocket.Valid()) {
            *error = SystemError("cannot bind", EndpointText(first.address), errno);
            return false;
        }
        SetPort(&first.address, BoundPort(firstSocket.Get()));
        SetPort(&second.address, PortOf(first.address));
        UniqueFd secondSocket = BindDatagramSocket(second.address, second.length, false);
        if (secondSocket.Valid()) {
            (*sockets)[portBit] = std::move(firstSocket);
            (*sockets)[2 | portBit] = std::move(secondSocket);
            return true;
        }
        *error = SystemError("cannot bind", EndpointText(second.address), errno);
        if (configured != 0 || errno != EADDRINUSE) {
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
            sockets[i] = BindDatagramSocket(endpoints_[i].address, endpoints_[i].length, true);
            if (!sockets[i].Valid()) {
                *error = SystemError("cannot bind", EndpointText(endpoints_[i].address), errno);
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
    for (const Endpoint& endpoint : endpoints_) {
        texts.push_back(EndpointText(endpoint.address));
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
