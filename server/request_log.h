// What --verbose logs: one line per datagram that a worker decided on (its
// time, sender, endpoint, protocol, command and verdict), at most kLinesPerSecond lines
// in each second of the clock over all workers together, so that a flood
// cannot flood the log; the lines held back are counted and reported as
// "N lines suppressed" once their second is over. Only a server started with
// --verbose has one; the workers call it from their threads.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "osal.h"

class RequestLog {
public:
    static constexpr unsigned kLinesPerSecond = 10;

    // The endpoint texts of the receiving sockets, indexed as a worker's sockets.
    explicit RequestLog(std::vector<std::string> endpoints);

    // Logs one decision taken at when (CLOCK_REALTIME), or counts it as
    // suppressed when this second's lines are used up. protocol is the
    // step's ("natwick", "stun"), command what it calls the request
    // ("mapping", "binding", ...).
    void Record(const timespec& when, const OSAL_Inet_Addr& sender, std::size_t socket,
                const char* protocol, const char* command, const char* verdict);
    // Reports the lines suppressed in a second that has ended by now; with
    // final, also those of the current second. From the main thread's timer.
    void Flush(const timespec& now, bool final);

private:
    void ReportSuppressed(const timespec& when);

    const std::vector<std::string> endpoints_;
    // A second whose lines are used up: the workers count the rest without the lock.
    std::atomic<int64_t> fullSecond_{-1};
    std::atomic<uint64_t> suppressed_{0};
    std::mutex mutex_;
    int64_t second_ = -1;  // under mutex_
    unsigned lines_ = 0;   // under mutex_
};
