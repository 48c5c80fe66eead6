// The probe on Windows: Winsock reports an ICMP port unreachable that comes
// back for a connected UDP socket as WSAECONNRESET on its next receive.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "address_text.h"
#include "cli/server_probe.h"
#include "osal_record.h"

namespace natwick_cli {
namespace {

// A Winsock socket of the probe's own: the runtime's sockets ignore the
// port unreachable reports that the probe listens for.
struct WinsockCloser {
    using Handle = SOCKET;
    static constexpr SOCKET kInvalid = INVALID_SOCKET;
    static void Close(SOCKET socket) { closesocket(socket); }
};
using ProbeSocket = OSAL_ScopedHandle<WinsockCloser>;

}  // namespace

ProbeOutcome ProbeServer(const ServerEndpoint& server)
{
    OSAL_Inet_Addr address;
    if (!MakeAddress(server.ipText, static_cast<uint16_t>(server.port), &address)) {
        return ProbeOutcome::kNotSent;
    }
    const ProbeSocket probe(socket(OSAL_GetAddrFamily(&address), SOCK_DGRAM, IPPROTO_UDP));
    const DWORD waitMs = kProbeWaitMs;
    if (!probe.Valid() ||
        setsockopt(probe.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs),
                   sizeof waitMs) != 0 ||
        connect(probe.Get(), osal_record::SocketAddressOf(&address),
                osal_record::LengthOf(&address)) != 0) {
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
