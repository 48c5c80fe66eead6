// One phase of a report: tests sent from several sockets at once, each in
// copies spread densely over the wait, and the wait for their answers, taken
// longer where the loss the report measures says that silence is no evidence
// yet.
#pragma once

#include <cstdint>

#include "osal.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"
#include "report/loss.h"
#include "report/wire.h"

// The sockets of a report, by role.
enum ReportSocket { kSocketX = 0, kSocketY = 1, kSocketZ = 2, kReportSocketCount = 3 };

// Copies of one test in one wait: one every tenth of it.
constexpr int kCopiesPerWait = 10;
// Copies of one test, at most; the request budget ends a server test's
// copies first.
constexpr int kMaxCopies = 40;
// Copies of one hairpin datagram: one wait's worth, never extended.
constexpr int kHairpinCopies = kCopiesPerWait;
// Requests to the server in one report, at most, however much is lost. A
// detection sends at most 60 on a path that loses nothing, so that the two
// stay within the server's default per-source burst of 120; on a lossy path
// it sends up to 100 (25 copies for a test whose first attempts go
// unanswered), and the two stay within the limit only because the
// detection's attempts come a second apart, while the bucket refills in
// 20 ms.
constexpr int kReportRequestBudget = 60;
// The tests of a report, both phases together.
constexpr int kMaxReportTests = 9;

// One test: a request that one socket sends to one destination, in copies
// that each carry a sequence of their own, and what counts as its answer: a
// datagram on the receiving socket that carries one of those sequences and
// the answer command, that comes from where its route says (answerFrom),
// and, for a test that reads a mapping, reports one
// (ReadReportedMapping); one that does not is unreadable, dropped and
// counted, and the test stays open.
struct ReportTest {
    int sender = kSocketX;
    int receiver = kSocketX;
    OSAL_Inet_Addr destination;
    uint32_t command = NAT_CMD_MAPPING_REQ;
    uint32_t answerCommand = NAT_CMD_RSP;
    AnswerSource answerFrom;  // where its answers must come from
    bool toServer = true;     // counts against the request budget
    int maxCopies = kMaxCopies;
    CopyRecord copies[kMaxCopies];
    int copyCount = 0;
    bool readsMapping = true;  // a mapping request to the server
    WireProtocol protocol = WireProtocol::kNatwick;
    bool answered = false;  // within its phase
    bool givenUp = false;   // its silence taken as the answer
    // A STUN server refused it with an error response, and nothing answered
    // it: it ends, and tells nothing (neither an answer nor silence).
    bool refused = false;
    NatMappedAddress mapping{};  // what its answer reported, when it reads one
    int unreadableAnswers = 0;   // dropped
    int errorAnswers = 0;        // STUN error responses, on its route
    // Datagrams that would have answered it but came from the endpoint it
    // was sent to, which its route does not name: a change request answered
    // from there shows a server that ignores CHANGE-REQUEST.
    int foreignFromDestination = 0;
    // What its answer said beside the mapping (STUN: the other address).
    AnswerReading reading;

    CopyHistory History() const { return CopyHistory{copies, copyCount}; }
    AwaitedAnswer Awaited() const
    {
        return AwaitedAnswer{receiver, answerCommand, answerFrom, copies, copyCount, protocol};
    }
};

// What a report has sent and heard so far, across its phases: the tests
// whose copies tell the loss, the requests sent to the server, and the time
// cap of the whole report.
struct ReportLedger {
    ReportTest* tests[kMaxReportTests] = {};
    int count = 0;
    int serverRequests = 0;
    uint32_t unreadableAnswers = 0;  // of every test, dropped
    uint32_t foreignAnswers = 0;     // from elsewhere than their tests' routes
    uint32_t errorAnswers = 0;       // STUN error responses of every test
    uint64_t startMicros = 0;
    uint64_t waitMicros = 0;

    LossEstimate Loss(uint64_t now) const;
};

// A phase's limits: copies to the server stop at requestLimit (what the
// later phases need is kept back), and no test waits past extendUntil. The
// phase's deciding test, whose silence ends the report so that no later
// phase runs, may use what is kept back while it is unanswered.
struct PhaseLimits {
    int requestLimit = kReportRequestBudget;
    uint64_t extendUntil = 0;
    int decidingTest = -1;  // its index in the phase; -1: none
};

// Tells whether a phase has learned all it can; called after each receive
// pass.
typedef bool (*PhaseSettled)(const ReportTest* tests, int count);

// Sends a copy of each unanswered test every tenth of the wait (at 0, then
// on), and takes the datagrams that reach the sockets, until settled says so
// or every unanswered test is given up: at the end of the wait when the
// silence of its copies is evidence at the loss measured so far, later when
// it is not yet (with more copies), and at limits.extendUntil at the latest.
// Answers to earlier phases' copies count for the loss only. Adds the tests
// to the ledger. Returns once the phase is over.
void RunPhase(const OSAL_Socket* sockets, ReportTest* tests, int count, ReportLedger* ledger,
              const PhaseLimits& limits, PhaseSettled settled);
