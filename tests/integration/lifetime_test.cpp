// NatLifetime_Run against the scripted responder on loopback, with short
// ladders (a longest delay of 3 or 4 s gives the rungs 1, 2, 3 (, 4)): one
// table of scripted outcomes (every rung answered, a lifetime between two
// rungs, only the control, a lost rung below an answered one, copies lost,
// a translated path, a server that does not know the request, answers it at
// once or refuses it, no server at all), with every delayed copy carrying
// its socket's token; what the progress function sees and how it cancels,
// answers that report no mapping or come from elsewhere, and the arguments
// refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "support/closed_port.h"

using scripted::Endpoint;
using scripted::Reply;
using scripted::Script;
using scripted::ScriptedResponder;
using scripted::SeenRequest;

namespace {

// The delay word of a delayed mapping request, read from its bytes 12..15.
uint32_t DelayOf(const SeenRequest& request)
{
    // A request too short to hold the word reads as 0. No case lists 0 in survives, so such a
    // request gets no answer.
    if (request.bytes.size() < 16) {
        return 0;
    }
    // The word is big-endian: bytes 0, 0, 0, 3 give 3. Each byte is widened to unsigned before its
    // shift, so a high first byte cannot land in a sign bit.
    return uint32_t{request.bytes[12]} << 24 | uint32_t{request.bytes[13]} << 16 |
           uint32_t{request.bytes[14]} << 8 | uint32_t{request.bytes[15]};
}

// What the imitated server and NAT do.
struct Path {
    bool answersMappings = true;
    bool knowsDelayed = true;
    bool answersAtOnce = false;     // a broken server: the delayed answer comes at once
    std::set<uint32_t> survives{};  // the delays whose answers pass the imitated NAT
    int lostCopiesOfEach = 0;       // delayed copies of each rung lost on the way in
    bool translated = false;        // the mapping reported is not the sender
    std::set<uint32_t> refuses{};   // the delays whose copies the server refuses, busy
    int lostTokenRequests = 0;      // token requests of each rung lost on the way in
    // Where the answers leave from, each delayed answer from every endpoint
    // listed: the server's A:P, or another endpoint, whose answers the
    // measurement does not believe.
    Endpoint mappingFrom = Endpoint::kPrimary;
    std::vector<Endpoint> delayedFrom{Endpoint::kPrimary};
};

struct Expected {
    int32_t status;
    uint32_t lower = 0;
    uint32_t upper = 0;
    int32_t inconsistent = 0;
    int32_t untranslated = 1;
    uint32_t answered = 0;
    bool foreign = false;  // some datagrams came from elsewhere than the server
};

struct LifetimeCase {
    std::string name;
    int32_t maxSeconds;
    Path path;
    Expected expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the struct's bytes.
void PrintTo(const LifetimeCase& c, std::ostream* out)
{
    *out << c.name;
}

void ScriptPath(ScriptedResponder* responder, const Path& path)
{
    if (path.answersMappings) {
        const scripted::Mapping mapping = path.translated
                                              ? scripted::FixedMapping("127.0.0.9", 40000)
                                              : scripted::SenderMapping();
        responder->AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, path.mappingFrom,
                              scripted::Answer(mapping));
    }
    if (!path.knowsDelayed) {
        return;
    }
    responder->HandOutTokens(path.lostTokenRequests, path.mappingFrom);
    Script delayed;
    const std::set<uint32_t> refuses = path.refuses;
    const scripted::DatagramMaker answer = scripted::Answer(scripted::SenderMapping());
    const scripted::DatagramMaker refusal = scripted::Refusal();
    for (const Endpoint from : path.delayedFrom) {
        Reply reply{from, [=](const SeenRequest& request) {
                        return refuses.count(DelayOf(request)) != 0 ? refusal(request)
                                                                    : answer(request);
                    }};
        if (!path.answersAtOnce) {
            reply.delayOf = [refuses](const SeenRequest& request) {
                const bool refused = refuses.count(DelayOf(request)) != 0;
                return std::chrono::milliseconds(refused ? 0 : 1000 * DelayOf(request));
            };
        }
        delayed.replies.push_back(reply);
    }
    delayed.lostCopiesOfEach = path.lostCopiesOfEach;
    const std::set<uint32_t> survives = path.survives;
    // As natwick-server: a copy without its sender's token is not taken.
    delayed.answers = [survives, refuses](const SeenRequest& request) {
        return scripted::CarriesItsToken(request) &&
               (survives.count(DelayOf(request)) != 0 || refuses.count(DelayOf(request)) != 0);
    };
    responder->SetScript(NAT_CMD_DELAYED_MAPPING_REQ, Endpoint::kPrimary, delayed);
}

// Every delayed copy that reached the responder carried its socket's token,
// and went out only after the socket had asked for one.
void ExpectEveryDelayedCopyWithItsToken(ScriptedResponder* responder)
{
    responder->Stop();
    std::set<uint16_t> asked;
    for (const SeenRequest& request : responder->Requests()) {
        if (request.command != NAT_CMD_DELAYED_MAPPING_REQ) {
            continue;
        }
        if (scripted::IsTokenRequest(request)) {
            asked.insert(request.senderPort);
            continue;
        }
        EXPECT_TRUE(scripted::CarriesItsToken(request)) << "port " << request.senderPort;
        EXPECT_EQ(asked.count(request.senderPort), 1u) << "port " << request.senderPort;
    }
}

class LifetimeOutcomeTest : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(LifetimeOutcomeTest, BracketsTheLifetimeOrSaysWhyNot)
{
    const LifetimeCase& c = GetParam();
    ScriptedResponder responder;
    ScriptPath(&responder, c.path);
    NatLifetime result{};
    result.size = sizeof result;
    const auto start = std::chrono::steady_clock::now();
    const int32_t status =
        NatLifetime_Run("127.0.0.1", "127.0.0.1", responder.Port(Endpoint::kPrimary), c.maxSeconds,
                        nullptr, nullptr, &result);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ExpectEveryDelayedCopyWithItsToken(&responder);
    ASSERT_EQ(status, c.expected.status);
    // Never longer than the longest rung, its copies' second and the wait,
    // from when its token came (300 ms later for each token request lost).
    const int tokenLateMs = 300 * c.path.lostTokenRequests;
    EXPECT_LE(elapsed, std::chrono::milliseconds(1000 * c.maxSeconds + tokenLateMs + 600 +
                                                 NAT_LIFETIME_WAIT_MS + 500));
    if (status != NAT_OK) {
        EXPECT_EQ(result.rungs, 0u) << "untouched";
        return;
    }
    EXPECT_EQ(result.lowerSeconds, c.expected.lower);
    EXPECT_EQ(result.upperSeconds, c.expected.upper);
    EXPECT_EQ(result.keepaliveMs, c.expected.lower * 800);
    EXPECT_EQ(result.inconsistent, c.expected.inconsistent);
    EXPECT_EQ(result.untranslated, c.expected.untranslated);
    EXPECT_EQ(result.rungsAnswered, c.expected.answered);
    EXPECT_EQ(result.foreignAnswers != 0, c.expected.foreign);
    EXPECT_EQ(result.rungs, static_cast<uint32_t>(c.maxSeconds));
    EXPECT_EQ(result.rungsDecided, result.rungs);
    EXPECT_GE(result.elapsedMs, 1000u * static_cast<uint32_t>(c.maxSeconds));
    EXPECT_NE(result.localPort, 0);
    EXPECT_EQ(std::string(result.publicIp), c.path.translated ? "127.0.0.9" : "127.0.0.1");
    EXPECT_EQ(result.publicPort, c.path.translated ? 40000 : result.localPort);
}

constexpr int32_t kOk = NAT_OK;
constexpr Endpoint kAP = Endpoint::kPrimary;
constexpr Endpoint kAQ = Endpoint::kPrimaryOtherPort;

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LifetimeOutcomeTest,
    ::testing::Values(
        LifetimeCase{
            "EveryRungAnswered", 3, Path{true, true, false, {1, 2, 3}}, {kOk, 3, 0, 0, 1, 3}},
        LifetimeCase{
            "ExpiresBetweenTwoAndThree", 4, Path{true, true, false, {1, 2}}, {kOk, 2, 3, 0, 1, 2}},
        LifetimeCase{
            "OnlyTheControlSurvives", 3, Path{true, true, false, {1}}, {kOk, 1, 2, 0, 1, 1}},
        LifetimeCase{"ALostRungBelowAnAnsweredOne",
                     4,
                     Path{true, true, false, {1, 3}},
                     {kOk, 3, 4, 1, 1, 2}},
        LifetimeCase{
            "TwoCopiesOfEachLost", 3, Path{true, true, false, {1, 2, 3}, 2}, {kOk, 3, 0, 0, 1, 3}},
        LifetimeCase{
            "ATranslatedPath", 3, Path{true, true, false, {1, 2}, 0, true}, {kOk, 2, 3, 0, 0, 2}},
        LifetimeCase{"AServerThatKnowsOnlyTheDetection",
                     3,
                     Path{true, false},
                     {NAT_ERR_LIFETIME_UNMEASURED}},
        LifetimeCase{"AServerThatAnswersAtOnce",
                     3,
                     Path{true, true, true, {1, 2, 3}},
                     {NAT_ERR_LIFETIME_UNMEASURED}},
        LifetimeCase{"TheControlRungRefused",
                     3,
                     Path{true, true, false, {2, 3}},
                     {NAT_ERR_LIFETIME_UNMEASURED}},
        LifetimeCase{"TwoTokenRequestsOfEachLost",
                     3,
                     Path{true, true, false, {1, 2}, 0, false, {}, 2},
                     {kOk, 2, 3, 0, 1, 2}},
        LifetimeCase{"EveryTokenRequestLost",
                     3,
                     Path{true, true, false, {1, 2, 3}, 0, false, {}, 3},
                     {NAT_ERR_LIFETIME_UNMEASURED}},
        LifetimeCase{"TheServerRefusesEveryRungBusy",
                     3,
                     Path{true, true, false, {}, 0, false, {1, 2, 3}},
                     {NAT_ERR_LIFETIME_REFUSED}},
        LifetimeCase{"TheServerRefusesALongerRung",
                     4,
                     Path{true, true, false, {1, 2, 3}, 0, false, {4}},
                     {NAT_ERR_LIFETIME_REFUSED}},
        LifetimeCase{"NothingAnswers", 2, Path{false, false}, {NAT_ERR_LIFETIME_NO_ANSWER}},
        // Answers believed only from the server's address and port: one
        // from another port of it is no answer, and changes nothing.
        LifetimeCase{"DelayedAnswersFromAnotherPort",
                     3,
                     Path{true, true, false, {1, 2, 3}, 0, false, {}, 0, kAP, {kAQ}},
                     {NAT_ERR_LIFETIME_UNMEASURED}},
        LifetimeCase{"EveryAnswerFromAnotherPort",
                     3,
                     Path{true, true, false, {1, 2, 3}, 0, false, {}, 0, kAQ, {kAQ}},
                     {NAT_ERR_LIFETIME_NO_ANSWER}},
        LifetimeCase{"AForeignCopyBesideEachDelayedAnswer",
                     3,
                     Path{true, true, false, {1, 2}, 0, false, {}, 0, kAP, {kAQ, kAP}},
                     {kOk, 2, 3, 0, 1, 2, true}}),
    [](const ::testing::TestParamInfo<LifetimeCase>& param) { return param.param.name; });

