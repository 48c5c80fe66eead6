// The scripted responder: raw POSIX sockets, so that it stays independent of
// the runtime under test (real or fake) and of its counters.
#include "integration/scripted_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "protocol/framing.h"
#include "protocol/response_body.h"

namespace scripted {

namespace {

const char* const kIpv4Addresses[kEndpointCount] = {"127.0.0.1", "127.0.0.1", "127.0.0.2",
                                                    "127.0.0.2"};
const char* const kIpv6Address = "::1";

sockaddr_in Ipv4(const char* address, uint16_t port)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    inet_pton(AF_INET, address, &socketAddress.sin_addr);
    return socketAddress;
}

// address:port as a socket address of its family (numeric IPv4 or IPv6).
sockaddr_storage SocketAddress(const char* address, uint16_t port, socklen_t* length)
{
    sockaddr_storage socketAddress{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&socketAddress);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
        return socketAddress;
    }
    *reinterpret_cast<sockaddr_in*>(&socketAddress) = Ipv4(address, port);
    *length = sizeof(sockaddr_in);
    return socketAddress;
}

// The numeric text and the port of a socket address.
void Describe(const sockaddr_storage& socketAddress, std::string* address, uint16_t* port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (socketAddress.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(socketAddress);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        *port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(socketAddress);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        *port = ntohs(v4.sin_port);
    }
    *address = text;
}

// A non-blocking UDP socket bound to address:port, or -1 with errno set.
int BoundSocket(const char* address, uint16_t port, uint16_t* boundPort)
{
    socklen_t length = 0;
    sockaddr_storage local = SocketAddress(address, port, &length);
    const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket() failed: ") + std::strerror(errno));
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        const int bindError = errno;
        close(fd);
        errno = bindError;
        return -1;
    }
    length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    std::string boundAddress;
    Describe(local, &boundAddress, boundPort);
    return fd;
}

uint32_t Shifted(uint32_t sequence, int64_t delta)
{
    return static_cast<uint32_t>(static_cast<int64_t>(sequence) + delta);
}

Datagram Framed(uint32_t sequence, const std::string& body)
{
    Datagram datagram(NAT_MSG_HEADER_SIZE + body.size() + NAT_MSG_DIGEST_SIZE);
    const std::size_t length =
        PackNatRsp(sequence, body.data(), body.size(), datagram.data(), datagram.size());
    if (length == 0) {
        throw std::runtime_error("PackNatRsp refused the answer");
    }
    datagram.resize(length);
    return datagram;
}

Datagram Header(uint32_t sequence, uint32_t command, uint32_t bodyLength)
{
    Datagram header(NAT_MSG_HEADER_SIZE, 0);
    WriteHeaderWord(header.data(), NAT_OFFSET_MAGIC, NAT_MSG_MAGIC);
    WriteHeaderWord(header.data(), NAT_OFFSET_VERSION, NAT_MSG_VERSION);
    WriteHeaderWord(header.data(), NAT_OFFSET_SEQUENCE, sequence);
    WriteHeaderWord(header.data(), NAT_OFFSET_COMMAND, command);
    WriteHeaderWord(header.data(), NAT_OFFSET_BODY_LENGTH, bodyLength);
    return header;
}

}  // namespace

const char* EndpointName(Endpoint endpoint)
{
    static const char* const kNames[kEndpointCount] = {"primary", "primary-other-port", "secondary",
                                                       "secondary-other-port"};
    return kNames[static_cast<int>(endpoint)];
}

Mapping SenderMapping(int portOffset)
{
    Mapping mapping;
    mapping.portOffset = portOffset;
    return mapping;
}

Mapping FixedMapping(const std::string& address, uint16_t port)
{
    Mapping mapping;
    mapping.address = address;
    mapping.port = port;
    return mapping;
}

Mapping SenderPortWithAddress(const std::string& address)
{
    Mapping mapping;
    mapping.address = address;
    return mapping;
}

