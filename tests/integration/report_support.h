// Helpers for the report's tests: a NAT imitated by the scripted responder
// (a mapping per destination, a filter, the server's answer routes), a
// report run against it, and what its cases share: the wait, the findings
// expected and the senders of the requests seen.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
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
using scripted::Reply;
using scripted::Script;
using scripted::ScriptedResponder;
using scripted::SeenRequest;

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

// The responder's endpoint that a report calls B:Q: the second address at
// the first address's other port. On IPv6's one loopback address B shares
// ::1 with A, and that endpoint is A:Q.
inline Endpoint ReportsSecondaryOtherPort(const ScriptedResponder& responder)
{
    const bool sharedAddress = std::string(responder.Address(Endpoint::kSecondary)) ==
                               responder.Address(Endpoint::kPrimary);
    return sharedAddress ? Endpoint::kPrimaryOtherPort : Endpoint::kSecondaryOtherPort;
}

// Answers mapping requests from the socket that they reached, change-address
// requests from B:Q and change-port requests from A:Q, as natwick-server
// does (the report believes an answer only from there), each reporting the sender's mapping of the
// destination's number, with the imitated filter in front of the client.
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
                              ReportsSecondaryOtherPort(*responder),
                              Answer(SenderMapping(changeMapping)));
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

// The short wait of the report's loopback cases: short enough for many
// cases, long enough for a loaded machine's loopback.
constexpr int32_t kShortWaitMs = 300;

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param)
{
    return param.param.name;
}

// The findings that a case expects, in NatReport's order.
struct Expected {
    int32_t natType;
    int32_t mapping;
    int32_t filtering;
    int32_t hairpinning;
    int32_t portPreservation;
};

inline void ExpectFindings(const NatReport& report, const Expected& expected)
{
    EXPECT_EQ(report.natType, expected.natType);
    EXPECT_EQ(report.mapping, expected.mapping);
    EXPECT_EQ(report.filtering, expected.filtering);
    EXPECT_EQ(report.hairpinning, expected.hairpinning);
    EXPECT_EQ(report.portPreservation, expected.portPreservation);
}

// The sender port of the first request of command that reached arrival.
inline uint16_t FirstSenderPort(const std::vector<SeenRequest>& requests, uint32_t command,
                                Endpoint arrival)
{
    for (const SeenRequest& request : requests) {
        if (request.command == command && request.arrival == arrival) {
            return request.senderPort;
        }
    }
    return 0;
}

const std::optional<int> kSilent = std::nullopt;

// An imitated NAT by the mapping numbers of A:P, B:P and A:Q (kSilent: that
// destination never answers) and its filter.
inline ImitatedNat Nat(std::optional<int> primary, std::optional<int> secondary,
                       std::optional<int> otherPort, Filter filter,
                       FilterScope scope = FilterScope::kPerSocket)
{
    ImitatedNat nat;
    nat.primary = primary;
    nat.secondary = secondary;
    nat.otherPort = otherPort;
    nat.filter = filter;
    nat.scope = scope;
    return nat;
}

// A mapping script that answers only the n-th distinct sender (X is the
// first to send, Y the second) with datagram, and every other sender as the
// imitated NAT's A:P does.
inline Script OneSenderGets(int sender, scripted::DatagramMaker datagram, int othersMapping = 1)
{
    auto senders = std::make_shared<std::vector<uint16_t>>();
    auto answerOthers = scripted::Answer(scripted::SenderMapping(othersMapping));
    Script script;
    script.replies.push_back(Reply{
        Endpoint::kPrimary, [senders, sender, datagram, answerOthers](const SeenRequest& request) {
            if (std::find(senders->begin(), senders->end(), request.senderPort) == senders->end()) {
                senders->push_back(request.senderPort);
            }
            const bool chosen = senders->size() >= static_cast<std::size_t>(sender) &&
                                (*senders)[sender - 1] == request.senderPort;
            return chosen ? datagram(request) : answerOthers(request);
        }});
    return script;
}

}  // namespace report_test
