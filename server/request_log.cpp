#include "server/request_log.h"

#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "protocol/framing.h"
#include "server/log.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// "mapping", "change-ip-port", ...; the number for any other command word,
// "-" for a datagram too short to hold one.
void CommandText(bool readable, uint32_t command, char* text, std::size_t size)
{
    const char* name = nullptr;
    switch (command) {
        case NAT_CMD_MAPPING_REQ:
            name = "mapping";
            break;
        case NAT_CMD_CHANGE_IP_PORT_REQ:
            name = "change-ip-port";
            break;
        case NAT_CMD_CHANGE_PORT_REQ:
            name = "change-port";
            break;
        case NAT_CMD_RSP:
            name = "answer";
            break;
        default:
            break;
    }
    if (!readable) {
        name = "-";
    }
    if (name != nullptr) {
        std::snprintf(text, size, "%s", name);
    } else {
        std::snprintf(text, size, "%" PRIu32, command);
    }
}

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
                        bool commandReadable, uint32_t command, const char* verdict)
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
    if (lines_ == kLinesPerSecond) {
        suppressed_.fetch_add(1, kRelaxed);
        return;
    }
    if (++lines_ == kLinesPerSecond) {
        fullSecond_.store(second, kRelaxed);
    }
    char from[INET6_ADDRSTRLEN + 10];
    char commandText[16];
    SenderText(sender, from, sizeof from);
    CommandText(commandReadable, command, commandText, sizeof commandText);
    const char* to = socket < endpoints_.size() ? endpoints_[socket].c_str() : "-";
    LogLineAt(LogPriority::kDebug, when, "request from=%s to=%s command=%s verdict=%s", from, to,
              commandText, verdict);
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
    const uint64_t suppressed = suppressed_.exchange(0, kRelaxed);
    if (suppressed > 0) {
        LogLineAt(LogPriority::kDebug, when, "%" PRIu64 " lines suppressed", suppressed);
    }
}
