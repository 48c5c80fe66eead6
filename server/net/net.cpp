#include "net.h"

#include <netinet/in.h>

#include <cerrno>

static_assert(sizeof(sockaddr_in6) <= kSocketAddressCapacity,
              "a record holds an IPv6 socket address in place");

bool MakeAddress(const std::string& text, uint16_t port, OSAL_Inet_Addr* address)
{
    return OSAL_MakeAddrByString(AF_INET, text.c_str(), port, address) == 0 ||
           OSAL_MakeAddrByString(AF_INET6, text.c_str(), port, address) == 0;
}

OSAL_Inet_Addr WithPort(const OSAL_Inet_Addr& address, uint16_t port)
{
    OSAL_Inet_Addr moved;
    OSAL_MakeAddrByString(OSAL_GetAddrFamily(&address), AddressText(address).c_str(), port, &moved);
    return moved;
}

std::string AddressText(const OSAL_Inet_Addr& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    OSAL_GetAddrString(&address, text, sizeof text);
    return text;
}

std::string EndpointText(const OSAL_Inet_Addr& address)
{
    const std::string port = std::to_string(OSAL_GetAddrPort(&address));
    if (OSAL_GetAddrFamily(&address) == AF_INET6) {
        return "[" + AddressText(address) + "]:" + port;
    }
    return AddressText(address) + ":" + port;
}

bool IsWildcard(const OSAL_Inet_Addr& address)
{
    const std::string text = AddressText(address);
    return text == "0.0.0.0" || text == "::";
}

sockaddr* SocketAddressOf(OSAL_Inet_Addr* address)
{
    return static_cast<sockaddr*>(address->Data());
}

UniqueFd BindDatagramSocket(const OSAL_Inet_Addr& address, bool shared)
{
    const int family = OSAL_GetAddrFamily(&address);
    UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
        return socket;
    }
    int on = 1;
    if (family == AF_INET6) {
        setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (shared && setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return UniqueFd();
    }
    int bufferBytes = kSocketBufferBytes;
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(socket.Get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    if (OSAL_Bind(socket.Get(), &address) != 0) {
        const int error = OSAL_GetLastSocketError();
        socket.Reset();
        errno = error;
    }
    return socket;
}

uint16_t BoundPort(int socket)
{
    OSAL_Inet_Addr local;
    if (OSAL_GetAddrBySockFd(socket, &local, nullptr) != 0) {
        return 0;
    }
    return static_cast<uint16_t>(OSAL_GetAddrPort(&local));
}
