// Datagram sockets on Windows: Winsock, with WSAGetLastError as the last
// socket error.
#include <climits>

#include "osal.h"
#include "win32/internal.h"

using osal_backend::Fail;
using osal_backend::ToNative;
using osal_record::StoreAddress;

#if !defined(SIO_UDP_CONNRESET)
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace {

// Winsock turns an ICMP "port unreachable" for an earlier send into a
// WSAECONNRESET on a later receive, and wakes a wait for it. A datagram
// socket on POSIX sees nothing of the kind unless it is connected, and the
// exchange expects that: switch it off. Refused where unknown, which is
// harmless.
void IgnoreUnreachableReports(SOCKET socket)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
}

int ClampedLength(int length)
{
    return length < 0 ? 0 : length;
}

}  // namespace

extern "C" {

OSAL_Socket OSAL_CreateSocket(int family, int type, int protocol)
{
    if (type != OSAL_SOCK_DGRAM) {
        return Fail(WSAEPROTOTYPE);
    }
    SOCKET handle = socket(family, SOCK_DGRAM, protocol);
    if (handle == INVALID_SOCKET) {
        return OSAL_INVALID_SOCKET;
    }
    // Child processes inherit nothing, as with SOCK_CLOEXEC on POSIX.
    SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    IgnoreUnreachableReports(handle);
    return static_cast<OSAL_Socket>(handle);
}

int OSAL_CloseSocket(OSAL_Socket socket, int /*flag*/)
{
    if (socket < 0) {
        return Fail(WSAENOTSOCK);
    }
    return closesocket(ToNative(socket)) == 0 ? 0 : -1;
}

int OSAL_GetLastSocketError(void)
{
    return WSAGetLastError();
}

}  // extern "C"

int osal_backend::SendDatagram(OSAL_Socket socket, const void* data, int length,
                               const sockaddr* target, socklen_t targetLength)
{
    const int sent =
        sendto(ToNative(socket), static_cast<const char*>(data), length, 0, target, targetLength);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int osal_backend::ReceiveDatagram(OSAL_Socket socket, void* data, int size, OSAL_Inet_Addr* source)
{
    sockaddr_storage sender{};
    int senderLength = sizeof sender;
    int received = recvfrom(ToNative(socket), static_cast<char*>(data), size, 0,
                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received == SOCKET_ERROR) {
        // A datagram longer than the buffer fills it and reports WSAEMSGSIZE;
        // POSIX gives the truncated datagram, and so does this runtime.
        if (WSAGetLastError() != WSAEMSGSIZE) {
            return -1;
        }
        received = ClampedLength(size);
    }
    if (source != nullptr) {
        StoreAddress(sender, senderLength, source);
    }
    return received;
}
