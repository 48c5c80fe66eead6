/*
 * Answers mapping requests from one thread, with a port that is deliberately off by one, and
 * leaves every other request without a reply. Two more sockets are bound but not read: a bound
 * port swallows datagrams, whereas an unbound one would draw an ICMP port-unreachable error and
 * could end a wait early. The thread starts once all three sockets exist and is joined before they
 * are closed.
 */
#include "first_test_only.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "protocol/framing.h"
#include "protocol/response_body.h"

namespace {

std::string Text(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

// The order of the members matters: Port() asks the kernel about answering_, which must already be
// bound when silent_ is initialized.
FirstTestOnly::FirstTestOnly()
    : answering_(Bound("127.0.0.1", 0)),
      silent_(Bound("127.0.0.2", Port())),
      silentOtherPort_(Bound("127.0.0.1", 0))
{
    thread_ = std::thread([this] { Run(); });
}

FirstTestOnly::~FirstTestOnly()
{
    // The thread sees the flag within one 50 ms poll; closing before the join could leave it
    // polling a closed descriptor.
    stopping_ = true;
    thread_.join();
    close(answering_);
    close(silent_);
    close(silentOtherPort_);
}

int FirstTestOnly::PortOf(int fd)
{
    // Asks the kernel, since a socket bound with port 0 learns its port only from bind.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

int FirstTestOnly::Bound(const char* address, int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &local.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error(std::string("cannot bind ") + address);
    }
    return fd;
}

void FirstTestOnly::Run()
{
    while (!stopping_) {
        pollfd wait{answering_, POLLIN, 0};
        // A timeout or an error leads back to the check of stopping_.
        if (poll(&wait, 1, 50) <= 0) {
            continue;
        }
        uint8_t request[NAT_MSG_BUFFER_SIZE];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t received = recvfrom(answering_, request, sizeof request, 0,
                                          reinterpret_cast<sockaddr*>(&sender), &length);
        uint32_t command = 0;
        uint32_t sequence = 0;
        // Datagrams too short for either header word are dropped along with the other commands.
        if (received <= 0 ||
            !ReadHeaderWord(request, std::size_t(received), NAT_OFFSET_COMMAND, &command) ||
            !ReadHeaderWord(request, std::size_t(received), NAT_OFFSET_SEQUENCE, &sequence) ||
            command != NAT_CMD_MAPPING_REQ) {
            continue;
        }
        char body[NAT_MSG_MAX_BODY];
        // A sender on port 40000 is told 40001; the cast wraps 65535 to 0.
        const std::size_t bodyLength = BuildNatRsp(
            Text(sender).c_str(), uint16_t(ntohs(sender.sin_port) + 1), body, sizeof body);
        uint8_t answer[NAT_MSG_BUFFER_SIZE];
        // The request's own sequence goes back, so the client can match the answer to it.
        const std::size_t answerLength =
            PackNatRsp(sequence, body, bodyLength, answer, sizeof answer);
        sendto(answering_, answer, answerLength, 0, reinterpret_cast<sockaddr*>(&sender), length);
    }
}
