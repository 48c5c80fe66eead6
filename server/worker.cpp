// Concurrency and I/O: N workers, each a thread with its own four sockets bound
// with SO_REUSEPORT, so the kernel spreads clients over the workers by their
// address and port and no two workers share a socket, a buffer or a counter.
// Each worker sleeps in poll() on its four sockets and a wake pipe, takes
// datagrams in with recvmmsg() and sends the answers with sendmmsg(), up to
// `batch` at a time; all sockets are non-blocking, so nothing ever waits on a
// send.
//
// Both halves were chosen with natwick-bench on loopback (15 cores, 149-byte
// mapping requests, shared machine, so a spread of about 10%):
// - Workers scale the answer rate where one poll loop saturates one core: about
//   110-160k answers/s with 1 worker, 220-260k with 2, and with 15 workers a
//   lossless 400k/s and 700-850k/s under flood, where the generator is the limit.
// - Batching pays because the kernel's per-call cost dominates: one worker
//   under 300k requests/s answered about 114k/s with batch 1, 150k/s with 8 to
//   16, and 155-160k/s with 32 to 64. The default of 32 sits where the gain
//   flattens out; a batch costs 64 KiB of buffers per worker and adds no
//   latency, since a receive never waits for a batch to fill.
#include "worker.h"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <utility>

#include "responder.h"

namespace {

// Receive rounds on one socket when a worker empties it before it stops.
constexpr int kDrainRounds = 4096;

std::size_t TargetSocket(std::size_t received, AnswerRoute route)
{
    switch (route) {
        case AnswerRoute::kOtherAddressOtherPort:
            return received ^ 3;
        case AnswerRoute::kSameAddressOtherPort:
            return received ^ 1;
        case AnswerRoute::kSameSocket:
            break;
    }
    return received;
}

}  // namespace

Worker::Worker(SocketSet sockets, int wakeFd, unsigned batch)
    : sockets_(std::move(sockets)),
      wakeFd_(wakeFd),
      batch_(batch),
      requests_(batch * kReceiveBufferSize),
      answers_(batch * kAnswerBufferSize),
      senders_(batch),
      requestVectors_(batch),
      answerVectors_(batch),
      received_(batch)
{
    for (unsigned slot = 0; slot < batch; ++slot) {
        requestVectors_[slot] = {&requests_[slot * kReceiveBufferSize], kReceiveBufferSize};
        answerVectors_[slot] = {&answers_[slot * kAnswerBufferSize], 0};
    }
    for (auto& queue : outgoing_) {
        queue.reserve(batch);
    }
}

void Worker::Run()
{
    std::array<pollfd, kEndpointCount + 1> waits{};
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        waits[i] = {sockets_[i].Get(), POLLIN, 0};
    }
    waits[kEndpointCount] = {wakeFd_, POLLIN, 0};
    for (;;) {
        if (poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < kEndpointCount; ++i) {
            if (waits[i].revents == 0) {
                continue;
            }
            for (int round = 0; round < kRoundsPerWake; ++round) {
                if (ReceiveBatch(i) < static_cast<int>(batch_)) {
                    break;
                }
            }
        }
        if (waits[kEndpointCount].revents != 0) {
            break;
        }
    }
    // Everything that arrived before the stop still gets its answer and its count.
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        for (int round = 0; round < kDrainRounds && ReceiveBatch(i) > 0; ++round) {
        }
    }
}

int Worker::ReceiveBatch(std::size_t socketIndex)
{
    for (unsigned slot = 0; slot < batch_; ++slot) {
        msghdr& header = received_[slot].msg_hdr;
        header = msghdr{};
        header.msg_name = SocketAddressOf(&senders_[slot]);
        header.msg_namelen = kSocketAddressCapacity;
        header.msg_iov = &requestVectors_[slot];
        header.msg_iovlen = 1;
    }
    int count =
        recvmmsg(sockets_[socketIndex].Get(), received_.data(), batch_, MSG_DONTWAIT, nullptr);
    if (count <= 0) {
        return 0;
    }
    for (int slot = 0; slot < count; ++slot) {
        Answer(socketIndex, static_cast<std::size_t>(slot));
    }
    SendQueued();
    return count;
}

void Worker::Answer(std::size_t socketIndex, std::size_t slot)
{
    const OSAL_Inet_Addr& sender = senders_[slot];
    // On the stack, not in a string: this runs for every datagram.
    char senderText[INET6_ADDRSTRLEN] = "";
    OSAL_GetAddrString(&sender, senderText, sizeof senderText);
    Response response =
        RespondToDatagram(&requests_[slot * kReceiveBufferSize], received_[slot].msg_len,
                          senderText, static_cast<uint16_t>(OSAL_GetAddrPort(&sender)),
                          &answers_[slot * kAnswerBufferSize], kAnswerBufferSize);
    if (response.verdict != Verdict::kAnswer) {
        ++counters_[response.verdict];
        return;
    }
    answerVectors_[slot].iov_len = response.length;
    mmsghdr message{};
    message.msg_hdr.msg_name = SocketAddressOf(&senders_[slot]);
    message.msg_hdr.msg_namelen = received_[slot].msg_hdr.msg_namelen;
    message.msg_hdr.msg_iov = &answerVectors_[slot];
    message.msg_hdr.msg_iovlen = 1;
    outgoing_[TargetSocket(socketIndex, response.route)].push_back(message);
}

void Worker::SendQueued()
{
    for (std::size_t target = 0; target < kEndpointCount; ++target) {
        std::vector<mmsghdr>& queue = outgoing_[target];
        std::size_t next = 0;
        while (next < queue.size()) {
            int sent = sendmmsg(sockets_[target].Get(), &queue[next],
                                static_cast<unsigned>(queue.size() - next), MSG_DONTWAIT);
            if (sent > 0) {
                counters_[Verdict::kAnswer] += static_cast<uint64_t>(sent);
                next += static_cast<std::size_t>(sent);
            } else {
                // Would block or failed: this answer is lost, never waited for.
                ++counters_.unsent;
                ++next;
            }
        }
        queue.clear();
    }
}
