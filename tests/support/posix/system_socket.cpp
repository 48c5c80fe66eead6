// The tests' system sockets on POSIX: BSD sockets, poll() and /proc.
#include "support/system_socket.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "osal_record.h"
#include "support/system_calls.h"

namespace test_support {

// Nothing has to be started here, so IsStarted() is true from the outset and the UdpSocket
// constructor never throws for that reason on this platform.
SystemSocketsStarted::SystemSocketsStarted() : started_(true) {}

SystemSocketsStarted::~SystemSocketsStarted() = default;

namespace system_calls {

intptr_t OpenUdpSocket(int family)
{
    // Both flags take effect with the call itself: SOCK_NONBLOCK makes ReceiveFrom return at once
    // on an empty queue, and SOCK_CLOEXEC keeps the descriptor out of programs that the process
    // executes.
    return socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

std::string LastErrorText()
{
    // errno holds only the latest failure, so this has to run before another call can overwrite
    // it.
    return std::strerror(errno);
}

bool Bind(intptr_t socket, const OSAL_Inet_Addr& address)
{
    return bind(static_cast<int>(socket), osal_record::SocketAddressOf(&address),
                osal_record::LengthOf(&address)) == 0;
}

bool LocalAddress(intptr_t socket, OSAL_Inet_Addr* address)
{
    // In and out: the room in the record on entry, which must do for either family, and the
    // address's real length afterwards.
    socklen_t length = OSAL_Inet_Addr::kSize;
    return getsockname(static_cast<int>(socket), osal_record::SocketAddressOf(address), &length) ==
           0;
}

long ReceiveFrom(intptr_t socket, uint8_t* data, std::size_t size, OSAL_Inet_Addr* sender)
{
    socklen_t length = OSAL_Inet_Addr::kSize;
    // An empty datagram gives 0, which Receive takes as success; only a negative result means that
    // nothing was taken.
    return recvfrom(static_cast<int>(socket), data, size, 0, osal_record::SocketAddressOf(sender),
                    &length);
}

bool SendTo(intptr_t socket, const uint8_t* data, std::size_t length,
            const OSAL_Inet_Addr& destination)
{
    return sendto(static_cast<int>(socket), data, length, 0,
                  osal_record::SocketAddressOf(&destination),
                  osal_record::LengthOf(&destination)) >= 0;
}

bool AcceptIpv4(intptr_t socket)
{
    const int off = 0;
    // Has to come between OpenUdpSocket and Bind, since the option can no longer be changed on a
    // bound socket.
    return setsockopt(static_cast<int>(socket), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

}  // namespace system_calls

bool UdpSocket::WaitReadable(const std::vector<const UdpSocket*>& sockets, std::vector<bool>* ready,
                             int timeoutMs)
{
    std::vector<pollfd> waits;
    for (const UdpSocket* member : sockets) {
        waits.push_back(pollfd{static_cast<int>(member->handle_.Get()), POLLIN, 0});
    }
    int result = -1;
    do {
        // A signal may interrupt the wait; it then starts again with the full timeoutMs.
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
        // Distinct from 0, which is a valid count.
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminating zero, so the text is built from the returned length. A
        // target cut at 63 bytes still shows its prefix, and "." and ".." are no links and fail
        // here.
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length > 0 &&
            std::string(target, static_cast<std::size_t>(length)).rfind("socket:", 0) == 0) {
            // Only sockets are counted, by link targets such as "socket:[12345]"; files, pipes and
            // the descriptor that opendir itself holds are left out.
            ++count;
        }
    }
    closedir(directory);
    return count;
}

}  // namespace test_support
