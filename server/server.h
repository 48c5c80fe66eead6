// The detection server's sockets and worker threads. It listens on two
// addresses A and B, each on two ports P and Q, and answers each request from
// the socket that its command asks for (see responder.h).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "responder.h"

// Owns one file descriptor and closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

constexpr unsigned kMaxWorkers = 256;
constexpr unsigned kMaxBatch = 256;
// Chosen by measurement with natwick-bench: see the note on I/O in server.cpp.
constexpr unsigned kDefaultBatch = 32;

struct ServerConfig {
    std::string primary = "127.0.0.1";
    std::string secondary = "127.0.0.2";
    uint16_t port = 3478;            // 0: the system chooses a free port
    uint16_t altPort = 3479;         // 0: the system chooses a free port
    unsigned workers = 1;            // threads, each with its own four sockets
    unsigned batch = kDefaultBatch;  // datagrams taken in or sent by one system call
};

struct ServerCounters {
    // Indexed by Verdict: kAnswer counts answers sent, the others drops.
    std::array<uint64_t, kVerdictCount> verdicts{};
    // Answers built but not sent: the send would block, or it failed.
    uint64_t unsent = 0;

    uint64_t& operator[](Verdict verdict) { return verdicts[static_cast<std::size_t>(verdict)]; }
    uint64_t operator[](Verdict verdict) const
    {
        return verdicts[static_cast<std::size_t>(verdict)];
    }
    void Add(const ServerCounters& other);
};

// The counters as the server prints them at exit, one "name value" per line.
std::string FormatCounters(const ServerCounters& counters);

class Server {
public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Checks the addresses and binds every socket of every worker. On failure
    // gives false and a message naming the address that failed.
    bool Open(std::string* error);
    // The four endpoints in the order (A,P) (A,Q) (B,P) (B,Q), as
    // "127.0.0.1:3478" or "[::1]:3478"; after Open, with the ports chosen.
    std::vector<std::string> Endpoints() const;
    // Starts one thread per worker; Open must have succeeded.
    void Start();
    // Wakes the workers, lets each answer what its sockets still hold, joins
    // them and gives the sum of their counters.
    ServerCounters Stop();

    // Index of each endpoint: bit 1 is the address (A 0, B 1), bit 0 the port
    // (P 0, Q 1), so the other port is index ^ 1 and the other address and
    // port index ^ 3.
    static constexpr std::size_t kEndpointCount = 4;
    using SocketSet = std::array<UniqueFd, kEndpointCount>;

private:
    class Worker;
    struct Endpoint {
        sockaddr_storage address;
        socklen_t length;
    };

    bool ParseEndpoints(std::string* error);
    bool BindExclusive(SocketSet* sockets, std::string* error);
    bool BindPortPair(std::size_t portBit, SocketSet* sockets, std::string* error);
    bool BindShared(std::string* error);

    ServerConfig config_;
    std::array<Endpoint, kEndpointCount> endpoints_{};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
};