DatagramMaker Answer(const Mapping& mapping, int64_t sequenceDelta)
{
    return [mapping, sequenceDelta](const SeenRequest& request) {
        const std::string address = mapping.address.value_or(request.senderAddress);
        const uint16_t port =
            mapping.port.value_or(static_cast<uint16_t>(request.senderPort + mapping.portOffset));
        char body[NAT_MSG_MAX_BODY];
        const std::size_t length = BuildNatRsp(address.c_str(), port, body, sizeof body);
        if (length == 0) {
            throw std::runtime_error("BuildNatRsp refused the mapping");
        }
        return Framed(Shifted(request.sequence, sequenceDelta), std::string(body, length));
    };
}

DatagramMaker AnswerWithBody(const std::string& body, int64_t sequenceDelta)
{
    return [body, sequenceDelta](const SeenRequest& request) {
        return Framed(Shifted(request.sequence, sequenceDelta), body);
    };
}

DatagramMaker RawDatagram(const std::string& body, uint32_t command, int64_t sequenceDelta)
{
    return [body, command, sequenceDelta](const SeenRequest& request) {
        Datagram datagram = Header(Shifted(request.sequence, sequenceDelta), command,
                                   static_cast<uint32_t>(body.size()));
        datagram.insert(datagram.end(), body.begin(), body.end());
        return datagram;
    };
}

DatagramMaker HeaderPrefix(std::size_t length, uint32_t command, int64_t sequenceDelta)
{
    return [length, command, sequenceDelta](const SeenRequest& request) {
        Datagram datagram = Header(Shifted(request.sequence, sequenceDelta), command, 0);
        datagram.resize(length);
        return datagram;
    };
}

ScriptedResponder::ScriptedResponder(Loopback loopback) : loopback_(loopback)
{
    Bind();
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2() failed");
    }
    thread_ = std::thread([this] { Run(); });
}

ScriptedResponder::~ScriptedResponder()
{
    Stop();
    for (int fd : sockets_) {
        close(fd);
    }
    close(wakePipe_[0]);
    close(wakePipe_[1]);
}

// The same two ports on both addresses, like the server's layout: P and Q
// come from the system on 127.0.0.1 and are then taken on 127.0.0.2 too.
// IPv6 has one loopback address, so there all four ports come from the system.
void ScriptedResponder::Bind()
{
    const bool sharedPorts = loopback_ == Loopback::kIpv4;
    for (int first = 0; first < 2; ++first) {  // kPrimary or kPrimaryOtherPort
        const int second = first + 2;          // kSecondary or kSecondaryOtherPort
        const char* firstAddress = Address(static_cast<Endpoint>(first));
        for (int tries = 0;; ++tries) {
            sockets_[first] = BoundSocket(firstAddress, 0, &ports_[first]);
            if (sockets_[first] < 0) {
                throw std::runtime_error(std::string("cannot bind ") + firstAddress + ": " +
                                         std::strerror(errno));
            }
            sockets_[second] = BoundSocket(Address(static_cast<Endpoint>(second)),
                                           sharedPorts ? ports_[first] : 0, &ports_[second]);
            if (sockets_[second] >= 0) {
                break;
            }
            close(sockets_[first]);
            if (tries == 50) {
                throw std::runtime_error("no port free on both loopback addresses");
            }
        }
    }
}

void ScriptedResponder::Run()
{
    for (;;) {
        pollfd waits[kEndpointCount + 1];
        for (int index = 0; index < kEndpointCount; ++index) {
            waits[index] = pollfd{sockets_[index], POLLIN, 0};
        }
        waits[kEndpointCount] = pollfd{wakePipe_[0], POLLIN, 0};
        if (poll(waits, kEndpointCount + 1, MillisUntilNextReply()) < 0 && errno != EINTR) {
            return;
        }
        SendDueReplies();
        const bool stopping = (waits[kEndpointCount].revents & POLLIN) != 0;
        for (int index = 0; index < kEndpointCount; ++index) {
            if (stopping || (waits[index].revents & POLLIN) != 0) {
                DrainSocket(index);
            }
        }
        if (stopping) {
            return;
        }
    }
}

