// Helpers for the report's tests: a NAT imitated by the scripted responder
// (a mapping per destination, a filter, the server's answer routes) and a
// report run against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "integration/scripted_responder.h"
#include "natwick_report.h"
#include "protocol/framing.h"

namespace report_test {

using scripted::Endpoint;
using scripted::Filter;
using scripted::FilterScope;
using scripted::ScriptedResponder;

// What the imitated NAT reports as each destination's mapping: the sender's
// n-th public mapping (a socket that the responder holds, so a hairpin
// datagram sent there reaches nobody else), the same for equal numbers; 0 is
// the sender itself; none for a destination that never answers. All 0 with
// localIp 127.0.0.1: no translation.
struct ImitatedNat {
    std::optional<int> primary = 1;    // A:P
    std::optional<int> secondary = 1;  // B:P
    std::optional<int> otherPort = 1;  // A:Q
    Filter filter = Filter::kNone;
    FilterScope scope = FilterScope::kPerSocket;
    bool answersChangeAddress = true;
    // A datagram that reaches a public mapping goes on to its owner.
    bool hairpins = false;
};

// Answers mapping requests from the socket that they reached, change-address
// requests from B:Q and change-port requests from A:Q, as natwick-server
// does, each reporting the sender's mapping of the destination's number,
// with the imitated filter in front of the client.
inline void ImitateNat(ScriptedResponder* responder, const ImitatedNat& nat)
{
    using scripted::Answer;
    using scripted::SenderMapping;
    const std::pair<Endpoint, std::optional<int>> mappings[] = {
        {Endpoint::kPrimary, nat.primary},
        {Endpoint::kSecondary, nat.secondary},
        {Endpoint::kPrimaryOtherPort, nat.otherPort}};
    for (const auto& [endpoint, number] : mappings) {
        if (number) {
            responder->AnswerWith(NAT_CMD_MAPPING_REQ, endpoint, endpoint,
                                  Answer(SenderMapping(*number)));
        }
    }
    const int changeMapping = nat.primary.value_or(0);
    if (nat.answersChangeAddress) {
        responder->AnswerWith(NAT_CMD_CHANGE_IP_PORT_REQ, Endpoint::kPrimary,
                              Endpoint::kSecondaryOtherPort, Answer(SenderMapping(changeMapping)));
    }
    responder->AnswerWith(NAT_CMD_CHANGE_PORT_REQ, Endpoint::kPrimary, Endpoint::kPrimaryOtherPort,
                          Answer(SenderMapping(changeMapping)));
    responder->SetFilter(nat.filter, nat.scope);
    if (nat.hairpins) {
        responder->SetHairpinning([](const scripted::PublicMappings::Arrival&) { return true; });
    }
}

// One report and what came with it.
struct ReportRun {
    int32_t status = 0;
    NatReport report{};
    std::string capturedStdout;
};

// NatReport_Run from localIp against the responder: A = its first address
// (ports P and Q), B = 127.0.0.2 at P. altPort false passes 0 for A:Q.
inline ReportRun RunReportAgainst(const ScriptedResponder& responder, int32_t waitMs,
                                  const char* localIp = "127.0.0.1", bool altPort = true)
{
    ReportRun run;
    run.report.size = sizeof run.report;
    testing::internal::CaptureStdout();
    run.status = NatReport_Run(localIp, responder.Address(Endpoint::kPrimary),
                               responder.Port(Endpoint::kPrimary),
                               altPort ? responder.Port(Endpoint::kPrimaryOtherPort) : 0,
                               responder.Address(Endpoint::kSecondary),
                               responder.Port(Endpoint::kSecondary), waitMs, &run.report);
    run.capturedStdout = testing::internal::GetCapturedStdout();
    return run;
}

}  // namespace report_test