// Answers to the rungs' token requests and the control rung's mapping
// requests that report no mapping (port 0) are dropped and counted: the
// request stays unanswered and is sent again, and a later readable answer
// counts; a rung whose token answers all report no mapping gets no token.
struct UnreadableCase {
    std::string name;
    bool laterCopiesReadable;
    uint32_t unreadableAnswers;
    int32_t status;
};

void PrintTo(const UnreadableCase& c, std::ostream* out)
{
    *out << c.name;
}

class LifetimeUnreadableAnswerTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(LifetimeUnreadableAnswerTest, DropsAndCountsAnAnswerOfPortZero)
{
    const UnreadableCase& c = GetParam();
    ScriptedResponder responder;
    ScriptPath(&responder, Path{true, true, false, {1, 2}});
    responder.TokenAnswersReportPortZero(c.laterCopiesReadable ? 1 : -1);
    const scripted::DatagramMaker portZero =
        scripted::Answer(scripted::FixedMapping("127.0.0.9", 0));
    const scripted::DatagramMaker readable = scripted::Answer(scripted::SenderMapping());
    auto answered = std::make_shared<int>(0);
    responder.AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                         [c, answered, portZero, readable](const SeenRequest& request) {
                             const bool first = (*answered)++ == 0;
                             return first || !c.laterCopiesReadable ? portZero(request)
                                                                    : readable(request);
                         });
    NatLifetime result{};
    result.size = sizeof result;

    ASSERT_EQ(NatLifetime_Run("127.0.0.1", "127.0.0.1", responder.Port(Endpoint::kPrimary), 2,
                              nullptr, nullptr, &result),
              c.status);

    if (c.laterCopiesReadable) {
        EXPECT_EQ(result.unreadableAnswers, c.unreadableAnswers);
        EXPECT_EQ(result.lowerSeconds, 2u);
        EXPECT_EQ(std::string(result.publicIp), "127.0.0.1");
        EXPECT_EQ(result.publicPort, result.localPort);
        EXPECT_EQ(result.untranslated, 1);
    } else {
        EXPECT_EQ(std::string(result.publicIp), "");
        EXPECT_EQ(result.publicPort, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PortZero, LifetimeUnreadableAnswerTest,
    // Two rungs. Readable later: the first token answer of each rung and the
    // control rung's first mapping answer report port 0. Never readable: the
    // three token requests of each rung and the control rung's three mapping
    // requests are all answered with port 0, so no rung gets its token and
    // nothing answered (a failed call leaves no counts to read).
    ::testing::Values(UnreadableCase{"BeforeAReadableCopy", true, 2 + 1, NAT_OK},
                      UnreadableCase{"InEveryAnswer", false, 2 * 3 + 3,
                                     NAT_ERR_LIFETIME_NO_ANSWER}),
    [](const ::testing::TestParamInfo<UnreadableCase>& param) { return param.param.name; });

struct ProgressLog {
    std::vector<NatLifetime> calls;
    uint32_t cancelOnceAnswered = 0;  // 0: never cancel
};

// A nonzero return cancels the run. The snapshot is copied, so the log does not depend on the
// library's struct after the call.
int32_t NATWICK_CALL Record(const NatLifetime* soFar, void* context)
{
    auto* log = static_cast<ProgressLog*>(context);
    log->calls.push_back(*soFar);
    return log->cancelOnceAnswered != 0 && soFar->rungsAnswered >= log->cancelOnceAnswered;
}

TEST(LifetimeProgress, SeesTheBracketGrowAndCancelsWithWhatIsKnown)
{
    ScriptedResponder responder;
    // All four rungs would be answered, so the cancellation alone ends the run early, and upper
    // stays 0 because no rung was missed.
    ScriptPath(&responder, Path{true, true, false, {1, 2, 3, 4}});
    ProgressLog log;
    log.cancelOnceAnswered = 2;
    NatLifetime result{};
    result.size = sizeof result;
    const int32_t status = NatLifetime_Run(
        "127.0.0.1", "127.0.0.1", responder.Port(Endpoint::kPrimary), 4, Record, &log, &result);
    ASSERT_EQ(status, NAT_ERR_LIFETIME_CANCELLED);
    EXPECT_EQ(result.lowerSeconds, 2u);
    EXPECT_EQ(result.upperSeconds, 0u);
    EXPECT_EQ(result.rungsAnswered, 2u);
    EXPECT_LT(result.elapsedMs, 3000u) << "stopped at once, not after the ladder";
    // The second answer takes about 2000 ms, which is some eight calls at that interval; asking
    // for four leaves slack for a slow machine.
    ASSERT_GE(log.calls.size(), 4u) << "every 250 ms at least";
    for (std::size_t i = 1; i < log.calls.size(); ++i) {
        // Equal neighbours are allowed, since several calls can fall between two answers.
        EXPECT_GE(log.calls[i].lowerSeconds, log.calls[i - 1].lowerSeconds);
        EXPECT_GE(log.calls[i].elapsedMs, log.calls[i - 1].elapsedMs);
        EXPECT_EQ(log.calls[i].size, sizeof(NatLifetime));
    }
}

TEST(LifetimeArguments, RefusesWhatItCannotMeasureWithoutSendingAnything)
{
    // Nothing is scripted, but the port is real, so a request sent by mistake would show up in
    // Requests.
    ScriptedResponder responder;
    const int32_t port = responder.Port(Endpoint::kPrimary);
    NatLifetime result{};
    // The size is valid here, so each refusal below comes from the one argument that is wrong.
    result.size = sizeof result;
    EXPECT_EQ(NatLifetime_Run(nullptr, "127.0.0.1", port, 3, nullptr, nullptr, &result),
              NAT_ERR_NULL_TEXT);
    EXPECT_EQ(NatLifetime_Run("127.0.0.1", "127.0.0.1", port, 3, nullptr, nullptr, nullptr),
              NAT_ERR_NULL_TEXT);
    EXPECT_EQ(NatLifetime_Run("127.0.0.1", "127.0.0.1", 0, 3, nullptr, nullptr, &result),
              NAT_ERR_BAD_PORT);
    EXPECT_EQ(NatLifetime_Run("127.0.0.1", "127.0.0.1", port, 1, nullptr, nullptr, &result),
              NAT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(NatLifetime_Run("127.0.0.1", "127.0.0.1", port, 601, nullptr, nullptr, &result),
              NAT_ERR_BAD_ARGUMENT);
    // The invalid top-level domain is reserved and never resolves.
    EXPECT_EQ(NatLifetime_Run("127.0.0.1", "host.invalid", port, 3, nullptr, nullptr, &result),
              NAT_ERR_SERVER1_RESOLVE);
    // The local address must be a numeric one; a host name is refused even where it would resolve.
    EXPECT_EQ(NatLifetime_Run("localhost", "127.0.0.1", port, 3, nullptr, nullptr, &result),
              NAT_ERR_LOCAL_RESOLVE);
    EXPECT_EQ(NatLifetime_Run("127.0.0.1", "::1", port, 3, nullptr, nullptr, &result),
              NAT_ERR_SERVER1_FAMILY);
    NatLifetime small{};
    small.size = NAT_LIFETIME_MIN_SIZE - 1;
    EXPECT_EQ(NatLifetime_Run("127.0.0.1", "127.0.0.1", port, 3, nullptr, nullptr, &small),
              NAT_ERR_BAD_ARGUMENT);
    responder.Stop();
    EXPECT_TRUE(responder.Requests().empty());
}

// A caller's larger struct: what lies past the library's NatLifetime stays;
// the first NatLifetime's size, which ends at localPort, leaves the field
// after it alone.
TEST(LifetimeArguments, WritesOnlyWithinTheCallersSize)
{
    ScriptedResponder responder;
    ScriptPath(&responder, Path{true, true, false, {1, 2}});
    struct Larger {
        NatLifetime lifetime;
        uint32_t later;
    };
    for (const uint32_t size :
         {static_cast<uint32_t>(NAT_LIFETIME_MIN_SIZE), static_cast<uint32_t>(sizeof(Larger))}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Larger larger;
        std::memset(&larger, 0xA5, sizeof larger);
        larger.lifetime.size = size;
        ASSERT_EQ(NatLifetime_Run("127.0.0.1", "127.0.0.1", responder.Port(Endpoint::kPrimary), 2,
                                  nullptr, nullptr, &larger.lifetime),
                  NAT_OK);
        EXPECT_EQ(larger.lifetime.size, size);
        EXPECT_EQ(larger.lifetime.lowerSeconds, 2u);
        EXPECT_NE(larger.lifetime.localPort, 0xA5A5);
        EXPECT_EQ(larger.lifetime.unreadableAnswers,
                  size > NAT_LIFETIME_MIN_SIZE ? 0u : 0xA5A5A5A5u);
        EXPECT_EQ(larger.later, 0xA5A5A5A5u);
    }
}

}  // namespace