void ScriptedResponder::DrainSocket(int index)
{
    for (;;) {
        Datagram datagram(65536);
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = recvfrom(sockets_[index], datagram.data(), datagram.size(), 0,
                                          reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) {
            return;
        }
        datagram.resize(static_cast<std::size_t>(received));
        Handle(index, datagram, &sender);
    }
}

void ScriptedResponder::Handle(int index, const Datagram& datagram, const void* senderAddress)
{
    const sockaddr_storage& sender = *static_cast<const sockaddr_storage*>(senderAddress);
    const socklen_t senderLength =
        sender.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const auto* senderBytes = reinterpret_cast<const uint8_t*>(&sender);
    SeenRequest request;
    request.arrived = std::chrono::steady_clock::now();
    request.arrival = static_cast<Endpoint>(index);
    ReadHeaderWord(datagram.data(), datagram.size(), NAT_OFFSET_COMMAND, &request.command);
    ReadHeaderWord(datagram.data(), datagram.size(), NAT_OFFSET_SEQUENCE, &request.sequence);
    Describe(sender, &request.senderAddress, &request.senderPort);
    request.bytes = datagram;

    std::vector<Reply> replies;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        contacted_[FilterKey(request)].push_back(std::string(Address(request.arrival)) + " " +
                                                 std::to_string(Port(request.arrival)));
        const auto key = std::make_pair(request.command, request.arrival);
        const int copy = ++copiesSeen_[key];
        const int copyOfRequest =
            ++copiesOfRequest_[request.senderAddress + " " + std::to_string(request.senderPort) +
                               " " + std::to_string(request.sequence) + " " +
                               std::to_string(request.command) + " " +
                               EndpointName(request.arrival)];
        const auto script = scripts_.find(key);
        if (script != scripts_.end() && copy > script->second.ignoredCopies &&
            copyOfRequest > script->second.lostCopiesOfEach &&
            (!script->second.answers || script->second.answers(request))) {
            replies = script->second.replies;
        }
    }
    for (const Reply& reply : replies) {
        pending_.push_back(PendingReply{
            request.arrived + reply.delay, request, reply.from, reply.datagram(request),
            std::vector<uint8_t>(senderBytes, senderBytes + senderLength)});
    }
    SendDueReplies();
}

// Replies leave when they are due and only if the imitated filter lets them
// through at that moment, as a NAT decides when a datagram arrives.
void ScriptedResponder::SendDueReplies()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingReply> later;
    for (PendingReply& reply : pending_) {
        if (reply.due > now) {
            later.push_back(std::move(reply));
            continue;
        }
        bool passes = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            passes = FilterPasses(reply.request, reply.from);
        }
        if (passes) {
            sendto(sockets_[static_cast<int>(reply.from)], reply.datagram.data(),
                   reply.datagram.size(), 0, reinterpret_cast<const sockaddr*>(reply.sender.data()),
                   static_cast<socklen_t>(reply.sender.size()));
        }
    }
    pending_ = std::move(later);
}

int ScriptedResponder::MillisUntilNextReply() const
{
    if (pending_.empty()) {
        return -1;
    }
    auto next = pending_.front().due;
    for (const PendingReply& reply : pending_) {
        next = std::min(next, reply.due);
    }
    const auto left = next - std::chrono::steady_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    return millis > 0 ? static_cast<int>(millis) : 0;
}

std::string ScriptedResponder::FilterKey(const SeenRequest& request) const
{
    return filterScope_ == FilterScope::kHostWide
               ? request.senderAddress
               : request.senderAddress + " " + std::to_string(request.senderPort);
}

