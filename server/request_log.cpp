/*
 * Writes one debug line per decision until the second's allowance is spent, then only counts. A
 * check of fullSecond_ without the lock turns a flood away early, while the mutex guards second_
 * and lines_ for the rest. The count goes out with the first record from another second or with a
 * flush, whichever comes first.
 */
#include "server/request_log.h"

#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "server/log.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void SenderText(const OSAL_Inet_Addr& sender, char* text, std::size_t size)
{
    char address[INET6_ADDRSTRLEN] = "";
    OSAL_GetAddrString(&sender, address, sizeof address);
    const int port = OSAL_GetAddrPort(&sender);
    if (OSAL_GetAddrFamily(&sender) == AF_INET6) {
        std::snprintf(text, size, "[%s]:%d", address, port);
    } else {
        std::snprintf(text, size, "%s:%d", address, port);
    }
}

}  // namespace

RequestLog::RequestLog(std::vector<std::string> endpoints) : endpoints_(std::move(endpoints)) {}

void RequestLog::Record(const timespec& when, const OSAL_Inet_Addr& sender, std::size_t socket,
                        const char* protocol, const char* command, const char* verdict)
{
    const int64_t second = when.tv_sec;
    if (fullSecond_.load(kRelaxed) == second) {
        suppressed_.fetch_add(1, kRelaxed);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (second != second_) {
        ReportSuppressed(when);
        second_ = second;
        lines_ = 0;
    }
    // Reached by a worker that passed the unlocked check before the tenth line was counted and
    // then waited for the mutex.
    if (lines_ == kLinesPerSecond) {
        suppressed_.fetch_add(1, kRelaxed);
        return;
    }
    // The tenth line is still written; storing its second sends later calls down the path without
    // the lock.
    if (++lines_ == kLinesPerSecond) {
        fullSecond_.store(second, kRelaxed);
    }
    char from[INET6_ADDRSTRLEN + 10];
    SenderText(sender, from, sizeof from);
    const char* to = socket < endpoints_.size() ? endpoints_[socket].c_str() : "-";
    LogLineAt(LogPriority::kDebug, when, "request from=%s to=%s protocol=%s command=%s verdict=%s",
              from, to, protocol, command, verdict);
}

void RequestLog::Flush(const timespec& now, bool final)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (final || now.tv_sec != second_) {
        ReportSuppressed(now);
    }
}

void RequestLog::ReportSuppressed(const timespec& when)
{
    // Reading and zeroing in one step loses no increment that a worker makes meanwhile without the
    // mutex.
    const uint64_t suppressed = suppressed_.exchange(0, kRelaxed);
    if (suppressed > 0) {
        LogLineAt(LogPriority::kDebug, when, "%" PRIu64 " lines suppressed", suppressed);
    }
}
