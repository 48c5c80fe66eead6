/*
 * Moves a worker's datagrams in and out with one system call for many of them, using buffers set
 * up once. Receive fills the slots, a caller writes each answer into its slot's buffer and queues
 * it for an endpoint, and SendQueued sends and empties the queues. Queued messages point into the
 * slots' own arrays, so SendQueued must run before the next Receive overwrites the senders.
 */
#include "server/batch.h"

namespace {

// Room for the largest datagram that a step takes, and a byte more, which
// shows that a datagram was longer than that.
constexpr std::size_t kReceiveRoom = kLargestRequest + 1;
// Where each receive slot starts: a whole number of cache lines apart, so that
// the kernel copies every request to an aligned buffer.
constexpr std::size_t kRequestSlotSize = (kReceiveRoom + 63) / 64 * 64;

}  // namespace

Batch::Batch(unsigned size)
    : requests_(size * kRequestSlotSize),
      answers_(size * kLargestAnswer),
      senders_(size),
      redirected_(size),
      unsent_(size),
      requestVectors_(size),
      answerVectors_(size),
      received_(size),
      requestStarts_(size),
      requestLengths_(size)
{
    // These pointers stay valid because the vectors are never resized and the class cannot be
    // copied.
    for (unsigned slot = 0; slot < size; ++slot) {
        requestVectors_[slot] = {&requests_[slot * kRequestSlotSize], kReceiveRoom};
        requestStarts_[slot] = &requests_[slot * kRequestSlotSize];
        answerVectors_[slot] = {&answers_[slot * kLargestAnswer], 0};
    }
    for (std::size_t endpoint = 0; endpoint < kEndpointCount; ++endpoint) {
        outgoing_[endpoint].reserve(size);
        queuedSlots_[endpoint].reserve(size);
    }
}

int Batch::Receive(int socket)
{
    const unsigned size = static_cast<unsigned>(received_.size());
    // Headers are rebuilt for each call because recvmmsg writes into them, shortening msg_namelen
    // to the address it stored.
    for (unsigned slot = 0; slot < size; ++slot) {
        msghdr& header = received_[slot].msg_hdr;
        header = msghdr{};
        header.msg_name = SocketAddressOf(&senders_[slot]);
        header.msg_namelen = kSocketAddressCapacity;
        header.msg_iov = &requestVectors_[slot];
        header.msg_iovlen = 1;
    }
    const int count = recvmmsg(socket, received_.data(), size, MSG_DONTWAIT, nullptr);
    if (count <= 0) {
        return 0;
    }
    for (int slot = 0; slot < count; ++slot) {
        requestLengths_[slot] = received_[slot].msg_len;
    }
    return count;
}

// A slot has one answer vector, so it can be queued only once per round: a second call would
// change the length of the first message too.
void Batch::Queue(std::size_t slot, std::size_t length, std::size_t endpoint, uint16_t port)
{
    answerVectors_[slot].iov_len = length;
    unsent_[slot] = 0;
    OSAL_Inet_Addr* destination = &senders_[slot];
    if (port != 0) {
        redirected_[slot] = WithPort(senders_[slot], port);
        destination = &redirected_[slot];
    }
    mmsghdr message{};
    message.msg_hdr.msg_name = SocketAddressOf(destination);
    // Changing the port leaves the address family alone, so the sender's length also fits a
    // redirected answer.
    message.msg_hdr.msg_namelen = received_[slot].msg_hdr.msg_namelen;
    message.msg_hdr.msg_iov = &answerVectors_[slot];
    message.msg_hdr.msg_iovlen = 1;
    outgoing_[endpoint].push_back(message);
    queuedSlots_[endpoint].push_back(slot);
}

uint64_t Batch::SendQueued(const WorkerEndpoints& sockets)
{
    uint64_t unsent = 0;
    for (std::size_t endpoint = 0; endpoint < kEndpointCount; ++endpoint) {
        std::vector<mmsghdr>& queue = outgoing_[endpoint];
        std::size_t next = 0;
        while (next < queue.size()) {
            const int sent = sendmmsg(sockets[endpoint].Get(), &queue[next],
                                      static_cast<unsigned>(queue.size() - next), MSG_DONTWAIT);
            // sendmmsg reports an error only when its first message fails. If the third of five
            // fails, the first call returns 2, the next fails and skips that one, and a last call
            // sends the other two.
            if (sent > 0) {
                next += static_cast<std::size_t>(sent);
            } else {
                ++unsent;
                unsent_[queuedSlots_[endpoint][next]] = 1;
                ++next;
            }
        }
        // clear keeps the reserved capacity, so the next batch queues without allocating.
        queue.clear();
        queuedSlots_[endpoint].clear();
    }
    return unsent;
}
