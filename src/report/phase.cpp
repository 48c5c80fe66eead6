// The timing of a report's phase: three copies per test at fixed points of
// the wait, one wait over all sockets, answers matched by sequence and socket.
#include "report/phase.h"

#include <cstring>

std::atomic<uint16_t> g_reportSequence{1};

namespace {

constexpr int kCopies = 3;
constexpr uint64_t kMicrosPerSecond = 1000000;

struct PhaseClock {
    uint64_t start;
    uint64_t waitMicros;

    // When copy (0, 1 or 2) is due: at 0, 1/3 and 2/3 of the wait.
    uint64_t CopyDue(int copy) const
    {
        return start + waitMicros * static_cast<uint64_t>(copy) / kCopies;
    }
    uint64_t Deadline() const { return start + waitMicros; }
};

void SendCopy(const OSAL_Socket* sockets, ReportTest* tests, int count)
{
    for (int i = 0; i < count; ++i) {
        ReportTest& test = tests[i];
        // A failed send is a lost copy; the test may still be answered.
        if (!test.answered) {
            OSAL_SendTo(sockets[test.sender], test.request, test.requestLength, &test.destination);
        }
    }
}

OSAL_TimeVal Limit(uint64_t now, uint64_t until)
{
    const uint64_t left = until > now ? until - now : 0;
    return OSAL_TimeVal{static_cast<int32_t>(left / kMicrosPerSecond),
                        static_cast<int32_t>(left % kMicrosPerSecond)};
}

bool Readable(OSAL_Socket socket)
{
    OSAL_SocketSet one;
    OSAL_SocketSetZero(&one);
    OSAL_SocketSetAdd(&one, socket);
    const OSAL_TimeVal now{0, 0};
    return OSAL_Select(0, &one, nullptr, nullptr, &now) > 0;
}

// Files one datagram that socket index received under the test it answers.
void Match(int receiver, const uint8_t* datagram, int received, ReportTest* tests, int count)
{
    if (received <= 0 || received > static_cast<int>(NAT_MSG_BUFFER_SIZE)) {
        return;
    }
    const std::size_t length = static_cast<std::size_t>(received);
    for (int i = 0; i < count; ++i) {
        ReportTest& test = tests[i];
        if (!test.answered && test.receiver == receiver &&
            CarriesSequence(datagram, length, test.sequence, test.answerCommand)) {
            test.answered = true;
            std::memcpy(test.answer, datagram, length);
            test.answerLength = received;
            return;
        }
    }
}

// Takes one datagram from every readable socket.
void ReceiveReady(const OSAL_Socket* sockets, ReportTest* tests, int count)
{
    for (int socket = 0; socket < kReportSocketCount; ++socket) {
        if (!Readable(sockets[socket])) {
            continue;
        }
        uint8_t datagram[NAT_MSG_BUFFER_SIZE];
        OSAL_Inet_Addr sender;
        const int received =
            OSAL_RecvFrom(sockets[socket], datagram, static_cast<int>(sizeof datagram), &sender);
        Match(socket, datagram, received, tests, count);
    }
}

}  // namespace

void FrameReportTest(ReportTest* test, uint32_t command)
{
    test->sequence =
        PackRequest(command, "", &g_reportSequence, test->request, &test->requestLength);
}

void RunPhase(const OSAL_Socket* sockets, ReportTest* tests, int count, uint64_t waitMicros,
              PhaseSettled settled)
{
    OSAL_SocketSet all;
    OSAL_SocketSetZero(&all);
    for (int socket = 0; socket < kReportSocketCount; ++socket) {
        OSAL_SocketSetAdd(&all, sockets[socket]);
    }
    const PhaseClock clock{OSAL_GetMonotonicMicros(), waitMicros};
    int copiesSent = 0;
    for (;;) {
        const uint64_t now = OSAL_GetMonotonicMicros();
        while (copiesSent < kCopies && now >= clock.CopyDue(copiesSent)) {
            SendCopy(sockets, tests, count);
            ++copiesSent;
        }
        if (settled(tests, count) || now >= clock.Deadline()) {
            return;
        }
        const uint64_t until = copiesSent < kCopies ? clock.CopyDue(copiesSent) : clock.Deadline();
        const OSAL_TimeVal limit = Limit(now, until);
        const int ready = OSAL_Select(0, &all, nullptr, nullptr, &limit);
        if (ready < 0) {
            // The sockets cannot be waited on: what is unanswered stays so.
            return;
        }
        if (ready > 0) {
            ReceiveReady(sockets, tests, count);
        }
    }
}
