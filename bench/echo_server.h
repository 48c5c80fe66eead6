// The benchmark's yardstick: a raw UDP echo on loopback with the same shape as
// natwick-server (one thread and one SO_REUSEPORT socket per worker, poll,
// recvmmsg and sendmmsg in batches of the same size), but no protocol work.
#pragma once

#include <thread>
#include <vector>

#include "net.h"

class EchoServer {
public:
    // Binds workers sockets to one port on 127.0.0.1 and starts their threads.
    EchoServer(unsigned workers, unsigned batch);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    const OSAL_Inet_Addr& Address() const { return address_; }

private:
    void Run(int socket) const;

    unsigned batch_;
    OSAL_Inet_Addr address_;
    std::vector<UniqueFd> sockets_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::vector<std::thread> threads_;
};
