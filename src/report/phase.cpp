// The timing of a report's phase: copies spread densely over the wait, each
// with a sequence of its own; one wait over all sockets; answers matched by
// sequence and socket; silence given up on only when it is evidence.
#include "report/phase.h"

#include <cstring>

std::atomic<uint16_t> g_reportSequence{1};

namespace {

constexpr int kCopiesPerWait = 10;
constexpr int kMinCopies = 3;
constexpr uint64_t kMicrosPerSecond = 1000000;

LossEstimate LedgerLoss(const ReportLedger& ledger, uint64_t now)
{
    CopyHistory histories[kMaxReportTests];
    for (int i = 0; i < ledger.count; ++i) {
        histories[i] = ledger.tests[i]->History();
    }
    return EstimateLoss(histories, ledger.count, now);
}

struct Phase {
    const OSAL_Socket* sockets;
    ReportTest* tests;
    int count;
    ReportLedger* ledger;
    int firstInLedger;  // the ledger's index of tests[0]
    PhaseLimits limits;
    uint64_t start;
    uint64_t spacing;  // between two copies of a test

    bool Done(const ReportTest& test) const { return test.answered || test.givenUp; }
    uint64_t CopyDue(const ReportTest& test) const
    {
        return start + spacing * static_cast<uint64_t>(test.copyCount);
    }
    bool MaySend(const ReportTest& test) const
    {
        const bool deciding = limits.decidingTest >= 0 && &test == &tests[limits.decidingTest];
        const int requestLimit = deciding ? kReportRequestBudget : limits.requestLimit;
        return !Done(test) && test.copyCount < test.maxCopies &&
               (!test.toServer || ledger->serverRequests < requestLimit);
    }
};

// A fresh datagram with a sequence of its own for every copy. A failed send
// is a lost copy; the test may still be answered.
void SendCopy(const Phase& phase, ReportTest* test, uint64_t now)
{
    uint8_t request[NAT_MSG_BUFFER_SIZE];
    int32_t length = 0;
    CopyRecord& copy = test->copies[test->copyCount++];
    copy.sequence = PackRequest(test->command, "", &g_reportSequence, request, &length);
    copy.sentMicros = now;
    copy.answeredMicros = 0;
    if (test->toServer) {
        ++phase.ledger->serverRequests;
    }
    OSAL_SendTo(phase.sockets[test->sender], request, length, &test->destination);
}

void SendDueCopies(const Phase& phase, uint64_t now)
{
    for (int i = 0; i < phase.count; ++i) {
        ReportTest& test = phase.tests[i];
        if (phase.MaySend(test) && now >= phase.CopyDue(test)) {
            SendCopy(phase, &test, now);
        }
    }
}

// An unanswered test is given up at the end of the wait when its silence is
// evidence; when it is not, more copies go out until it is, until no more
// may go (then once the last had time for its answer), or until the cap.
void GiveUpWhereSilenceIsEvidence(const Phase& phase, uint64_t now)
{
    if (now < phase.start + phase.ledger->waitMicros) {
        return;
    }
    const LossEstimate loss = LedgerLoss(*phase.ledger, now);
    for (int i = 0; i < phase.count; ++i) {
        ReportTest& test = phase.tests[i];
        if (phase.Done(test)) {
            continue;
        }
        const int settled = SettledCopies(test.History(), loss, now);
        const bool evidence = settled >= kMinCopies && SilenceIsEvidence(settled, loss);
        const bool exhausted = !phase.MaySend(test) &&
                               (test.copyCount == 0 ||
                                now >= test.copies[test.copyCount - 1].sentMicros + phase.spacing);
        test.givenUp = evidence || exhausted || now >= phase.limits.extendUntil;
    }
}

OSAL_TimeVal Limit(uint64_t now, uint64_t until)
{
    const uint64_t left = until > now ? until - now : 0;
    return OSAL_TimeVal{static_cast<int32_t>(left / kMicrosPerSecond),
                        static_cast<int32_t>(left % kMicrosPerSecond)};
}

// The next moment at which a copy is due or a test may be given up.
uint64_t NextEvent(const Phase& phase, uint64_t now)
{
    uint64_t next = now + phase.spacing;
    const uint64_t waitEnd = phase.start + phase.ledger->waitMicros;
    if (waitEnd > now && waitEnd < next) {
        next = waitEnd;
    }
    for (int i = 0; i < phase.count; ++i) {
        const ReportTest& test = phase.tests[i];
        if (phase.MaySend(test) && phase.CopyDue(test) < next) {
            next = phase.CopyDue(test) > now ? phase.CopyDue(test) : now;
        }
    }
    return next < phase.limits.extendUntil ? next : phase.limits.extendUntil;
}

// Files one datagram that socket index received under the copy it answers:
// a test of this phase takes it as its answer; a test of an earlier phase
// only learns that its copy was not lost.
void Match(const Phase& phase, int receiver, const uint8_t* datagram, int received, uint64_t now)
{
    if (received <= 0 || received > static_cast<int>(NAT_MSG_BUFFER_SIZE)) {
        return;
    }
    const std::size_t length = static_cast<std::size_t>(received);
    for (int t = 0; t < phase.ledger->count; ++t) {
        ReportTest& test = *phase.ledger->tests[t];
        if (test.receiver != receiver) {
            continue;
        }
        for (int i = 0; i < test.copyCount; ++i) {
            CopyRecord& copy = test.copies[i];
            if (!CarriesSequence(datagram, length, copy.sequence, test.answerCommand)) {
                continue;
            }
            if (copy.answeredMicros == 0) {
                copy.answeredMicros = now > copy.sentMicros ? now : copy.sentMicros + 1;
            }
            if (t >= phase.firstInLedger && !test.answered && !test.givenUp) {
                test.answered = true;
                std::memcpy(test.answer, datagram, length);
                test.answerLength = received;
            }
            return;
        }
    }
}

// Takes one datagram from every readable socket.
void ReceiveReady(const Phase& phase)
{
    for (int socket = 0; socket < kReportSocketCount; ++socket) {
        if (!SocketReadable(phase.sockets[socket])) {
            continue;
        }
        uint8_t datagram[NAT_MSG_BUFFER_SIZE];
        OSAL_Inet_Addr sender;
        const int received = OSAL_RecvFrom(phase.sockets[socket], datagram,
                                           static_cast<int>(sizeof datagram), &sender);
        Match(phase, socket, datagram, received, OSAL_GetMonotonicMicros());
    }
}

bool AllDone(const Phase& phase)
{
    for (int i = 0; i < phase.count; ++i) {
        if (!phase.Done(phase.tests[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool SocketReadable(OSAL_Socket socket)
{
    OSAL_SocketSet one;
    OSAL_SocketSetZero(&one);
    OSAL_SocketSetAdd(&one, socket);
    const OSAL_TimeVal now{0, 0};
    return OSAL_Select(0, &one, nullptr, nullptr, &now) > 0;
}

LossEstimate ReportLedger::Loss(uint64_t now) const
{
    return LedgerLoss(*this, now);
}

void RunPhase(const OSAL_Socket* sockets, ReportTest* tests, int count, ReportLedger* ledger,
              const PhaseLimits& limits, PhaseSettled settled)
{
    const int firstInLedger = ledger->count;
    if (count > kMaxReportTests - firstInLedger) {
        count = kMaxReportTests - firstInLedger;
    }
    for (int i = 0; i < count; ++i) {
        ledger->tests[ledger->count++] = &tests[i];
    }
    OSAL_SocketSet all;
    OSAL_SocketSetZero(&all);
    for (int socket = 0; socket < kReportSocketCount; ++socket) {
        OSAL_SocketSetAdd(&all, sockets[socket]);
    }
    const uint64_t start = OSAL_GetMonotonicMicros();
    PhaseLimits bounded = limits;
    if (bounded.extendUntil < start + ledger->waitMicros) {
        bounded.extendUntil = start + ledger->waitMicros;  // every phase waits its wait
    }
    const Phase phase{sockets,       tests,   count, ledger,
                      firstInLedger, bounded, start, ledger->waitMicros / kCopiesPerWait};
    for (;;) {
        const uint64_t now = OSAL_GetMonotonicMicros();
        // Given up first: at the end of the wait a test whose silence is
        // evidence sends no eleventh copy.
        GiveUpWhereSilenceIsEvidence(phase, now);
        SendDueCopies(phase, now);
        if (settled(tests, count) || AllDone(phase) || now >= bounded.extendUntil) {
            return;
        }
        const OSAL_TimeVal limit = Limit(now, NextEvent(phase, now));
        const int ready = OSAL_Select(0, &all, nullptr, nullptr, &limit);
        if (ready < 0) {
            // The sockets cannot be waited on: what is unanswered stays so.
            return;
        }
        if (ready > 0) {
            ReceiveReady(phase);
        }
    }
}
