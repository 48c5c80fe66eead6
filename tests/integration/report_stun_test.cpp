// NatReport_RunStun against a scripted STUN server on loopback: an RFC 5780
// server and an RFC 3489 one read as natwick's server reads, and a table of
// hostile or broken servers, each read for what it is: an other address that
// is no place to send to, answers that cannot be believed or read, error
// responses, and a server that ignores CHANGE-REQUEST, which is never a full
// cone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "natwick_report.h"
#include "support/report_terms.h"
#include "support/stun_datagram.h"

namespace {

using namespace report_terms;
using report_test::CaseName;
using scripted::Endpoint;
using scripted::ScriptedResponder;
using scripted::StunReply;

constexpr int32_t kWaitMs = 300;

// How the scripted server answers.
struct StunServer {
    StunReply reply;  // every answer; OTHER-ADDRESS B:Q unless otherGiven
    bool otherGiven = false;
    bool secondaryAnswers = true;  // B:P and B:Q answer Binding requests
    bool answersChangeAddress = true;
    // Every change request answered from there (kPrimary: a server that
    // ignores CHANGE-REQUEST); unset, from where the flags say.
    std::optional<Endpoint> changeFrom;
    uint16_t changeErrorCode = 0;  // not 0: the change requests get this error
};

void Serve(ScriptedResponder* responder, StunServer server)
{
    if (!server.otherGiven) {
        server.reply.otherAddress = responder->Address(Endpoint::kSecondaryOtherPort);
        server.reply.otherPort = responder->Port(Endpoint::kSecondaryOtherPort);
    }
    const auto answer = scripted::StunAnswer(server.reply);
    for (const Endpoint endpoint : {Endpoint::kPrimary, Endpoint::kPrimaryOtherPort,
                                    Endpoint::kSecondary, Endpoint::kSecondaryOtherPort}) {
        const bool secondary =
            endpoint == Endpoint::kSecondary || endpoint == Endpoint::kSecondaryOtherPort;
        if (!secondary || server.secondaryAnswers) {
            responder->AnswerWith(scripted::kStunBinding, endpoint, endpoint, answer);
        }
    }
    StunReply change = server.reply;
    change.errorCode = server.changeErrorCode != 0 ? server.changeErrorCode : change.errorCode;
    const auto changeAnswer = scripted::StunAnswer(change);
    if (server.answersChangeAddress) {
        responder->AnswerWith(scripted::kStunChangeAddressAndPort, Endpoint::kPrimary,
                              server.changeFrom.value_or(Endpoint::kSecondaryOtherPort),
                              changeAnswer);
    }
    responder->AnswerWith(scripted::kStunChangePort, Endpoint::kPrimary,
                          server.changeFrom.value_or(Endpoint::kPrimaryOtherPort), changeAnswer);
}

StunServer OtherAt(const std::string& address, uint16_t port)
{
    StunServer server;
    server.otherGiven = true;
    server.reply.otherAddress = address;
    server.reply.otherPort = port;
    return server;
}

StunServer Faulty(StunReply::Fault fault)
{
    StunServer server;
    server.reply.fault = fault;
    return server;
}

// What a case expects. status NAT_OK or NAT_STUN_ONE_ADDRESS: the report as
// given; any other: the report untouched.
struct StunCase {
    const char* name;
    std::function<StunServer(const ScriptedResponder&)> server;
    int32_t status;
    int32_t natType = 0;
    int32_t filtering = kUnknownBehaviour;
    uint16_t reason = NAT_STUN_OTHER_USED;
    int32_t protocol = NAT_PROTOCOL_RFC5780;
    bool nat = false;  // the server reports the sender's first public mapping
};

class StunReportTest : public ::testing::TestWithParam<StunCase> {};

TEST_P(StunReportTest, ReadsTheServerForWhatItIs)
{
    const StunCase& c = GetParam();
    ScriptedResponder responder;
    StunServer server = c.server(responder);
    if (c.nat) {
        server.reply.mapping = scripted::SenderMapping(1);
    }
    Serve(&responder, server);
    NatReport report{};
    report.size = sizeof report;
    report.natType = -99;
    const int32_t status = NatReport_RunStun("127.0.0.1", responder.Address(Endpoint::kPrimary),
                                             responder.Port(Endpoint::kPrimary), kWaitMs, &report);
    responder.Stop();
    ASSERT_EQ(status, c.status);
    if (status != NAT_OK && status != NAT_STUN_ONE_ADDRESS) {
        EXPECT_EQ(report.natType, -99) << "the report must stay untouched";
        return;
    }
    EXPECT_EQ(report.natType, c.natType);
    EXPECT_NE(report.natType, NAT_FULL_CONE);
    EXPECT_EQ(report.filtering, c.filtering);
    EXPECT_EQ(report.stunOtherReason, c.reason);
    EXPECT_EQ(report.protocol, c.protocol);
    // Nothing the report sent to the other address went past one wait's
    // copies of each test before the other address answered.
    int toSecondary[2] = {0, 0};
    for (const scripted::SeenRequest& request : responder.Requests()) {
        if (request.arrival == Endpoint::kSecondary) {
            ++toSecondary[0];
        } else if (request.arrival == Endpoint::kSecondaryOtherPort) {
            ++toSecondary[1];
        }
    }
    if (c.reason == NAT_STUN_OTHER_SILENT) {
        EXPECT_GE(toSecondary[0], 1);
        EXPECT_LE(toSecondary[0], 10);
        EXPECT_LE(toSecondary[1], 10);
    }
    if (c.reason != NAT_STUN_OTHER_USED && c.reason != NAT_STUN_OTHER_SILENT &&
        c.reason != NAT_STUN_OTHER_IGNORED) {
        EXPECT_EQ(toSecondary[0] + toSecondary[1], 0) << "nothing goes to an unusable address";
    }
}

const StunCase kCases[] = {
    {"Rfc5780Server", [](const ScriptedResponder&) { return StunServer{}; }, NAT_OK,
     NAT_OPEN_INTERNET, kEI},
    {"Rfc3489Server",
     [](const ScriptedResponder&) {
         StunServer server;
         server.reply.other = StunReply::Other::kChangedAddress;
         server.reply.xorMapped = false;
         server.reply.fingerprint = false;
         return server;
     },
     NAT_OK, NAT_OPEN_INTERNET, kEI, NAT_STUN_OTHER_USED, NAT_PROTOCOL_RFC3489},
    // Its change answers come from A:P: the filtering it tested is none.
    {"IgnoresChangeRequestBehindANat",
     [](const ScriptedResponder&) {
         StunServer server;
         server.changeFrom = Endpoint::kPrimary;
         return server;
     },
     NAT_STUN_ONE_ADDRESS, NAT_PORT_RESTRICTED_CONE, kUnknownBehaviour, NAT_STUN_OTHER_IGNORED,
     NAT_PROTOCOL_RFC5780, true},
    {"IgnoresChangeRequestWithoutTranslation",
     [](const ScriptedResponder&) {
         StunServer server;
         server.changeFrom = Endpoint::kPrimary;
         return server;
     },
     NAT_STUN_ONE_ADDRESS, NAT_SYMMETRIC_FIREWALL, kUnknownBehaviour, NAT_STUN_OTHER_IGNORED},
    {"OtherAddressAnswersNothing",
     [](const ScriptedResponder&) {
         StunServer server;
         server.secondaryAnswers = false;
         server.answersChangeAddress = false;
         return server;
     },
     NAT_STUN_ONE_ADDRESS, NAT_SYMMETRIC_FIREWALL, kAD, NAT_STUN_OTHER_SILENT},
    {"OtherAddressMulticast", [](const ScriptedResponder&) { return OtherAt("224.0.0.1", 3478); },
     NAT_STUN_ONE_ADDRESS, NAT_SYMMETRIC_FIREWALL, kUnknownBehaviour, NAT_STUN_OTHER_REFUSED},
    {"OtherAddressBroadcast",
     [](const ScriptedResponder&) { return OtherAt("255.255.255.255", 3478); },
     NAT_STUN_ONE_ADDRESS, NAT_SYMMETRIC_FIREWALL, kUnknownBehaviour, NAT_STUN_OTHER_REFUSED},
    {"OtherAddressOfAnotherFamily", [](const ScriptedResponder&) { return OtherAt("::1", 3478); },
     NAT_STUN_ONE_ADDRESS, NAT_SYMMETRIC_FIREWALL, kUnknownBehaviour, NAT_STUN_OTHER_REFUSED},
    {"OtherAddressIsTheServerItself",
     [](const ScriptedResponder& responder) {
         return OtherAt("127.0.0.1", responder.Port(Endpoint::kPrimary));
     },
     NAT_STUN_ONE_ADDRESS, NAT_SYMMETRIC_FIREWALL, kUnknownBehaviour, NAT_STUN_OTHER_SELF},
    // A:Q alone: Z's change-port answer tells the filter lets other ports
    // in, not whether other addresses too.
    {"OtherAddressOnTheServersAddress",
     [](const ScriptedResponder& responder) {
         return OtherAt("127.0.0.1", responder.Port(Endpoint::kPrimaryOtherPort));
     },
     NAT_STUN_ONE_ADDRESS, NAT_SYMMETRIC_FIREWALL, kUnknownBehaviour, NAT_STUN_OTHER_SAME_IP},
    {"NoOtherAddress",
     [](const ScriptedResponder&) {
         StunServer server;
         server.reply.other = StunReply::Other::kNone;
         return server;
     },
     NAT_STUN_ONE_ADDRESS, NAT_SYMMETRIC_FIREWALL, kUnknownBehaviour, NAT_STUN_OTHER_NONE,
     NAT_PROTOCOL_RFC3489},
    // Nothing carries a transaction ID that was sent: nothing answered.
    {"WrongTransactionId",
     [](const ScriptedResponder&) { return Faulty(StunReply::Fault::kWrongTransaction); }, NAT_OK,
     NAT_UDP_BLOCKED, kUnknownBehaviour, NAT_STUN_OTHER_NONE, NAT_PROTOCOL_NONE},
    {"RequestSentBack",
     [](const ScriptedResponder&) { return Faulty(StunReply::Fault::kRequestClass); }, NAT_OK,
     NAT_UDP_BLOCKED, kUnknownBehaviour, NAT_STUN_OTHER_NONE, NAT_PROTOCOL_NONE},
    {"XorOfTheWrongCookie",
     [](const ScriptedResponder&) { return Faulty(StunReply::Fault::kWrongCookie); },
     NAT_ERR_BAD_RESPONSE},
    {"TruncatedAttribute",
     [](const ScriptedResponder&) { return Faulty(StunReply::Fault::kTruncated); },
     NAT_ERR_BAD_RESPONSE},
    {"DuplicatedMapping",
     [](const ScriptedResponder&) { return Faulty(StunReply::Fault::kDuplicated); },
     NAT_ERR_BAD_RESPONSE},
    {"WrongFingerprint",
     [](const ScriptedResponder&) { return Faulty(StunReply::Fault::kBadFingerprint); },
     NAT_ERR_BAD_RESPONSE},
    {"ErrorToEveryRequest",
     [](const ScriptedResponder&) {
         StunServer server;
         server.reply.errorCode = 500;
         return server;
     },
     NAT_ERR_STUN_REFUSED},
    // The change tests refused: they tell nothing, neither way.
    {"ErrorToTheChangeRequests",
     [](const ScriptedResponder&) {
         StunServer server;
         server.changeErrorCode = 420;
         return server;
     },
     NAT_OK, NAT_SYMMETRIC_FIREWALL, kUnknownBehaviour},
};

INSTANTIATE_TEST_SUITE_P(Servers, StunReportTest, ::testing::ValuesIn(kCases), CaseName<StunCase>);

// Every copy carries a transaction ID of its own, and FINGERPRINT; the
// change tests CHANGE-REQUEST with their flags.
TEST(StunReportWire, EveryCopyHasItsOwnTransactionId)
{
    ScriptedResponder responder;
    StunServer server;
    server.secondaryAnswers = false;
    server.answersChangeAddress = false;
    Serve(&responder, server);
    NatReport report{};
    report.size = sizeof report;
    NatReport_RunStun("127.0.0.1", responder.Address(Endpoint::kPrimary),
                      responder.Port(Endpoint::kPrimary), kWaitMs, &report);
    responder.Stop();
    std::vector<stun_wire::Bytes> ids;
    int changeRequests = 0;
    for (const scripted::SeenRequest& request : responder.Requests()) {
        const stun_wire::Parsed parsed = stun_wire::Parse(request.bytes);
        ASSERT_TRUE(parsed.ok);
        EXPECT_TRUE(parsed.fingerprintValid);
        changeRequests += request.command == scripted::kStunChangeAddressAndPort ? 1 : 0;
        ids.push_back(parsed.transaction);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an ID was sent twice";
    EXPECT_GE(ids.size(), 5u);
    EXPECT_GE(changeRequests, 1);
    EXPECT_EQ(report.errorAnswers + report.foreignAnswers + report.unreadableAnswers, 0u);
}

// NatLifetime_RunStun's statuses from a scripted server: the control rung
// decides whether the server can measure at all.
struct LifetimeCase {
    const char* name;
    std::function<void(ScriptedResponder*)> serve;
    int32_t status;
};

class StunLifetimeTest : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(StunLifetimeTest, TheControlRungTellsWhatTheServerCanDo)
{
    const LifetimeCase& c = GetParam();
    ScriptedResponder responder;
    c.serve(&responder);
    NatLifetime result{};
    result.size = sizeof result;
    result.rungs = 99;
    const int32_t status =
        NatLifetime_RunStun("127.0.0.1", responder.Address(Endpoint::kPrimary),
                            responder.Port(Endpoint::kPrimary), 2, nullptr, nullptr, &result);
    responder.Stop();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(result.rungs, 99u) << "the result must stay untouched";
}

// Binding requests answered from A:P; those with RESPONSE-PORT as given.
void ServeOpening(ScriptedResponder* responder, std::optional<StunReply> probeAnswer)
{
    responder->AnswerWith(scripted::kStunBinding, Endpoint::kPrimary, Endpoint::kPrimary,
                          scripted::StunAnswer(StunReply{}));
    if (probeAnswer) {
        responder->AnswerWith(scripted::kStunBinding | scripted::kStunWithResponsePort,
                              Endpoint::kPrimary, Endpoint::kPrimary,
                              scripted::StunAnswer(*probeAnswer));
    }
}

const LifetimeCase kLifetimeCases[] = {
    // The responder answers every request to its sender: the probe's answer
    // reaches the prober, as stund's does.
    {"IgnoresResponsePort", [](ScriptedResponder* r) { ServeOpening(r, StunReply{}); },
     NAT_ERR_STUN_NO_RESPONSE_PORT},
    {"RefusesResponsePortAsUnknown",
     [](ScriptedResponder* r) {
         StunReply unknown;
         unknown.errorCode = 420;
         ServeOpening(r, unknown);
     },
     NAT_ERR_STUN_NO_RESPONSE_PORT},
    // Answers the opening request and drops every probe, as stund does.
    {"ProbesUnanswered", [](ScriptedResponder* r) { ServeOpening(r, std::nullopt); },
     NAT_ERR_STUN_NO_RESPONSE_PORT},
    // An RFC 3489 server (CHANGED-ADDRESS, no OTHER-ADDRESS) that drops the
    // probes, as stund drops a request with an attribute it does not know.
    {"Rfc3489ServerDropsResponsePort",
     [](ScriptedResponder* r) {
         StunReply rfc3489;
         rfc3489.other = StunReply::Other::kChangedAddress;
         rfc3489.otherAddress = "127.0.0.2";
         rfc3489.otherPort = 3479;
         rfc3489.xorMapped = false;
         rfc3489.fingerprint = false;
         r->AnswerWith(scripted::kStunBinding, Endpoint::kPrimary, Endpoint::kPrimary,
                       scripted::StunAnswer(rfc3489));
     },
     NAT_ERR_STUN_NO_RESPONSE_PORT},
    {"NothingAnswers", [](ScriptedResponder*) {}, NAT_ERR_LIFETIME_NO_ANSWER},
    {"ProbesRefused",
     [](ScriptedResponder* r) {
         StunReply busy;
         busy.errorCode = 500;
         ServeOpening(r, busy);
     },
     NAT_ERR_LIFETIME_REFUSED},
    {"ErrorsToTheOpeningRequests",
     [](ScriptedResponder* r) {
         StunReply refusal;
         refusal.errorCode = 500;
         r->AnswerWith(scripted::kStunBinding, Endpoint::kPrimary, Endpoint::kPrimary,
                       scripted::StunAnswer(refusal));
     },
     NAT_ERR_STUN_REFUSED},
};

INSTANTIATE_TEST_SUITE_P(Servers, StunLifetimeTest, ::testing::ValuesIn(kLifetimeCases),
                         CaseName<LifetimeCase>);

// Cancelled from the progress function: what was known so far, as the
// lifetime's own cancel gives it.
TEST(StunLifetimeProgress, ACancelEndsItWithTheResultSoFar)
{
    ScriptedResponder responder;
    ServeOpening(&responder, std::nullopt);
    NatLifetime result{};
    result.size = sizeof result;
    const NatLifetimeProgress cancel = [](const NatLifetime* soFar, void*) -> int32_t {
        return soFar->publicPort != 0 ? 1 : 0;  // once the control rung's mapping is known
    };
    const int32_t status =
        NatLifetime_RunStun("127.0.0.1", responder.Address(Endpoint::kPrimary),
                            responder.Port(Endpoint::kPrimary), 2, cancel, nullptr, &result);
    responder.Stop();
    EXPECT_EQ(status, NAT_ERR_LIFETIME_CANCELLED);
    EXPECT_EQ(result.rungs, 2u);
    EXPECT_EQ(result.publicPort, result.localPort);
    EXPECT_EQ(result.protocol, NAT_PROTOCOL_RFC5780);
}

// The arguments of both calls, checked before anything is sent.
TEST(StunArguments, AreCheckedAsTheNatwickFormsCheckThem)
{
    struct Call {
        const char* local;
        const char* server;
        int32_t port;
        int32_t waitOrSeconds;
        uint32_t size;
        int32_t report;
        int32_t lifetime;
    };
    const Call calls[] = {
        {nullptr, "127.0.0.1", 3478, 0, sizeof(NatReport), NAT_ERR_NULL_TEXT, NAT_ERR_NULL_TEXT},
        {"127.0.0.1", nullptr, 3478, 0, sizeof(NatReport), NAT_ERR_NULL_TEXT, NAT_ERR_NULL_TEXT},
        {"127.0.0.1", "127.0.0.1", 0, 0, sizeof(NatReport), NAT_ERR_BAD_PORT, NAT_ERR_BAD_PORT},
        {"127.0.0.1", "127.0.0.1", 65536, 0, sizeof(NatReport), NAT_ERR_BAD_PORT, NAT_ERR_BAD_PORT},
        {"127.0.0.1", "127.0.0.1", 3478, 1, sizeof(NatReport), NAT_ERR_BAD_ARGUMENT,
         NAT_ERR_BAD_ARGUMENT},
        {"127.0.0.1", "127.0.0.1", 3478, 0, 8, NAT_ERR_BAD_ARGUMENT, NAT_ERR_BAD_ARGUMENT},
        {"local", "127.0.0.1", 4, 0, sizeof(NatReport), NAT_ERR_LOCAL_RESOLVE,
         NAT_ERR_LOCAL_RESOLVE},
        {"127.0.0.1", "server", 4, 0, sizeof(NatReport), NAT_ERR_SERVER1_RESOLVE,
         NAT_ERR_SERVER1_RESOLVE},
        {"127.0.0.1", "::1", 4, 0, sizeof(NatReport), NAT_ERR_SERVER1_FAMILY,
         NAT_ERR_SERVER1_FAMILY},
    };
    for (const Call& call : calls) {
        NatReport report{};
        report.size = call.size;
        EXPECT_EQ(
            NatReport_RunStun(call.local, call.server, call.port, call.waitOrSeconds * 50, &report),
            call.report)
            << (call.local ? call.local : "null") << " " << (call.server ? call.server : "null");
        NatLifetime lifetime{};
        lifetime.size = call.size < sizeof lifetime ? call.size : sizeof lifetime;
        EXPECT_EQ(NatLifetime_RunStun(call.local, call.server, call.port, call.waitOrSeconds,
                                      nullptr, nullptr, &lifetime),
                  call.lifetime);
    }
    EXPECT_EQ(NatReport_RunStun("127.0.0.1", "127.0.0.1", 3478, 0, nullptr), NAT_ERR_NULL_TEXT);
    EXPECT_EQ(NatLifetime_RunStun("127.0.0.1", "127.0.0.1", 3478, 0, nullptr, nullptr, nullptr),
              NAT_ERR_NULL_TEXT);
}

}  // namespace
