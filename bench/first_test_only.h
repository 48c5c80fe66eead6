// The worst case of a detection on loopback: a UDP socket on 127.0.0.1 that
// answers mapping requests with the sender's port plus one, so the path looks
// translated, and drops everything else; beside it sockets that never
// answer: on 127.0.0.2 with the same port, and on 127.0.0.1 with another one.
// Every test but the first then waits out its time.
#pragma once

#include <atomic>
#include <thread>

class FirstTestOnly {
public:
    FirstTestOnly();
    ~FirstTestOnly();
    FirstTestOnly(const FirstTestOnly&) = delete;
    FirstTestOnly& operator=(const FirstTestOnly&) = delete;

    int Port() const { return PortOf(answering_); }
    int OtherPort() const { return PortOf(silentOtherPort_); }

private:
    static int PortOf(int fd);
    static int Bound(const char* address, int port);
    void Run();

    int answering_;
    int silent_;
    int silentOtherPort_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
