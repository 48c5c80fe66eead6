// The tests' system sockets on Windows: Winsock, select() and the process's
// handle table.
#include "support/system_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "common/record.h"

namespace test_support {

namespace {

SOCKET Native(intptr_t handle)
{
    return static_cast<SOCKET>(handle);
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
    OSAL_Inet_Addr local = RecordOf({address, port});
    const SOCKET handle = socket(OSAL_GetAddrFamily(&local), SOCK_DGRAM, 0);
    if (handle == INVALID_SOCKET) {
        throw std::runtime_error("socket() failed: " + ErrorText(WSAGetLastError()));
    }
    handle_.Reset(static_cast<intptr_t>(handle));
    u_long nonBlocking = 1;
    ioctlsocket(handle, FIONBIO, &nonBlocking);
    if (bind(handle, osal_record::SocketAddressOf(&local), osal_record::LengthOf(&local)) != 0) {
        bindError_ = ErrorText(WSAGetLastError());
        return;
    }
    int length = OSAL_Inet_Addr::kSize;
    getsockname(handle, osal_record::SocketAddressOf(&local), &length);
    port_ = PeerOf(local).port;
    bound_ = true;
}

UdpSocket::~UdpSocket() = default;

bool UdpSocket::Receive(std::vector<uint8_t>* datagram, UdpPeer* sender)
{
    datagram->resize(65536);
    OSAL_Inet_Addr from;
    int fromLength = OSAL_Inet_Addr::kSize;
    const int received = recvfrom(Native(handle_.Get()), reinterpret_cast<char*>(datagram->data()),
                                  static_cast<int>(datagram->size()), 0,
                                  osal_record::SocketAddressOf(&from), &fromLength);
    if (received == SOCKET_ERROR) {
        datagram->clear();
        // An ICMP report of an earlier send, not a datagram: there may be
        // datagrams behind it.
        return WSAGetLastError() == WSAECONNRESET && Receive(datagram, sender);
    }
    datagram->resize(static_cast<std::size_t>(received));
    *sender = PeerOf(from);
    return true;
}

bool UdpSocket::SendTo(const uint8_t* data, std::size_t length, const UdpPeer& peer)
{
    const OSAL_Inet_Addr target = RecordOf(peer);
    return sendto(Native(handle_.Get()), reinterpret_cast<const char*>(data),
                  static_cast<int>(length), 0, osal_record::SocketAddressOf(&target),
                  osal_record::LengthOf(&target)) != SOCKET_ERROR;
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
        FD_SET(Native(member->handle_.Get()), &readable);
    }
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int result = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit);
    ready->assign(sockets.size(), false);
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
