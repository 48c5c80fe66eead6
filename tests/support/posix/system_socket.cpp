// The tests' system sockets on POSIX: BSD sockets, poll() and /proc.
#include "support/system_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

// address:port as a socket address of its family (numeric IPv4 or IPv6).
sockaddr_storage SocketAddress(const std::string& address, uint16_t port, socklen_t* length)
{
    sockaddr_storage socketAddress{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&socketAddress);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
        return socketAddress;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&socketAddress);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    *length = sizeof *v4;
    return socketAddress;
}

// The numeric text and the port of a socket address.
UdpPeer Describe(const sockaddr_storage& socketAddress)
{
    char text[INET6_ADDRSTRLEN] = {};
    UdpPeer peer;
    if (socketAddress.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(socketAddress);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        peer.port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(socketAddress);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        peer.port = ntohs(v4.sin_port);
    }
    peer.address = text;
    return peer;
}

}  // namespace

SystemSocketsStarted::SystemSocketsStarted() : started_(true) {}

SystemSocketsStarted::~SystemSocketsStarted() = default;

UdpSocket::UdpSocket(const std::string& address, uint16_t port)
{
    if (!started_.IsStarted()) {
        throw std::runtime_error("the system's sockets could not be started");
    }
    socklen_t length = 0;
    sockaddr_storage local = SocketAddress(address, port, &length);
    const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket() failed: ") + std::strerror(errno));
    }
    handle_ = fd;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        bindError_ = std::strerror(errno);
        return;
    }
    length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = Describe(local).port;
    bound_ = true;
}

UdpSocket::~UdpSocket()
{
    close(static_cast<int>(handle_));
}

bool UdpSocket::Receive(std::vector<uint8_t>* datagram, UdpPeer* sender)
{
    datagram->resize(65536);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received = recvfrom(static_cast<int>(handle_), datagram->data(), datagram->size(),
                                      0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
        datagram->clear();
        return false;
    }
    datagram->resize(static_cast<std::size_t>(received));
    *sender = Describe(from);
    return true;
}

bool UdpSocket::SendTo(const uint8_t* data, std::size_t length, const UdpPeer& peer)
{
    socklen_t targetLength = 0;
    const sockaddr_storage target = SocketAddress(peer.address, peer.port, &targetLength);
    return sendto(static_cast<int>(handle_), data, length, 0,
                  reinterpret_cast<const sockaddr*>(&target), targetLength) >= 0;
}

bool UdpSocket::WaitReadable(const std::vector<const UdpSocket*>& sockets, std::vector<bool>* ready,
                             int timeoutMs)
{
    std::vector<pollfd> waits;
    for (const UdpSocket* member : sockets) {
        waits.push_back(pollfd{static_cast<int>(member->handle_), POLLIN, 0});
    }
    int result = -1;
    do {
        result = poll(waits.data(), waits.size(), timeoutMs);
    } while (result < 0 && errno == EINTR);
    ready->assign(sockets.size(), false);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        (*ready)[i] = (waits[i].revents & POLLIN) != 0;
    }
    return result >= 0;
}

void CloseSystemSocket(intptr_t socket)
{
    close(static_cast<int>(socket));
}

int OpenHandleCount()
{
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length > 0 &&
            std::string(target, static_cast<std::size_t>(length)).rfind("socket:", 0) == 0) {
            ++count;
        }
    }
    closedir(directory);
    return count;
}

}  // namespace test_support
