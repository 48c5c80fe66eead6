// The timing of a report's phase: copies spread densely over the wait, each
// with a sequence of its own; one wait over all sockets; answers filed under
// the copies they answer, in the ledger; silence given up on only when it is
// evidence. The sends, the wait and the matching are the wire's (wire.h).
#include "report/phase.h"

namespace {

constexpr int kMinCopies = 3;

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

    bool Done(const ReportTest& test) const
    {
        return test.answered || test.givenUp || test.refused;
    }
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

// A fresh datagram with a sequence of its own for every copy.
void SendDueCopies(const Phase& phase, uint64_t now)
{
    for (int i = 0; i < phase.count; ++i) {
        ReportTest& test = phase.tests[i];
        if (!phase.MaySend(test) || now < phase.CopyDue(test)) {
            continue;
        }
        if (test.toServer) {
            ++phase.ledger->serverRequests;
        }
        CopyRequest request{test.command};
        request.protocol = test.protocol;
        SendCopy(phase.sockets[test.sender], test.destination, request, now,
                 &test.copies[test.copyCount++]);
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

// Files an answer under the copy it answers, in the ledger: a test of this
// phase takes it as its answer; a test of an earlier phase only learns that
// its copy was not lost. An answer that reports no mapping to a test that
// reads one is dropped and counted, as if it had not come; so is one from
// elsewhere than its test's route. A STUN error response shows that the
// copy arrived (the loss counts it answered) but answers nothing: its test
// is refused unless something answers it.
class LedgerAnswers : public AnswerSink {
public:
    explicit LedgerAnswers(const Phase& phase) : phase_(phase) {}

    void Take(const Arrival& arrival, const AnswerMatch& match) override
    {
        ReportTest& test = *phase_.ledger->tests[match.test];
        const AnswerReading reading =
            ReadAnswer(test.protocol, match.answer, match.answerLength, test.readsMapping);
        if (reading.kind == AnswerReading::Kind::kUnreadable) {
            ++test.unreadableAnswers;
            ++phase_.ledger->unreadableAnswers;
            return;
        }
        CopyRecord& copy = test.copies[match.copy];
        if (copy.answeredMicros == 0) {
            copy.answeredMicros =
                arrival.micros > copy.sentMicros ? arrival.micros : copy.sentMicros + 1;
        }
        const bool open = match.test >= phase_.firstInLedger && !test.answered && !test.givenUp;
        if (reading.kind == AnswerReading::Kind::kRefused) {
            ++test.errorAnswers;
            ++phase_.ledger->errorAnswers;
            test.refused = test.refused || open;
            return;
        }
        if (open) {
            test.answered = true;
            test.refused = false;
            test.mapping = reading.mapping;
            test.reading = reading;
        }
    }

    void TakeForeign(const Arrival& arrival, const AnswerMatch& match) override
    {
        ++phase_.ledger->foreignAnswers;
        ReportTest& test = *phase_.ledger->tests[match.test];
        if (ComesFrom(arrival.source, AnswerSource::From(test.destination))) {
            ++test.foreignFromDestination;
        }
    }

private:
    const Phase& phase_;
};

// Takes a batch of datagrams from every readable socket, up to the moment
// `until` when something is due; every test of the ledger awaits its answers.
void ReceiveReady(const Phase& phase, uint64_t until)
{
    AwaitedAnswer awaited[kMaxReportTests];
    for (int t = 0; t < phase.ledger->count; ++t) {
        awaited[t] = phase.ledger->tests[t]->Awaited();
    }
    LedgerAnswers answers(phase);
    ReceivePass(WireSockets{phase.sockets, kReportSocketCount}, ReceiveLimits{kReceiveBatch, until},
                AwaitedAnswers{awaited, phase.ledger->count}, &answers);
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
        const uint64_t next = NextEvent(phase, now);
        const int ready = WaitReadable(WireSockets{sockets, kReportSocketCount}, now, next);
        if (ready < 0) {
            // The sockets cannot be waited on: what is unanswered stays so.
            return;
        }
        if (ready > 0) {
            ReceiveReady(phase, next);
        }
    }
}
