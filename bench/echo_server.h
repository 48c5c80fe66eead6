// The benchmark's yardsticks: raw UDP echoes on loopback with the shape of
// natwick-server (one thread and one SO_REUSEPORT socket per worker) but no
// protocol work. The batched echo polls and moves up to a batch of datagrams
// per recvmmsg and sendmmsg, as the server does; the plain echo takes one
// datagram per recvfrom and sends it back with one sendto.
#pragma once

#include <thread>
#include <vector>

#include "server/net/net.h"

class EchoServer {
public:
    // Binds workers sockets to one port on 127.0.0.1 and starts their
    // threads, each pinned to one of cores (any core when empty). A batch of
    // 0 makes the plain echo.
    EchoServer(unsigned workers, unsigned batch, const std::vector<int>& cores = {});
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    const OSAL_Inet_Addr& Address() const { return address_; }

private:
    void Run(int socket) const;
    void RunPlain(int socket) const;

    unsigned batch_;
    OSAL_Inet_Addr address_;
    std::vector<UniqueFd> sockets_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::vector<std::thread> threads_;
};
