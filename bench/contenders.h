// The contenders of a throughput point: natwick-server, the two echoes and
// the peers, each started on the point's cores with the requests it is sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "echo_server.h"
#include "load_generator.h"
#include "osal.h"
#include "peers.h"
#include "server_process.h"

// The names under which the table and the data files give each contender.
extern const char* const kNatwick;         // natwick-server without its rate limit
extern const char* const kNatwickDefault;  // natwick-server with its default limit
extern const char* const kPlainEcho;
extern const char* const kBatchedEcho;
extern const char* const kStund;
extern const char* const kCoturn;

// The datagrams that the batched echo moves per recvmmsg and sendmmsg.
constexpr unsigned kEchoBatch = 64;

// What a point measures: natwick's protocol (natwick-server sent its mapping
// requests, the echoes those, the peers their STUN), or STUN like for like
// (every server sent the same 20-byte RFC 5389 Binding request, the echoes
// that same datagram).
enum class Workload { kNatwickProtocol, kStunBinding };

// What one contender is sent, and what the load counts as its answer.
struct Traffic {
    std::vector<Datagram> requests;
    AnswerCheck check = AnswerCheck::kAny;
};

// The traffic of each contender of a workload's point.
struct WorkloadTraffic {
    Traffic natwick;
    Traffic echo;
    Traffic stund;
    Traffic coturn;
};
// natwick's protocol: its mapping requests to natwick-server and the echoes,
// every answer counted as today; RFC 3489 binding requests to stund and RFC
// 5389 ones to coturn. STUN: the 20-byte RFC 5389 Binding request to all,
// each server's answers counted only as Binding success responses with the
// request's transaction ID, each echo's only as the request itself.
WorkloadTraffic TrafficOf(Workload workload);

// What this machine can run beside natwick-server: the peers' programs ("" when
// missing) and whether the server has --no-rate-limit.
struct Environment {
    std::string stund;
    std::string turnserver;
    bool rateLimitSwitch = false;
};

// One contender of a point: a name, where it listens, what it is sent, and
// the processes or threads that keep it running.
struct Contender {
    std::string name;
    OSAL_Inet_Addr address;
    Traffic traffic;
    std::unique_ptr<test_support::ServerProcess> natwick;
    std::unique_ptr<EchoServer> echo;
    std::unique_ptr<PeerProcess> peer;
};

// natwick-server (taskset on the first cores, one worker per core), without
// its rate limit when unlimited.
std::unique_ptr<Contender> NatwickContender(const std::string& name, const std::string& server,
                                            unsigned cores, bool unlimited, Traffic traffic);
// The echo with this batch (0: the plain echo) on the first cores.
std::unique_ptr<Contender> EchoContender(const std::string& name, unsigned cores, unsigned batch,
                                         Traffic traffic);
// Debian's stund on one core.
std::unique_ptr<Contender> StundContender(const std::string& stund, Traffic traffic);
// coturn's turnserver --stun-only with a relay thread per core.
std::unique_ptr<Contender> CoturnContender(const std::string& turnserver, unsigned cores,
                                           Traffic traffic);

// natwick-server's help names --no-rate-limit once it has a rate limiter.
bool ServerHasRateLimitSwitch(const std::string& server);
