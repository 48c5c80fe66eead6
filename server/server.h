// The detection server: two addresses A and B, each on two ports P and Q, and
// a number of workers that each answer on their own four sockets (see
// endpoints.h and worker.h). It checks its configuration and binds every
// socket when it opens, starts one thread per worker, and stops them again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/config.h"
#include "server/counters.h"
#include "server/endpoints.h"
#include "server/net/net.h"
#include "server/request_log.h"
#include "server/worker.h"

class Server {
public:
    // version names the server in SOFTWARE, where --stun-software asks for it.
    explicit Server(ServerConfig config, std::string version = "");
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Checks the configuration alone, binding nothing: false with a message
    // when no start could serve it, whatever the state of the network (a
    // bound out of range, an address that is no numeric address, a
    // wildcard, two addresses of different families or the same twice, the
    // source tables larger than half the host's memory).
    bool Check(std::string* error);
    // Checks the configuration and binds every socket of every worker. On
    // failure gives false and a message naming the address that failed.
    bool Open(std::string* error);
    // The four endpoints in the order (A,P) (A,Q) (B,P) (B,Q), as
    // "127.0.0.1:3478" or "[::1]:3478"; after Open, with the ports chosen.
    std::vector<std::string> Endpoints() const;
    // One of the four endpoints, indexed as Endpoints() orders them.
    const OSAL_Inet_Addr& Endpoint(std::size_t index) const { return endpoints_[index]; }
    // Starts one thread per worker, named "worker-N" from 1 (for top -H and
    // ps -L); Open must have succeeded. An idle worker sleeps at most
    // longestIdleMs (-1: as long as nothing comes), so that its heartbeat
    // moves.
    void Start(int longestIdleMs = -1);
    // Wakes the workers, lets each answer what its sockets still hold, joins
    // them and gives the sum of their counters.
    ServerCounters Stop();

    // The sum of the workers' counters as of their last batches, and the
    // drops that the kernel reports for every socket now; from the thread
    // that started the server, while it runs.
    ServerCounters Counters() const;
    // Each worker's heartbeat (Worker::Heartbeat), in the order they started.
    std::vector<uint64_t> Heartbeats() const;
    // After Open: 0 when each source address meets one worker (one worker
    // alone, or the kernel took the steering program), else the errno with
    // which the kernel refused the program; each source may then meet every
    // worker, as the kernel's hash of addresses and ports spreads its sockets.
    int SteeringError() const { return steeringError_; }
    // The bounds in force; after Open.
    ServerLimits Limits() const;
    // Whether STUN is answered beside natwick's protocol (no --no-stun).
    bool ServesStun() const { return config_.stun; }
    // The bytes of every worker's source table together, allocated at Open.
    std::size_t SourceTableBytes() const;
    // Reports lines that --verbose held back (see RequestLog::Flush); does
    // nothing without --verbose.
    void FlushRequestLog(const timespec& now, bool final);

private:
    bool ParseEndpoints(std::string* error);
    bool BindExclusive(WorkerEndpoints* sockets, std::string* error);
    bool BindPortPair(std::size_t portBit, WorkerEndpoints* sockets, std::string* error);
    bool BindShared(std::string* error);
    bool CheckSourceTableMemory(std::string* error) const;
    void AddWorker(WorkerEndpoints sockets);
    uint64_t ReceiveDrops() const;

    ServerConfig config_;
    std::string version_;
    // Indexed as the sockets of WorkerEndpoints.
    std::array<OSAL_Inet_Addr, kEndpointCount> endpoints_{};
    WorkerSettings settings_;
    std::unique_ptr<RequestLog> requestLog_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    int steeringError_ = 0;
};
