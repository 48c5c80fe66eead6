// Helpers for the report's tests: a NAT imitated by the scripted responder
// (a mapping per destination, a filter, the server's answer routes) and a
// report run against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
constexpr int kAsTheOthersImply = -1;

struct ImitatedNat {
    std::optional<int> primary = 1;    // A:P
    std::optional<int> secondary = 1;  // B:P
    std::optional<int> otherPort = 1;  // A:Q
    // B:Q; kAsTheOthersImply: B:P's where the mapping does not depend on
    // the port (A:Q's equals A:P's, or is not known), a new one where it
    // does, none where B:P is silent.
    std::optional<int> secondaryOtherPort = kAsTheOthersImply;
    Filter filter = Filter::kNone;
    FilterScope scope = FilterScope::kPerSocket;
    bool answersChangeAddress = true;
    // A datagram that reaches a public mapping goes on to its owner.
    bool hairpins = false;
};

inline std::optional<int> SecondaryOtherPortMapping(const ImitatedNat& nat)
{
    if (nat.secondaryOtherPort != kAsTheOthersImply) {
        return nat.secondaryOtherPort;
    }
    if (!nat.secondary) {
        return std::nullopt;
    }
    if (nat.otherPort && nat.primary && *nat.otherPort != *nat.primary) {
        return std::max({*nat.primary, *nat.secondary, *nat.otherPort}) + 1;
    }
    return nat.secondary;
}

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
        {Endpoint::kPrimaryOtherPort, nat.otherPort},
        {Endpoint::kSecondaryOtherPort, SecondaryOtherPortMapping(nat)}};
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

// A NAT whose public ports for X can follow a pattern: X's mappings toward
// A:Q, B:P and B:Q are its numbers 2, 3 and 4 (its mapping from A:P 1), to
// be held by HoldPortsForX. Address-and-port-dependent mapping and
// filtering: a symmetric NAT.
inline ImitatedNat PatternedNat()
{
    ImitatedNat nat;
    nat.primary = 1;
    nat.otherPort = 2;
    nat.secondary = 3;
    nat.secondaryOtherPort = 4;
    nat.filter = Filter::kAddressAndPort;
    return nat;
}
// Holds sockets at base + offsets (the first offset 0) and makes them the
// first sender's (X's) mappings 2, 3 and 4; returns their ports.
inline std::vector<uint16_t> HoldPortsForX(ScriptedResponder* responder,
                                           const std::vector<int>& offsets)
{
    const std::vector<uint16_t> held = responder->Mappings().HoldPorts(offsets);
    for (std::size_t i = 0; i < held.size(); ++i) {
        responder->Mappings().GiveFirstSender(static_cast<int>(i) + 2, held[i]);
    }
    return held;
}

// One report and what came with it.
struct ReportRun {
    int32_t status = 0;
    NatReport report{};
    std::string capturedStdout;
};

// NatReport_Run from localIp against the responder: A = its first address
// (ports P and Q), B = 127.0.0.2 at P (and Q). altPort false passes 0 for
// A:Q and B:Q.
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
