/*
 * Binds two UDP sockets, then lets one background thread receive requests on them and send back
 * what the script holds for the request's command. Start fills in the sockets, the stop event and
 * the argument strings before it creates the thread, so the thread reads them without a lock. Run
 * waits for a readable socket and calls Answer, which reads one datagram, looks up the reply,
 * builds its body and packs it with the request's own sequence number. The destructor signals the
 * eventfd to end Run's loop.
 */
#include "integration/cli_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/framing.h"
#include "protocol/response_body.h"

namespace cli_test {
namespace {

bool MakeAddress(const std::string& ip, sockaddr_storage* address, socklen_t* length)
{
    // Leaves the port at 0, so that bind lets the system pick a free one.
    std::memset(address, 0, sizeof *address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *length = sizeof *v6;
        return true;
    }
    return false;
}

// The numeric text and port of a socket address.
void Describe(const sockaddr_storage& address, std::string* ip, uint16_t* port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        *port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        *port = ntohs(v4.sin_port);
    }
    *ip = text;
}

std::string ArgumentFor(const std::string& ip, uint16_t port)
{
    // Only IPv6 text holds a colon, and the brackets keep its colons apart from the port's: "::1"
    // with 4000 gives "[::1]:4000".
    const bool ipv6 = ip.find(':') != std::string::npos;
    return (ipv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// The body that reply asks for; the sender's address for kSender.
std::string BodyFor(const Reply& reply, const sockaddr_storage& sender)
{
    // A raw body bypasses BuildNatRsp, so malformed text goes out unaltered.
    if (reply.kind == Reply::Kind::kRawBody) {
        return reply.body;
    }
    std::string address = reply.address;
    uint16_t port = reply.port;
    if (reply.kind == Reply::Kind::kSender) {
        Describe(sender, &address, &port);
    }
    char body[NAT_MSG_MAX_BODY];
    const std::size_t length = BuildNatRsp(address.c_str(), port, body, sizeof body);
    return std::string(body, length);
}

}  // namespace

ScriptedResponder::~ScriptedResponder()
{
    // Joinable only if Start reached its end; after a failed Start just the descriptors opened so
    // far need closing.
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // An eventfd takes eight-byte writes. This one makes it readable and wakes the poll, which
        // has no timeout; join then waits for an answer in progress before the sockets close.
        if (write(stopEvent_, &one, sizeof one) == sizeof one) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    for (int fd : {sockets_[0], sockets_[1], stopEvent_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool ScriptedResponder::Start(const std::string& firstIp, const std::string& secondIp,
                              std::string* error)
{
    const std::string ips[2] = {firstIp, secondIp};
    for (int i = 0; i < 2; ++i) {
        sockaddr_storage address;
        socklen_t length = 0;
        if (!MakeAddress(ips[i], &address, &length)) {
            *error = "not a numeric address: " + ips[i];
            return false;
        }
        // Stored in the member before the check, so the destructor closes the socket even when
        // bind fails.
        sockets_[i] = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sockets_[i] < 0 ||
            bind(sockets_[i], reinterpret_cast<sockaddr*>(&address), length) != 0) {
            *error = "cannot bind " + ips[i] + ": " + std::strerror(errno);
            return false;
        }
        // getsockname needs the full capacity here and reports the port the system chose.
        length = sizeof address;
        getsockname(sockets_[i], reinterpret_cast<sockaddr*>(&address), &length);
        std::string ip;
        uint16_t port = 0;
        Describe(address, &ip, &port);
        argument_[i] = ArgumentFor(ip, port);
    }
    stopEvent_ = eventfd(0, EFD_CLOEXEC);
    if (stopEvent_ < 0) {
        *error = "no eventfd";
        return false;
    }
    // Comes last because Run copies the descriptors into its poll array once, at its start.
    thread_ = std::thread(&ScriptedResponder::Run, this);
    return true;
}

void ScriptedResponder::Run()
{
    pollfd events[3] = {
        {sockets_[0], POLLIN, 0}, {sockets_[1], POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    // A pending stop wins over requests that arrived with it: the loop ends without answering
    // them.
    while (poll(events, 3, -1) >= 0 && events[2].revents == 0) {
        for (int i = 0; i < 2; ++i) {
            if (events[i].revents & POLLIN) {
                // Reads a single datagram; if more are queued, the next poll returns at once.
                Answer(i);
            }
        }
    }
}

const Reply& ScriptedResponder::ReplyFor(int socketIndex, uint32_t command) const
{
    // Static, because the caller gets a reference that must outlive this call.
    static const Reply kSilent;
    switch (command) {
        case NAT_CMD_MAPPING_REQ:
            return socketIndex == 0 ? script_.firstMapping : script_.secondMapping;
        case NAT_CMD_CHANGE_IP_PORT_REQ:
            return script_.changeIpPort;
        case NAT_CMD_CHANGE_PORT_REQ:
            return script_.changePort;
        default:
            return kSilent;
    }
}

void ScriptedResponder::Answer(int socketIndex)
{
    uint8_t request[NAT_MSG_BUFFER_SIZE];
    sockaddr_storage sender;
    socklen_t senderLength = sizeof sender;
    const ssize_t received = recvfrom(sockets_[socketIndex], request, sizeof request, 0,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    uint32_t sequence = 0;
    uint32_t command = 0;
    // Rejects a failed receive first, since -1 cast to size_t would become a huge length.
    if (received <= 0 ||
        !ReadHeaderWord(request, static_cast<std::size_t>(received), NAT_OFFSET_SEQUENCE,
                        &sequence) ||
        !ReadHeaderWord(request, static_cast<std::size_t>(received), NAT_OFFSET_COMMAND,
                        &command)) {
        return;
    }
    const Reply& reply = ReplyFor(socketIndex, command);
    if (reply.kind == Reply::Kind::kSilent) {
        return;
    }
    const std::string body = BodyFor(reply, sender);
    uint8_t answer[NAT_MSG_BUFFER_SIZE];
    const std::size_t length =
        PackNatRsp(sequence, body.data(), body.size(), answer, sizeof answer);
    if (length > 0) {
        sendto(sockets_[socketIndex], answer, length, 0, reinterpret_cast<sockaddr*>(&sender),
               senderLength);
    }
}

}  // namespace cli_test
