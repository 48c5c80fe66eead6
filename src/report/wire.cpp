// The report library's sends, waits and receives, and the matching of what
// it receives to what it sent.
#include "report/wire.h"

#include <cstddef>

#include "protocol/delayed_request.h"
#include "protocol/framing.h"

std::atomic<uint16_t> g_reportSequence{1};

bool SocketReadable(OSAL_Socket socket)
{
    OSAL_SocketSet one;
    OSAL_SocketSetZero(&one);
    OSAL_SocketSetAdd(&one, socket);
    const OSAL_TimeVal now{0, 0};
    return OSAL_Select(0, &one, nullptr, nullptr, &now) > 0;
}

void SendCopy(OSAL_Socket socket, const OSAL_Inet_Addr& destination, const CopyRequest& request,
              uint64_t now, CopyRecord* copy)
{
    uint8_t datagram[NAT_MSG_BUFFER_SIZE];
    int32_t length = 0;
    copy->sequence =
        request.command == NAT_CMD_DELAYED_MAPPING_REQ
            ? PackDelayedMappingReq(request.delaySeconds, &g_reportSequence, datagram, &length)
            : PackRequest(request.command, "", &g_reportSequence, datagram, &length);
    copy->sentMicros = now;
    copy->answeredMicros = 0;
    copy->sendFailed = OSAL_SendTo(socket, datagram, length, &destination) != length;
}

int WaitReadable(const WireSockets& sockets, uint64_t now, uint64_t until)
{
    OSAL_SocketSet all;
    OSAL_SocketSetZero(&all);
    for (int socket = 0; socket < sockets.count; ++socket) {
        OSAL_SocketSetAdd(&all, sockets.handles[socket]);
    }
    const uint64_t left = until > now ? until - now : 0;
    const OSAL_TimeVal limit{static_cast<int32_t>(left / kMicrosPerSecond),
                             static_cast<int32_t>(left % kMicrosPerSecond)};
    return OSAL_Select(0, &all, nullptr, nullptr, &limit);
}

bool ReadReportedMapping(const uint8_t* answer, int32_t length, NatMappedAddress* mapping)
{
    return ReadAnswerMapping(answer, length, mapping) == 1 && mapping->port != 0;
}

AnswerMatch MatchAnswer(const Arrival& arrival, const AwaitedAnswers& awaited)
{
    AnswerMatch match;
    if (arrival.received <= 0 || arrival.received > static_cast<int32_t>(NAT_MSG_BUFFER_SIZE)) {
        return match;
    }
    const std::size_t length = static_cast<std::size_t>(arrival.received);
    for (int t = 0; t < awaited.count; ++t) {
        const AwaitedAnswer& test = awaited.tests[t];
        if (test.receiver != arrival.socket) {
            continue;
        }
        for (int i = 0; i < test.copyCount; ++i) {
            if (CarriesSequence(arrival.datagram, length, test.copies[i].sequence,
                                test.answerCommand)) {
                match.test = t;
                match.copy = i;
                match.answer = arrival.datagram;
                match.answerLength = arrival.received;
                return match;
            }
        }
    }
    return match;
}

void ReceivePass(const WireSockets& sockets, const ReceiveLimits& limits,
                 const AwaitedAnswers& awaited, AnswerSink* sink)
{
    for (int socket = 0; socket < sockets.count; ++socket) {
        for (int taken = 0; taken < limits.perSocket && SocketReadable(sockets.handles[socket]);
             ++taken) {
            uint8_t datagram[NAT_MSG_BUFFER_SIZE];
            Arrival arrival;
            arrival.datagram = datagram;
            arrival.socket = socket;
            arrival.received = OSAL_RecvFrom(sockets.handles[socket], datagram,
                                             static_cast<int>(sizeof datagram), &arrival.source);
            if (arrival.received < 0) {
                break;
            }
            arrival.micros = OSAL_GetMonotonicMicros();
            const AnswerMatch match = MatchAnswer(arrival, awaited);
            if (match.Found()) {
                sink->Take(arrival, match);
            }
            if (arrival.micros >= limits.until) {
                break;  // the caller has something due
            }
        }
    }
}