bool ScriptedResponder::FilterPasses(const SeenRequest& request, Endpoint from) const
{
    if (filter_ == Filter::kNone) {
        return true;
    }
    const auto contacted = contacted_.find(FilterKey(request));
    if (contacted == contacted_.end()) {
        return false;
    }
    const std::string address = std::string(Address(from)) + " ";
    const std::string endpoint = address + std::to_string(Port(from));
    for (const std::string& destination : contacted->second) {
        const bool sameAddress = destination.rfind(address, 0) == 0;
        if (filter_ == Filter::kAddress ? sameAddress : destination == endpoint) {
            return true;
        }
    }
    return false;
}

void ScriptedResponder::SetFilter(Filter filter, FilterScope scope)
{
    std::lock_guard<std::mutex> guard(lock_);
    filter_ = filter;
    filterScope_ = scope;
}

void ScriptedResponder::SetScript(uint32_t command, Endpoint arrival, Script script)
{
    std::lock_guard<std::mutex> guard(lock_);
    scripts_[std::make_pair(command, arrival)] = std::move(script);
}

void ScriptedResponder::AnswerWith(uint32_t command, Endpoint arrival, Endpoint from,
                                   DatagramMaker datagram)
{
    Script script;
    script.replies.push_back(Reply{from, std::move(datagram)});
    SetScript(command, arrival, std::move(script));
}

void ScriptedResponder::ClearScripts()
{
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.clear();
}

const char* ScriptedResponder::Address(Endpoint endpoint) const
{
    return loopback_ == Loopback::kIpv6 ? kIpv6Address : kIpv4Addresses[static_cast<int>(endpoint)];
}

uint16_t ScriptedResponder::Port(Endpoint endpoint) const
{
    return ports_[static_cast<int>(endpoint)];
}

void ScriptedResponder::Stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    const char wake = 1;
    ssize_t written = -1;
    do {
        written = write(wakePipe_[1], &wake, 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) {
        // The thread would never wake up to be joined.
        std::abort();
    }
    thread_.join();
}

std::vector<SeenRequest> ScriptedResponder::Requests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::vector<SeenRequest> ScriptedResponder::DistinctRequests() const
{
    std::vector<SeenRequest> distinct;
    for (const SeenRequest& request : Requests()) {
        bool seen = false;
        for (const SeenRequest& earlier : distinct) {
            seen = seen ||
                   (earlier.arrival == request.arrival && earlier.sequence == request.sequence);
        }
        if (!seen) {
            distinct.push_back(request);
        }
    }
    return distinct;
}

void AnswerAsOpenHost(ScriptedResponder* responder)
{
    responder->AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                          Answer(SenderMapping()));
    responder->AnswerWith(NAT_CMD_CHANGE_IP_PORT_REQ, Endpoint::kPrimary,
                          Endpoint::kSecondaryOtherPort, Answer(SenderMapping()));
}

JunkFlood::JunkFlood(uint16_t port, std::chrono::milliseconds interval,
                     std::chrono::milliseconds maxDuration)
    : socket_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    if (socket_ < 0) {
        throw std::runtime_error("socket() failed");
    }
    thread_ =
        std::thread([this, port, interval, maxDuration] { Run(port, interval, maxDuration); });
}

JunkFlood::~JunkFlood()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    close(socket_);
}

int JunkFlood::SentCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
}

void JunkFlood::Run(uint16_t port, std::chrono::milliseconds interval,
                    std::chrono::milliseconds maxDuration)
{
    const sockaddr_in target = Ipv4("127.0.0.1", port);
    // Too short to compare, a full header of another sequence, and a
    // full-size datagram of filler.
    const Datagram junk[] = {Datagram{'a', 'b', 'c'}, Header(0xFFFFFFFFu, NAT_CMD_RSP, 0),
                             Datagram(NAT_MSG_BUFFER_SIZE, 'x')};
    const auto end = std::chrono::steady_clock::now() + maxDuration;
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        const Datagram& datagram = junk[sent_ % 3];
        sendto(socket_, datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&target), sizeof target);
        ++sent_;
        wake_.wait_for(guard, interval, [this] { return stopping_; });
    }
}

}  // namespace scripted
