// The probe on Windows: Winsock reports an ICMP port unreachable that comes
// back for a connected UDP socket as WSAECONNRESET on its next receive.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "server_probe.h"

namespace natwick_cli {
namespace {

// Owns one socket.
class ProbeSocket {
public:
    explicit ProbeSocket(SOCKET socket) : socket_(socket) {}
    ~ProbeSocket()
    {
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
        }
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;

    SOCKET Get() const { return socket_; }

private:
    SOCKET socket_;
};

// The socket address of a canonical numeric text and a port.
bool SocketAddress(const ServerEndpoint& server, sockaddr_storage* address, int* length)
{
    *address = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    if (inet_pton(AF_INET, server.ipText.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<u_short>(server.port));
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, server.ipText.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<u_short>(server.port));
        *length = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

ProbeOutcome ProbeServer(const ServerEndpoint& server)
{
    sockaddr_storage address;
    int length = 0;
    if (!SocketAddress(server, &address, &length)) {
        return ProbeOutcome::kNotSent;
    }
    const ProbeSocket probe(socket(address.ss_family, SOCK_DGRAM, IPPROTO_UDP));
    const DWORD waitMs = kProbeWaitMs;
    if (probe.Get() == INVALID_SOCKET ||
        setsockopt(probe.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs),
                   sizeof waitMs) != 0 ||
        connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return ProbeOutcome::kNotSent;
    }
    const std::vector<uint8_t> request = ProbeRequest();
    if (request.empty() ||
        send(probe.Get(), reinterpret_cast<const char*>(request.data()),
             static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
        return ProbeOutcome::kNotSent;
    }
    char answer[1500];
    if (recv(probe.Get(), answer, sizeof answer, 0) == SOCKET_ERROR &&
        WSAGetLastError() == WSAECONNRESET) {
        return ProbeOutcome::kPortUnreachable;
    }
    // An answer, the time-out or another error: nothing says the port is closed.
    return ProbeOutcome::kSilent;
}

}  // namespace natwick_cli
