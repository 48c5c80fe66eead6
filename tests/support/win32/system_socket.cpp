// The tests' system sockets on Windows: Winsock, select() and the process's
// handle table.
#include "support/system_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "osal_record.h"
#include "support/system_calls.h"

namespace test_support {

namespace {

// The runtime's type for sockets is signed and Winsock's is not; this cast undoes the one in
// OpenUdpSocket.
SOCKET Native(intptr_t handle)
{
    return static_cast<SOCKET>(handle);
}

}  // namespace

SystemSocketsStarted::SystemSocketsStarted()
{
    WSADATA details{};
    started_ = WSAStartup(MAKEWORD(2, 2), &details) == 0;
}

SystemSocketsStarted::~SystemSocketsStarted()
{
    // Winsock counts its starts, so each successful WSAStartup needs exactly one WSACleanup, and a
    // failed one none.
    if (started_) {
        WSACleanup();
    }
}

namespace system_calls {

intptr_t OpenUdpSocket(int family)
{
    const SOCKET handle = socket(family, SOCK_DGRAM, 0);
    // SOCKET is unsigned, so a test for a negative value would never hold; the failure is turned
    // into the -1 that SystemSocketCloser::kInvalid stands for.
    if (handle == INVALID_SOCKET) {
        return -1;
    }
    u_long nonBlocking = 1;
    // Without this mode ReceiveFrom would block on an empty queue instead of reporting it.
    ioctlsocket(handle, FIONBIO, &nonBlocking);
    return static_cast<intptr_t>(handle);
}

std::string LastErrorText()
{
    // The code is that of the thread's latest Winsock failure, so ask for it before making another
    // call.
    return "Winsock error " + std::to_string(WSAGetLastError());
}

bool Bind(intptr_t socket, const OSAL_Inet_Addr& address)
{
    return bind(Native(socket), osal_record::SocketAddressOf(&address),
                osal_record::LengthOf(&address)) == 0;
}

bool LocalAddress(intptr_t socket, OSAL_Inet_Addr* address)
{
    int length = OSAL_Inet_Addr::kSize;
    return getsockname(Native(socket), osal_record::SocketAddressOf(address), &length) == 0;
}

long ReceiveFrom(intptr_t socket, uint8_t* data, std::size_t size, OSAL_Inet_Addr* sender)
{
    for (;;) {
        // Set anew in every round, because recvfrom overwrites it with the length of the address
        // it stored.
        int length = OSAL_Inet_Addr::kSize;
        const int received =
            recvfrom(Native(socket), reinterpret_cast<char*>(data), static_cast<int>(size), 0,
                     osal_record::SocketAddressOf(sender), &length);
        // An ICMP report of an earlier send is no datagram: there may be
        // datagrams behind it.
        if (received != SOCKET_ERROR || WSAGetLastError() != WSAECONNRESET) {
            // An empty queue ends the loop too: its error is WSAEWOULDBLOCK, not WSAECONNRESET,
            // and gives -1.
            return received == SOCKET_ERROR ? -1 : received;
        }
    }
}

bool SendTo(intptr_t socket, const uint8_t* data, std::size_t length,
            const OSAL_Inet_Addr& destination)
{
    return sendto(Native(socket), reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
                  osal_record::SocketAddressOf(&destination),
                  osal_record::LengthOf(&destination)) != SOCKET_ERROR;
}

bool AcceptIpv4(intptr_t socket)
{
    const DWORD off = 0;
    // Winsock has this option on by default, so an IPv6 socket refuses mapped addresses until it
    // is cleared, which must happen before Bind.
    return setsockopt(Native(socket), IPPROTO_IPV6, IPV6_V6ONLY,
                      reinterpret_cast<const char*>(&off), sizeof off) == 0;
}

}  // namespace system_calls

bool UdpSocket::WaitReadable(const std::vector<const UdpSocket*>& sockets, std::vector<bool>* ready,
                             int timeoutMs)
{
    // Winsock's select fails when it has no socket to watch, and an fd_set has room for FD_SETSIZE
    // of them. In both cases ready is left untouched.
    if (sockets.empty() || sockets.size() > FD_SETSIZE) {
        return false;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (const UdpSocket* member : sockets) {
        FD_SET(Native(member->handle_.Get()), &readable);
    }
    // Seconds and microseconds: 1500 ms become 1 s and 500000 us. A negative timeoutMs passes no
    // limit at all, so the values computed from it are not used.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument, so no highest descriptor is worked out. The call reduces
    // readable to the sockets that have something to read.
    const int result = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit);
    ready->assign(sockets.size(), false);
    // The set is consulted only when select reported a socket, so a failure or a timeout leaves
    // every entry false.
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        (*ready)[i] = result > 0 && FD_ISSET(Native(sockets[i]->handle_.Get()), &readable);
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
    // Starts at 4, as 0 names no object. If the highest handle in use is 400, the loop ends after
    // the 512 unused values up to 2448.
    for (uintptr_t value = kStep; unusedRun < kUnusedRunAtTheEnd; value += kStep) {
        DWORD flags = 0;
        // The query serves only to learn whether the value names an object; the flags are not
        // used. Handles of every kind count, not just sockets.
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            // A gap in the table must not add up with later ones: only 512 unused values in a row
            // end the search.
            unusedRun = 0;
        } else {
            ++unusedRun;
        }
    }
    return count;
}

}  // namespace test_support
