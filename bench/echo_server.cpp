/*
 * Echoes UDP datagrams with one thread and one socket per worker, all sockets bound to the same
 * port. The constructor binds every socket and opens a wake pipe before it starts a thread, so the
 * threads use descriptors that no longer change. Each thread waits in poll on its own socket and
 * on the pipe's read end, then receives and returns datagrams with calls that do not block.
 * Closing the pipe's write end stops them all.
 */
#include "echo_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "load_generator.h"
#include "server/worker_tuning.h"

namespace {

// A longer datagram is cut to this size on receipt and goes back shortened.
constexpr std::size_t kDatagramSize = 2048;

UniqueFd BindShared(const OSAL_Inet_Addr& address)
{
    UniqueFd socket = BindDatagramSocket(address, true);
    if (!socket.Valid()) {
        throw std::runtime_error("cannot bind the echo server on " + EndpointText(address) + ": " +
                                 std::strerror(errno));
    }
    return socket;
}

// One thread's receive slots; each datagram goes back out of its own slot.
struct EchoSlots {
    // The vectors are sized once and must not grow later, because the message headers point into
    // the other three. A batch of 64 takes 128 KiB of buffers.
    explicit EchoSlots(unsigned batch)
        : buffers(batch * kDatagramSize), senders(batch), vectors(batch), messages(batch)
    {
    }

    // Takes in up to a batch from socket and sends each datagram back to its
    // sender; gives the count taken in.
    int EchoBatch(int socket)
    {
        // Rebuilt for every batch, since receiving overwrites the name lengths and the loop below
        // shrinks iov_len. Without this, a slot that last held 20 bytes would cut its next
        // datagram to 20.
        for (std::size_t i = 0; i < messages.size(); ++i) {
            vectors[i] = {&buffers[i * kDatagramSize], kDatagramSize};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = SocketAddressOf(&senders[i]);
            messages[i].msg_hdr.msg_namelen = kSocketAddressCapacity;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // With nothing waiting this is -1: both loops below are skipped, and the caller sees less
        // than a full batch.
        int count =
            recvmmsg(socket, messages.data(), unsigned(messages.size()), MSG_DONTWAIT, nullptr);
        for (int i = 0; i < count; ++i) {
            vectors[i].iov_len = messages[i].msg_len;
        }
        for (int next = 0; next < count;) {
            int sent = sendmmsg(socket, &messages[next], unsigned(count - next), MSG_DONTWAIT);
            // sendmmsg may send only part: after 40 of 64 the next call starts at slot 40. When
            // nothing was sent, the datagram at the front is given up, so the loop always advances
            // and a full send queue shows up as loss.
            next += sent > 0 ? sent : 1;
        }
        return count;
    }

    std::vector<uint8_t> buffers;
    std::vector<OSAL_Inet_Addr> senders;
    std::vector<iovec> vectors;
    std::vector<mmsghdr> messages;
};

}  // namespace

EchoServer::EchoServer(unsigned workers, unsigned batch, const std::vector<int>& cores)
    : batch_(batch)
{
    MakeAddress("127.0.0.1", 0, &address_);
    // The first bind chooses the port; the others join its group.
    for (unsigned i = 0; i < workers; ++i) {
        sockets_.push_back(BindShared(address_));
        address_ = WithPort(address_, BoundPort(sockets_.back().Get()));
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot create the echo server's wake pipe");
    }
    wakeRead_ = UniqueFd(wake[0]);
    wakeWrite_ = UniqueFd(wake[1]);
    for (const UniqueFd& socket : sockets_) {
        const int fd = socket.Get();
        threads_.emplace_back([this, fd, cores] {
            // Each thread may run on any core of the list, not on one of its own.
            PinThread(cores);
            if (batch_ == 0) {
                RunPlain(fd);
            } else {
                Run(fd);
            }
        });
    }
}

EchoServer::~EchoServer()
{
    wakeWrite_.Reset();  // the read end now reports hang-up to every thread
    for (auto& thread : threads_) {
        // The join has to finish before the members are destroyed, because the threads still use
        // the sockets and the pipe's read end. Hang-up is reported without being asked for and
        // persists, so one close reaches every thread.
        thread.join();
    }
}

void EchoServer::Run(int socket) const
{
    EchoSlots slots(batch_);
    std::array<pollfd, 2> waits = {{{socket, POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}}};
    while (poll(waits.data(), waits.size(), -1) >= 0 && waits[1].revents == 0) {
        // The bound brings a thread under steady load back to poll, where it notices the pipe. A
        // short batch ends the rounds early: with a batch of 64, a count of 10 means the queue was
        // drained.
        for (int round = 0; round < kRoundsPerWake; ++round) {
            if (slots.EchoBatch(socket) < int(batch_)) {
                break;
            }
        }
    }
}

// Blocking in poll, as the batched echo does, then one datagram per call.
void EchoServer::RunPlain(int socket) const
{
    std::array<pollfd, 2> waits = {{{socket, POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}}};
    std::vector<uint8_t> buffer(kDatagramSize);
    while (poll(waits.data(), waits.size(), -1) >= 0 && waits[1].revents == 0) {
        for (;;) {
            OSAL_Inet_Addr sender;
            socklen_t senderLength = kSocketAddressCapacity;
            const ssize_t received = recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                              SocketAddressOf(&sender), &senderLength);
            // Only a failure, normally an empty queue, ends the loop; an empty datagram gives 0
            // and is echoed like the others.
            if (received < 0) {
                break;
            }
            sendto(socket, buffer.data(), std::size_t(received), MSG_DONTWAIT,
                   SocketAddressOf(&sender), senderLength);
        }
    }
}
