#include "server/batch.h"

namespace {

// Where each receive slot starts: a whole number of cache lines apart, so that
// the kernel copies every request to an aligned buffer.
constexpr std::size_t kRequestSlotSize = (kReceiveBufferSize + 63) / 64 * 64;

}  // namespace

Batch::Batch(unsigned size)
    : requests_(size * kRequestSlotSize),
      answers_(size * kAnswerBufferSize),
      senders_(size),
      requestVectors_(size),
      answerVectors_(size),
      received_(size),
      requestStarts_(size),
      requestLengths_(size)
{
    for (unsigned slot = 0; slot < size; ++slot) {
        requestVectors_[slot] = {&requests_[slot * kRequestSlotSize], kReceiveBufferSize};
        requestStarts_[slot] = &requests_[slot * kRequestSlotSize];
        answerVectors_[slot] = {&answers_[slot * kAnswerBufferSize], 0};
    }
    for (auto& queue : outgoing_) {
        queue.reserve(size);
    }
}

int Batch::Receive(int socket)
{
    const unsigned size = static_cast<unsigned>(received_.size());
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

void Batch::Queue(std::size_t slot, std::size_t length, std::size_t endpoint)
{
    answerVectors_[slot].iov_len = length;
    mmsghdr message{};
    message.msg_hdr.msg_name = SocketAddressOf(&senders_[slot]);
    message.msg_hdr.msg_namelen = received_[slot].msg_hdr.msg_namelen;
    message.msg_hdr.msg_iov = &answerVectors_[slot];
    message.msg_hdr.msg_iovlen = 1;
    outgoing_[endpoint].push_back(message);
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
            if (sent > 0) {
                next += static_cast<std::size_t>(sent);
            } else {
                ++unsent;
                ++next;
            }
        }
        queue.clear();
    }
    return unsent;
}
