// One request sent with retries, and the wait for the answer that echoes it.
#include "detect/exchange.h"

#include <cstdio>
#include <cstring>

#include "protocol/framing.h"

namespace {

constexpr int kAttemptCount = 5;
constexpr int kSendsPerAttempt = 5;
// The time limit of one attempt: its first wait gets all of it, every later
// wait only what is left, so a stream of datagrams that are not the answer
// cannot stretch the attempt.
constexpr int32_t kWaitSeconds = 1;
constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint64_t kAttemptMicros = kWaitSeconds * kMicrosPerSecond;

// The caller's request and buffers for one exchange.
struct Exchange {
    OSAL_Socket socket;
    const OSAL_Inet_Addr* destination;
    const uint8_t* request;
    int32_t requestLength;
    uint8_t* answer;
    int32_t* receivedLength;
    bool requestHasSequence;
    uint32_t requestSequence;
};

// Only the last of the back-to-back sends tells whether the socket works.
bool SendCopies(const Exchange& exchange)
{
    int lastResult = -1;
    for (int copy = 0; copy < kSendsPerAttempt; ++copy) {
        lastResult = OSAL_SendTo(exchange.socket, exchange.request, exchange.requestLength,
                                 exchange.destination);
    }
    return lastResult != -1;
}

// A received datagram answers the request when it echoes the whole sequence
// word and carries NAT_CMD_RSP; sender, magic, version and body do not count.
bool IsAnswer(const Exchange& exchange, int received)
{
    if (!exchange.requestHasSequence || received < 0 ||
        received > static_cast<int>(NAT_MSG_BUFFER_SIZE)) {
        return false;
    }
    return CarriesSequence(exchange.answer, static_cast<std::size_t>(received),
                           exchange.requestSequence, NAT_CMD_RSP);
}

// What is left of the attempt until deadline; false when nothing is.
bool TimeLeft(uint64_t deadline, OSAL_TimeVal* limit)
{
    const uint64_t now = OSAL_GetMonotonicMicros();
    if (now >= deadline) {
        return false;
    }
    const uint64_t left = deadline - now;
    limit->tv_sec = static_cast<int32_t>(left / kMicrosPerSecond);
    limit->tv_usec = static_cast<int32_t>(left % kMicrosPerSecond);
    return true;
}

void ReportTimeout(int attempt)
{
    char line[128];
    std::memset(line, 0, sizeof line);
    std::snprintf(line, sizeof line, "vela: timeout for the %d times\n", attempt);
    OSAL_OutputDebugString(line);
}

// Waits and receives until the answer arrives, a wait fails, or the attempt's
// time is used up. Datagrams that are not the answer are dropped.
bool WaitForAnswer(const Exchange& exchange, int attempt)
{
    OSAL_SocketSet readSet;
    OSAL_SocketSetZero(&readSet);
    OSAL_SocketSetAdd(&readSet, exchange.socket);
    OSAL_TimeVal limit{kWaitSeconds, 0};
    const uint64_t deadline = OSAL_GetMonotonicMicros() + kAttemptMicros;
    do {
        const int ready = OSAL_Select(0, &readSet, nullptr, nullptr, &limit);
        if (ready == 0) {
            break;
        }
        if (ready == -1) {
            OSAL_OutputDebugString("vela: sock error when it is receiving data\n");
            return false;
        }
        OSAL_Inet_Addr sender;
        const int received = OSAL_RecvFrom(exchange.socket, exchange.answer,
                                           static_cast<int>(NAT_MSG_BUFFER_SIZE), &sender);
        if (IsAnswer(exchange, received)) {
            *exchange.receivedLength = received;
            return true;
        }
    } while (TimeLeft(deadline, &limit));
    ReportTimeout(attempt);
    return false;
}

bool RunAttempt(const Exchange& exchange, int attempt)
{
    if (!SendCopies(exchange)) {
        OSAL_OutputDebugString("vela: something wrong with the socket\n");
        return false;
    }
    return WaitForAnswer(exchange, attempt);
}

}  // namespace

int32_t ExchangeNatMsg(OSAL_Socket socket, const OSAL_Inet_Addr* destination,
                       const uint8_t* request, int32_t requestLength, uint8_t* answer,
                       int32_t* receivedLength)
{
    Exchange exchange{};
    exchange.socket = socket;
    exchange.destination = destination;
    exchange.request = request;
    exchange.requestLength = requestLength;
    exchange.answer = answer;
    exchange.receivedLength = receivedLength;
    const std::size_t readableRequest =
        requestLength > 0 ? static_cast<std::size_t>(requestLength) : 0;
    exchange.requestHasSequence =
        ReadHeaderWord(request, readableRequest, NAT_OFFSET_SEQUENCE, &exchange.requestSequence);
    for (int attempt = 1; attempt <= kAttemptCount; ++attempt) {
        if (RunAttempt(exchange, attempt)) {
            return 1;
        }
    }
    return 0;
}
