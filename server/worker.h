// One worker of the detection server: a thread's own four sockets, buffers
// and counters, and the loop that takes requests in and sends the answers.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "counters.h"
#include "net.h"

// The server's four endpoints, indexed so that bit 1 is the address (A 0,
// B 1) and bit 0 the port (P 0, Q 1): the other port is index ^ 1, the other
// address and port index ^ 3.
constexpr std::size_t kEndpointCount = 4;
using SocketSet = std::array<UniqueFd, kEndpointCount>;

class Worker {
public:
    // Takes datagrams from sockets, batch at a time, until wakeFd becomes
    // readable; wakeFd stays the caller's.
    Worker(SocketSet sockets, int wakeFd, unsigned batch);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Answers until woken, then answers what its sockets still hold.
    void Run();
    const ServerCounters& Counters() const { return counters_; }

private:
    int ReceiveBatch(std::size_t socketIndex);
    void Answer(std::size_t socketIndex, std::size_t slot);
    void SendQueued();

    SocketSet sockets_;
    int wakeFd_;
    unsigned batch_;
    std::vector<uint8_t> requests_;
    std::vector<uint8_t> answers_;
    std::vector<OSAL_Inet_Addr> senders_;
    std::vector<iovec> requestVectors_;
    std::vector<iovec> answerVectors_;
    std::vector<mmsghdr> received_;
    std::array<std::vector<mmsghdr>, kEndpointCount> outgoing_;
    ServerCounters counters_;
};
