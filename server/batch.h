// A worker's batch: the datagrams that one recvmmsg takes in from one
// endpoint, where each came from, and the answers queued for each of the
// four endpoints until one sendmmsg per endpoint sends them. Everything is
// allocated once, for the batch size: each slot has a request buffer and an
// answer buffer of its own, so that nothing is copied and nothing is
// allocated per datagram. A slot holds any datagram that a protocol step
// takes, and its answer (ruling.h): STUN's padded requests are the longest,
// and the kernel copies only the bytes that arrive, so a natwick request
// costs what it did.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/endpoints.h"
#include "server/net/net.h"
#include "server/steps/ruling.h"

class Batch {
public:
    // Room for size datagrams and their answers.
    explicit Batch(unsigned size);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Takes in up to size datagrams from socket without waiting; how many
    // (0 when none had come, or the call failed).
    int Receive(int socket);

    // The datagrams of the batch, each at the start of its slot, and their
    // lengths, as a protocol step reads them together.
    const uint8_t* const* Requests() const { return requestStarts_.data(); }
    const std::size_t* Lengths() const { return requestLengths_.data(); }
    const uint8_t* Request(std::size_t slot) const { return requestStarts_[slot]; }
    std::size_t Length(std::size_t slot) const { return requestLengths_[slot]; }
    // Where the datagram in slot came from, and the length of that socket
    // address as the system gave it.
    const OSAL_Inet_Addr& Sender(std::size_t slot) const { return senders_[slot]; }
    const OSAL_Inet_Addr* Senders() const { return senders_.data(); }
    socklen_t SenderLength(std::size_t slot) const { return received_[slot].msg_hdr.msg_namelen; }

    // Slot's own answer buffer, kLargestAnswer bytes.
    uint8_t* Answer(std::size_t slot) { return &answers_[slot * kLargestAnswer]; }
    // Queues the first length bytes of slot's answer buffer for slot's
    // sender, to leave from endpoint; to another port of the sender's
    // address when port is not 0.
    void Queue(std::size_t slot, std::size_t length, std::size_t endpoint, uint16_t port = 0);
    // Whether the answer queued for slot was not sent by the last SendQueued.
    bool Unsent(std::size_t slot) const { return unsent_[slot] != 0; }
    // Sends what is queued, from each endpoint's socket in sockets, and
    // empties the queues; gives how many answers were not sent. A send that
    // would block or fails loses its answer: a worker never waits on one.
    uint64_t SendQueued(const WorkerEndpoints& sockets);

private:
    std::vector<uint8_t> requests_;
    std::vector<uint8_t> answers_;
    std::vector<OSAL_Inet_Addr> senders_;
    // Where an answer goes when that is another port of its sender's address.
    std::vector<OSAL_Inet_Addr> redirected_;
    // Per slot: its queued answer was not sent.
    std::vector<uint8_t> unsent_;
    // Per endpoint, the slot of each queued answer.
    std::array<std::vector<std::size_t>, kEndpointCount> queuedSlots_;
    std::vector<iovec> requestVectors_;
    std::vector<iovec> answerVectors_;
    std::vector<mmsghdr> received_;
    std::vector<const uint8_t*> requestStarts_;
    std::vector<std::size_t> requestLengths_;
    std::array<std::vector<mmsghdr>, kEndpointCount> outgoing_;
};
