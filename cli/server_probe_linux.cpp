// The probe on Linux: IP_RECVERR (IPV6_RECVERR) queues each ICMP error that
// comes back for the socket, with its type and code, to be read with
// MSG_ERRQUEUE.
// arpa/inet.h first: linux/errqueue.h uses its timespec without declaring it.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "address_text.h"
#include "cli/server_probe.h"
#include "osal_record.h"
#include "unique_fd.h"

namespace natwick_cli {
namespace {

// The origin has to be compared along with type and code, because the two protocols number them
// differently: port unreachable is type 3, code 3 in ICMP but type 1, code 4 in ICMPv6, where type
// 3 means time exceeded.
bool IsPortUnreachable(const sock_extended_err& error)
{
    return (error.ee_origin == SO_EE_ORIGIN_ICMP && error.ee_type == ICMP_DEST_UNREACH &&
            error.ee_code == ICMP_PORT_UNREACH) ||
           (error.ee_origin == SO_EE_ORIGIN_ICMP6 && error.ee_type == ICMP6_DST_UNREACH &&
            error.ee_code == ICMP6_DST_UNREACH_NOPORT);
}

// Reads one queued error; true when it is a port unreachable.
bool ReadPortUnreachable(int socket)
{
    // Receives the start of the datagram that caused the error. Nothing reads it, so truncation at
    // 64 bytes does no harm.
    unsigned char payload[64];
    iovec part = {payload, sizeof payload};
    alignas(cmsghdr) unsigned char control[512];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT returns at once when the queue is empty, so the only waiting is AwaitError's
    // poll and its deadline holds.
    if (recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        return false;
    }
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
         entry = CMSG_NXTHDR(&message, entry)) {
        const bool isError =
            (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_RECVERR) ||
            (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_RECVERR);
        // The length is checked before the copy, and memcpy is used because the control data is
        // raw bytes. The first matching entry decides the result.
        if (isError && entry->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
            sock_extended_err error;
            std::memcpy(&error, CMSG_DATA(entry), sizeof error);
            return IsPortUnreachable(error);
        }
    }
    return false;
}

// Waits until the deadline for an error on the socket.
ProbeOutcome AwaitError(int socket)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, on a clock that never steps back, so interrupted polls and unrelated errors
    // cannot lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kProbeWaitMs);
    for (;;) {
        // Recomputed on each pass: after a wake-up at 120 ms the next poll gets at most 180 of the
        // 300 ms. Less than a whole millisecond rounds down to 0 and ends the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return ProbeOutcome::kSilent;
        }
        // poll reports POLLERR without being asked; POLLIN is requested so that an answer ends the
        // wait early.
        pollfd event = {socket, POLLIN, 0};
        const int ready = poll(&event, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return ProbeOutcome::kSilent;
        }
        // Errors are looked at before data, so a port unreachable counts even if something is
        // readable too. Another kind of error has been taken off the queue by the read, and the
        // loop goes on waiting; so it does after EINTR.
        if (ready > 0 && (event.revents & POLLERR) != 0) {
            if (ReadPortUnreachable(socket)) {
                return ProbeOutcome::kPortUnreachable;
            }
        } else if (ready > 0) {
            return ProbeOutcome::kSilent;  // an answer, or something else to read
        }
    }
}

}  // namespace

ProbeOutcome ProbeServer(const ServerEndpoint& server)
{
    OSAL_Inet_Addr address;
    if (!MakeAddress(server.ipText, static_cast<uint16_t>(server.port), &address)) {
        return ProbeOutcome::kNotSent;
    }
    const bool ipv6 = OSAL_GetAddrFamily(&address) == AF_INET6;
    const UniqueFd probe(socket(OSAL_GetAddrFamily(&address), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // The order matters: error queueing is switched on before anything is sent, so that no early
    // ICMP error is missed, and connect fixes the peer that send relies on.
    if (!probe.Valid() ||
        setsockopt(probe.Get(), ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_RECVERR : IP_RECVERR,
                   &on, sizeof on) != 0 ||
        connect(probe.Get(), osal_record::SocketAddressOf(&address),
                osal_record::LengthOf(&address)) != 0) {
        return ProbeOutcome::kNotSent;
    }
    const std::vector<uint8_t> request = ProbeRequest();
    // An empty vector is how ProbeRequest reports that framing failed. A partial send counts as
    // not sent, since silence after it would tell nothing.
    if (request.empty() || send(probe.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(request.size())) {
        return ProbeOutcome::kNotSent;
    }
    return AwaitError(probe.Get());
}

}  // namespace natwick_cli
