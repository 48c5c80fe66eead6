// What natwick-server's flags set: the server's own configuration
// (ServerConfig), what its main thread does beside it (ServeOptions), and
// every default and bound that a flag has. A leaf, that includes nothing of
// the server: the command line (arguments.cpp) needs nothing else of it, and
// each part that a flag bounds takes that bound from here. The parts keep
// the constants that no flag sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Worker threads (--workers): one per core by default, at most 256.
constexpr unsigned kMaxWorkers = 256;
// Datagrams taken in or sent by one system call (--batch). The default was
// chosen by measurement with natwick-bench: see the note on I/O in worker.cpp.
constexpr unsigned kMaxBatch = 256;
constexpr unsigned kDefaultBatch = 32;

// The per-source rate limit (--rate-limit, --rate-burst). By default a
// source may send 6,000 requests a second, 100 detections a second from the
// hosts behind one large NAT, with a burst of 120.
// A detection sends at most 60 requests when nothing is lost: two tests
// unanswered, each in five attempts of five copies, and two answered at
// their first attempt (25 + 25 + 5 + 5). On a lossy path a test answered
// only at its fifth attempt sends 25 copies too, so a detection sends up to
// 100. Those never come at once: an attempt that goes unanswered waits a
// second, in which the bucket refills whole at the default rate, and in
// between a detection sends at most 20 (one attempt of each of its four
// tests). A report (NatReport_Run) sends at most 60 on any path. So a host
// that runs both at once stays within the burst of 120 before the bucket
// refills: 60 + 60 without loss, 20 + 60 between refills on a lossy path.
constexpr uint32_t kDefaultRatePerSecond = 6000;
constexpr uint32_t kDefaultRateBurst = 120;
constexpr unsigned long kMaxRatePerSecond = 1000000000;
constexpr unsigned long kMaxRateBurst = 1000000;

// Sources that each worker's table holds (--rate-table): 65,536 by default,
// about 3 MiB, and 1,048,576 at most.
constexpr std::size_t kDefaultSourceTableSize = 65536;
constexpr std::size_t kMaxSourceTableSize = std::size_t(1) << 20;

// Delayed mapping requests: the longest delay accepted (--max-delay), 600 s
// by default and a day at most; and the answers owed at most, in all
// (--max-pending, shared out among the workers), to one source address
// (--max-pending-per-source): by default room for three copies for each of
// the at most 18 rungs of a client's ladder, and to one IPv6 /64
// (--max-pending-per-prefix): by default room for four such measurements at
// once, since one host or site holds a whole /64 and may take any of its
// addresses.
constexpr uint32_t kDefaultMaxDelaySeconds = 600;
constexpr unsigned long kMaxDelayLimit = 86400;
constexpr std::size_t kDefaultMaxPending = 16384;
constexpr std::size_t kDefaultMaxPendingPerSource = 64;
constexpr std::size_t kDefaultMaxPendingPerPrefix = 256;
constexpr std::size_t kMaxPendingLimit = std::size_t(1) << 22;

// Seconds between two rounds of counters (--stats-interval), at most; and the
// round of a metrics file when no --stats-interval is given.
constexpr unsigned long kMaxStatsInterval = 86400;
constexpr unsigned kMetricsInterval = 10;
// The longest --metrics-file: PATH_MAX less the room for the temporary
// file's name beside it.
constexpr std::size_t kMaxPathLength = 4000;

struct ServerConfig {
    std::string primary = "127.0.0.1";
    std::string secondary = "127.0.0.2";
    uint16_t port = 3478;            // 0: the system chooses a free port
    uint16_t altPort = 3479;         // 0: the system chooses a free port
    unsigned workers = 1;            // threads, each with its own four sockets
    unsigned batch = kDefaultBatch;  // datagrams taken in or sent by one system call
    // The per-source rate limit, which each worker applies to the sources
    // that the kernel steers to it.
    bool rateLimit = true;
    uint32_t ratePerSecond = kDefaultRatePerSecond;
    uint32_t rateBurst = kDefaultRateBurst;
    // Sources that each worker's table holds.
    std::size_t sourceTableSize = kDefaultSourceTableSize;
    // Delayed mapping requests: the longest delay accepted, and the answers
    // owed at most, in all (shared out evenly among the workers), to one
    // source address and, within each worker, to one IPv6 /64.
    uint32_t maxDelaySeconds = kDefaultMaxDelaySeconds;
    std::size_t maxPending = kDefaultMaxPending;
    std::size_t maxPendingPerSource = kDefaultMaxPendingPerSource;
    std::size_t maxPendingPerPrefix = kDefaultMaxPendingPerPrefix;
    // --verbose: log each request that a worker decides on, rate-limited.
    bool verbose = false;
    // STUN Binding requests answered on the same four sockets, under the same
    // rate limit and source table (--no-stun: off); SOFTWARE in STUN's
    // answers (--stun-software), the server's name and version.
    bool stun = true;
    bool stunSoftware = false;
};

// The bounds in force once the server has opened, for the metrics to give
// beside what they bound: the per-source rate limit (rateLimit false
// without one), the sources that the workers' tables hold together, the
// delayed answers that the workers may owe together and to one source (the
// share of --max-pending that each worker takes, rounded down, and
// --max-pending-per-source within it), and the longest delay.
struct ServerLimits {
    bool rateLimit = false;
    uint32_t ratePerSecond = 0;
    uint32_t rateBurst = 0;
    uint64_t sourceTableEntries = 0;
    uint64_t pendingAnswers = 0;
    uint64_t pendingPerSource = 0;
    uint64_t pendingPerPrefix = 0;
    uint32_t maxDelaySeconds = 0;
};

struct ServeOptions {
    ServerConfig server;
    bool timestamps = false;     // --timestamps
    unsigned statsInterval = 0;  // seconds between two rounds of the below; 0: none
    bool logStats = false;       // each round logs the counters
    std::string metricsFile;     // each round rewrites it; empty: none
    std::string metricsListen;   // ADDRESS:PORT that serves GET /metrics; empty: none
};
