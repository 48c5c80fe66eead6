// Datagram sockets on POSIX: BSD sockets, with errno as the last socket error.
#include <fcntl.h>
#include <unistd.h>

#include "osal.h"
#include "posix/internal.h"

using osal_backend::Fail;
using osal_backend::ToNative;
using osal_record::StoreAddress;

namespace {

#if defined(MSG_NOSIGNAL)
// A send that hits a broken connection then fails with EPIPE instead of raising SIGPIPE, whose
// default action ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

extern "C" {

OSAL_Socket OSAL_CreateSocket(int family, int type, int protocol)
{
    if (type != OSAL_SOCK_DGRAM) {
        return Fail(EPROTOTYPE);
    }
#if defined(SOCK_CLOEXEC)
    // Setting the flag at creation leaves no moment in which another thread's fork and exec could
    // pass the descriptor on.
    int descriptor = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
#else
    int descriptor = socket(family, SOCK_DGRAM, protocol);
    if (descriptor >= 0) {
        fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
#endif
    return descriptor < 0 ? OSAL_INVALID_SOCKET : descriptor;
}

int OSAL_CloseSocket(OSAL_Socket socket, int /*flag*/)
{
    int descriptor = ToNative(socket);
    if (descriptor < 0) {
        return Fail(EBADF);
    }
    // Linux releases the descriptor even when close() is interrupted, so it
    // is never retried.
    return close(descriptor) == 0 ? 0 : -1;
}

int OSAL_GetLastSocketError(void)
{
    // errno is per thread and a successful call need not clear it, so the value means something
    // only right after a failure on the same thread.
    return errno;
}

}  // extern "C"

int osal_backend::SendDatagram(OSAL_Socket socket, const void* data, int length,
                               const sockaddr* target, socklen_t targetLength)
{
    for (;;) {
        ssize_t sent = sendto(ToNative(socket), data, static_cast<std::size_t>(length), kSendFlags,
                              target, targetLength);
        if (sent >= 0) {
            return static_cast<int>(sent);
        }
        // An interrupted sendto() has sent nothing, so the repeat cannot duplicate the datagram.
        if (errno != EINTR) {
            return -1;
        }
    }
}

int osal_backend::ReceiveDatagram(OSAL_Socket socket, void* data, int size, OSAL_Inet_Addr* source)
{
    for (;;) {
        sockaddr_storage sender{};
        // recvfrom() reads this as the room available and overwrites it with the address's real
        // length, so each attempt starts from the full size again.
        socklen_t senderLength = sizeof sender;
        ssize_t received = recvfrom(ToNative(socket), data, static_cast<std::size_t>(size), 0,
                                    reinterpret_cast<sockaddr*>(&sender), &senderLength);
        // Zero is an empty datagram, a success whose sender is still stored. A datagram longer
        // than size is cut: 1500 bytes into a 512-byte buffer give 512, and the rest is lost.
        if (received >= 0) {
            if (source != nullptr) {
                StoreAddress(sender, senderLength, source);
            }
            return static_cast<int>(received);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}
