// The tests' system sockets on POSIX: BSD sockets, poll() and /proc.
#include "support/system_socket.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/record.h"

namespace test_support {

SystemSocketsStarted::SystemSocketsStarted() : started_(true) {}

SystemSocketsStarted::~SystemSocketsStarted() = default;

UdpSocket::UdpSocket(const std::string& address, uint16_t port)
{
    if (!started_.IsStarted()) {
        throw std::runtime_error("the system's sockets could not be started");
    }
    OSAL_Inet_Addr local = RecordOf({address, port});
    const int fd = socket(OSAL_GetAddrFamily(&local), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket() failed: ") + std::strerror(errno));
    }
    handle_.Reset(fd);
    if (bind(fd, osal_record::SocketAddressOf(&local), osal_record::LengthOf(&local)) != 0) {
        bindError_ = std::strerror(errno);
        return;
    }
    socklen_t length = OSAL_Inet_Addr::kSize;
    getsockname(fd, osal_record::SocketAddressOf(&local), &length);
    port_ = PeerOf(local).port;
    bound_ = true;
}

UdpSocket::~UdpSocket() = default;

bool UdpSocket::Receive(std::vector<uint8_t>* datagram, UdpPeer* sender)
{
    datagram->resize(65536);
    OSAL_Inet_Addr from;
    socklen_t fromLength = OSAL_Inet_Addr::kSize;
    const ssize_t received =
        recvfrom(static_cast<int>(handle_.Get()), datagram->data(), datagram->size(), 0,
                 osal_record::SocketAddressOf(&from), &fromLength);
    if (received < 0) {
        datagram->clear();
        return false;
    }
    datagram->resize(static_cast<std::size_t>(received));
    *sender = PeerOf(from);
    return true;
}

bool UdpSocket::SendTo(const uint8_t* data, std::size_t length, const UdpPeer& peer)
{
    const OSAL_Inet_Addr target = RecordOf(peer);
    return sendto(static_cast<int>(handle_.Get()), data, length, 0,
                  osal_record::SocketAddressOf(&target), osal_record::LengthOf(&target)) >= 0;
}

bool UdpSocket::WaitReadable(const std::vector<const UdpSocket*>& sockets, std::vector<bool>* ready,
                             int timeoutMs)
{
    std::vector<pollfd> waits;
    for (const UdpSocket* member : sockets) {
        waits.push_back(pollfd{static_cast<int>(member->handle_.Get()), POLLIN, 0});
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
