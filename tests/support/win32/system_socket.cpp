// The tests' system sockets on Windows: Winsock, select() and the process's
// handle table.
#include "support/system_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

namespace test_support {

namespace {

SOCKET Native(intptr_t handle)
{
    return static_cast<SOCKET>(handle);
}

// address:port as a socket address of its family (numeric IPv4 or IPv6).
sockaddr_storage SocketAddress(const std::string& address, uint16_t port, int* length)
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

std::string ErrorText(int error)
{
    return "Winsock error " + std::to_string(error);
}

}  // namespace

SystemSocketsStarted::SystemSocketsStarted()
{
    WSADATA details{};
    started_ = WSAStartup(MAKEWORD(2, 2), &details) == 0;
}

SystemSocketsStarted::~SystemSocketsStarted()
{
    if (started_) {
        WSACleanup();
    }
}

UdpSocket::UdpSocket(const std::string& address, uint16_t port)
{
    if (!started_.IsStarted()) {
        throw std::runtime_error("the system's sockets could not be started");
    }
    int length = 0;
    sockaddr_storage local = SocketAddress(address, port, &length);
    const SOCKET handle = socket(local.ss_family, SOCK_DGRAM, 0);
    if (handle == INVALID_SOCKET) {
        throw std::runtime_error("socket() failed: " + ErrorText(WSAGetLastError()));
    }
    handle_ = static_cast<intptr_t>(handle);
    u_long nonBlocking = 1;
    ioctlsocket(handle, FIONBIO, &nonBlocking);
    if (bind(handle, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        bindError_ = ErrorText(WSAGetLastError());
        return;
    }
    length = sizeof local;
    getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = Describe(local).port;
    bound_ = true;
}

UdpSocket::~UdpSocket()
{
    closesocket(Native(handle_));
}

bool UdpSocket::Receive(std::vector<uint8_t>* datagram, UdpPeer* sender)
{
    datagram->resize(65536);
    sockaddr_storage from{};
    int fromLength = sizeof from;
    const int received = recvfrom(Native(handle_), reinterpret_cast<char*>(datagram->data()),
                                  static_cast<int>(datagram->size()), 0,
                                  reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received == SOCKET_ERROR) {
        datagram->clear();
        // An ICMP report of an earlier send, not a datagram: there may be
        // datagrams behind it.
        return WSAGetLastError() == WSAECONNRESET && Receive(datagram, sender);
    }
    datagram->resize(static_cast<std::size_t>(received));
    *sender = Describe(from);
    return true;
}

bool UdpSocket::SendTo(const uint8_t* data, std::size_t length, const UdpPeer& peer)
{
    int targetLength = 0;
    const sockaddr_storage target = SocketAddress(peer.address, peer.port, &targetLength);
    return sendto(Native(handle_), reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
                  reinterpret_cast<const sockaddr*>(&target), targetLength) != SOCKET_ERROR;
}

bool UdpSocket::WaitReadable(const std::vector<const UdpSocket*>& sockets, std::vector<bool>* ready,
                             int timeoutMs)
{
    if (sockets.empty() || sockets.size() > FD_SETSIZE) {
        return false;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (const UdpSocket* member : sockets) {
        FD_SET(Native(member->handle_), &readable);
    }
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int result = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit);
    ready->assign(sockets.size(), false);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        (*ready)[i] = result > 0 && FD_ISSET(Native(sockets[i]->handle_), &readable);
    }
    return result >= 0;
}

void CloseSystemSocket(intptr_t socket)
{
    closesocket(Native(socket));
}

// GetProcessHandleCount answers 0 under Wine, so the handle values that name
// an object are counted instead: they are multiples of 4, handed out from the
// lowest free one, so a long run of unused values marks the table's end.
int OpenHandleCount()
{
    constexpr uintptr_t kStep = 4;
    constexpr int kUnusedRunAtTheEnd = 512;
    int count = 0;
    int unusedRun = 0;
    for (uintptr_t value = kStep; unusedRun < kUnusedRunAtTheEnd; value += kStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            unusedRun = 0;
        } else {
            ++unusedRun;
        }
    }
    return count;
}

}  // namespace test_support
