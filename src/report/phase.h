// One phase of a report: tests sent from several sockets at once, each in
// three copies spread over the wait, and the wait for their answers.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal.h"
#include "protocol/framing.h"

// The report's own request counter: 1 at load, one step per framing, like
// natwick's g_msgSequence but apart from it.
extern std::atomic<uint16_t> g_reportSequence;

// The sockets of a report, by role.
enum ReportSocket { kSocketX = 0, kSocketY = 1, kSocketZ = 2, kReportSocketCount = 3 };

// One test: a request that one socket sends to one destination, and what
// counts as its answer: a datagram on the receiving socket that carries the
// request's sequence and the answer command.
struct ReportTest {
    int sender = kSocketX;
    int receiver = kSocketX;
    OSAL_Inet_Addr destination;
    uint32_t answerCommand = NAT_CMD_RSP;
    uint8_t request[NAT_MSG_BUFFER_SIZE] = {};
    int32_t requestLength = 0;
    uint32_t sequence = 0;
    bool answered = false;
    uint8_t answer[NAT_MSG_BUFFER_SIZE] = {};
    int32_t answerLength = 0;
};

// Frames a request of command with the report's own counter into test.
void FrameReportTest(ReportTest* test, uint32_t command);

// Tells whether a phase has learned all it can; called after each answer.
typedef bool (*PhaseSettled)(const ReportTest* tests, int count);

// Sends each unanswered test at 0, 1/3 and 2/3 of waitMicros and takes the
// datagrams that reach the sockets until settled says so or the wait is
// over. A datagram that answers no test of this phase, a late answer to an
// earlier phase included, is dropped. Returns once the phase is over.
void RunPhase(const OSAL_Socket* sockets, ReportTest* tests, int count, uint64_t waitMicros,
              PhaseSettled settled);
