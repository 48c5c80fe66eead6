// natwick's protocol step, without sockets: what it rules on each request of
// a batch (the verdict, a detection's start, a delay and what a delayed
// answer echoes) and where each answer goes; that the batch's answers, their
// trailers written together, and a delayed answer are byte for byte what the
// responder gives for the one request alone; the token request's answer and
// the tokens that prove a delayed request, with a clock of the test's own;
// the refusal of a delayed request; and what the request log calls each
// request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "address_text.h"
#include "protocol/delayed_request.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"
#include "server/endpoints.h"
#include "server/steps/natwick_step.h"
#include "support/wire_datagram.h"

namespace {

using wire::Bytes;

constexpr uint32_t kDelayedCommand = 2080;
constexpr uint64_t kSecondNs = 1000000000ull;
const AddressTokens kTokens(SipKey{0x5eed5eed5eed5eedull, 0x0123456789abcdefull});

void PutWord(Bytes* datagram, std::size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        (*datagram)[offset + static_cast<std::size_t>(i)] =
            static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// A request as the library's clients send it, with the delay word (outside
// the digest) at offset 12 and a token in the words at offsets 20 and 28.
Bytes Request(uint32_t command, uint32_t sequence, uint32_t delaySeconds = 0, uint64_t token = 0)
{
    wire::Header header;
    header.command = command;
    header.sequence = sequence;
    Bytes request = wire::Framed(header, wire::ClientRequestBody());
    PutWord(&request, 12, delaySeconds);
    PutWord(&request, 20, static_cast<uint32_t>(token >> 32));
    PutWord(&request, 28, static_cast<uint32_t>(token));
    return request;
}

OSAL_Inet_Addr Sender(const char* address, uint16_t port)
{
    OSAL_Inet_Addr sender;
    EXPECT_TRUE(MakeAddress(address, port, &sender));
    return sender;
}

// The rulings on a batch that endpoint receivedOn took in at nowNs, from
// senders (one for all when it holds one).
std::vector<Ruling> RuleOn(NatwickStep* step, const std::vector<Bytes>& batch,
                           std::size_t receivedOn, uint64_t nowNs = 0,
                           std::vector<OSAL_Inet_Addr> senders = {Sender("127.0.0.1", 40000)})
{
    std::vector<const uint8_t*> starts;
    std::vector<std::size_t> lengths;
    for (const Bytes& datagram : batch) {
        starts.push_back(datagram.data());
        lengths.push_back(datagram.size());
    }
    senders.resize(batch.size(), senders.front());
    std::vector<Ruling> rulings(batch.size());
    step->Rule(starts.data(), lengths.data(), senders.data(), batch.size(), receivedOn, nowNs,
               rulings.data());
    return rulings;
}

struct RulingCase {
    const char* name;
    Bytes datagram;
    std::size_t receivedOn;
    Verdict verdict;
    bool detectionStart;
    bool delayed;
    uint32_t delaySeconds;
    AnswerRoute route;  // of a request answered with the batch
};

void PrintTo(const RulingCase& rulingCase, std::ostream* out)
{
    *out << rulingCase.name;
}

std::vector<RulingCase> RulingCases()
{
    const AnswerRoute same = AnswerRoute::kSameSocket;
    return {
        {"MappingToAPStartsADetection", Request(NAT_CMD_MAPPING_REQ, 1), kFirstTestEndpoint,
         Verdict::kAnswer, true, false, 0, same},
        {"MappingToBPStartsNone", Request(NAT_CMD_MAPPING_REQ, 2), 2, Verdict::kAnswer, false,
         false, 0, same},
        {"MappingToAQStartsNone", Request(NAT_CMD_MAPPING_REQ, 3), 1, Verdict::kAnswer, false,
         false, 0, same},
        {"ChangeAddressAndPort", Request(NAT_CMD_CHANGE_IP_PORT_REQ, 4), kFirstTestEndpoint,
         Verdict::kAnswer, false, false, 0, AnswerRoute::kOtherAddressOtherPort},
        {"ChangePort", Request(NAT_CMD_CHANGE_PORT_REQ, 5), kFirstTestEndpoint, Verdict::kAnswer,
         false, false, 0, AnswerRoute::kSameAddressOtherPort},
        {"DelayedMappingIsOwedLater", Request(kDelayedCommand, 6, 30), kFirstTestEndpoint,
         Verdict::kAnswer, false, true, 30, same},
        // The worker refuses a delay above --max-delay; the step passes it on.
        {"DelayedMappingBeyondEveryDelay", Request(kDelayedCommand, 7, 0xFFFFFFFFu),
         kFirstTestEndpoint, Verdict::kAnswer, false, true, 0xFFFFFFFFu, same},
        // Delay 0 asks for a token: answered at once, from where it arrived.
        {"TokenRequestIsAnsweredAtOnce", Request(kDelayedCommand, 10, 0), 2, Verdict::kAnswer,
         false, false, 0, same},
        {"AnAnswerIsNoRequest", Request(NAT_CMD_RSP, 8), kFirstTestEndpoint, Verdict::kCommand,
         false, false, 0, same},
        {"TooShortForAHeader", Bytes(20, 0), kFirstTestEndpoint, Verdict::kShort, false, false, 0,
         same},
    };
}

class NatwickStepRuling : public ::testing::TestWithParam<RulingCase> {};

// Each case in a batch of its own behind a request that is dropped, so that
// a ruling is read from its own slot.
TEST_P(NatwickStepRuling, RulesAndRoutesEachRequest)
{
    const RulingCase& expected = GetParam();
    NatwickStep step(4, kTokens);
    const std::vector<Bytes> batch = {Bytes(80, 0xff), expected.datagram};
    const std::vector<Ruling> rulings = RuleOn(&step, batch, expected.receivedOn);
    EXPECT_EQ(rulings[0].verdict, Verdict::kMagic);
    const Ruling& ruling = rulings[1];
    ASSERT_EQ(ruling.verdict, expected.verdict) << VerdictName(ruling.verdict);
    EXPECT_EQ(ruling.detectionStart, expected.detectionStart);
    EXPECT_EQ(ruling.delayed, expected.delayed);
    EXPECT_FALSE(ruling.proven) << "no request here carries a token";
    if (ruling.verdict != Verdict::kAnswer) {
        return;
    }
    EXPECT_EQ(ruling.delaySeconds, expected.delaySeconds);
    EXPECT_EQ(ruling.echo, wire::WordAt(expected.datagram, wire::kSequenceOffset));
    if (ruling.delayed) {
        return;
    }
    std::vector<uint8_t> answer(kAnswerBufferSize);
    const Response response =
        step.Answer(1, expected.datagram.size(), Sender("127.0.0.1", 40000), answer.data());
    ASSERT_EQ(response.verdict, Verdict::kAnswer);
    EXPECT_EQ(response.route, expected.route);
}

INSTANTIATE_TEST_SUITE_P(Requests, NatwickStepRuling, ::testing::ValuesIn(RulingCases()),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The fast path: the batch's answers, written with their trailers open and
// signed together, are those that the responder writes for each alone.
TEST(NatwickStep, AnswersOfABatchAreThoseOfEachRequestAlone)
{
    const char* const addresses[] = {"127.0.0.1", "127.0.0.2", "::1", "127.12.0.9"};
    NatwickStep step(64, kTokens);
    std::vector<Bytes> batch;
    for (uint32_t i = 0; i < 40; ++i) {
        batch.push_back(
            Request(i % 2 == 0 ? NAT_CMD_MAPPING_REQ : NAT_CMD_CHANGE_PORT_REQ, 0xC0DE0000u + i));
    }
    const std::vector<Ruling> rulings = RuleOn(&step, batch, kFirstTestEndpoint);
    std::vector<std::vector<uint8_t>> answers(batch.size(),
                                              std::vector<uint8_t>(kAnswerBufferSize));
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_EQ(rulings[i].verdict, Verdict::kAnswer) << i;
        const uint16_t port = static_cast<uint16_t>(1024 + 7 * i);
        const Response response =
            step.Answer(i, batch[i].size(), Sender(addresses[i % 4], port), answers[i].data());
        ASSERT_EQ(response.verdict, Verdict::kAnswer) << i;
        lengths.push_back(response.length);
    }
    step.CompleteAnswers();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        std::vector<uint8_t> alone(kAnswerBufferSize);
        const Response response =
            RespondToDatagram(batch[i].data(), batch[i].size(), addresses[i % 4],
                              static_cast<uint16_t>(1024 + 7 * i), alone.data(), alone.size());
        ASSERT_EQ(response.length, lengths[i]) << i;
        EXPECT_EQ(std::memcmp(alone.data(), answers[i].data(), lengths[i]), 0) << i;
    }
}

// A delayed mapping request is answered, once due, exactly as the mapping
// request of its sequence and size is answered at once.
TEST(NatwickStep, DelayedAnswerIsTheMappingAnswerOfItsRequest)
{
    NatwickStep step(1, kTokens);
    const Bytes delayed = Request(kDelayedCommand, 0x01020304u, 9);
    const Ruling ruling = RuleOn(&step, {delayed}, kFirstTestEndpoint)[0];
    ASSERT_TRUE(ruling.delayed);
    const OSAL_Inet_Addr sender = Sender("127.0.0.5", 5555);
    std::vector<uint8_t> answer(kAnswerBufferSize);
    const Response response =
        step.AnswerDelayed(ruling.echo, delayed.size(), sender, answer.data());
    ASSERT_EQ(response.verdict, Verdict::kAnswer);
    EXPECT_EQ(response.route, AnswerRoute::kSameSocket);

    const Bytes mapping = Request(NAT_CMD_MAPPING_REQ, 0x01020304u);
    std::vector<uint8_t> expected(kAnswerBufferSize);
    const Response mappingResponse = RespondToDatagram(mapping.data(), mapping.size(), "127.0.0.5",
                                                       5555, expected.data(), expected.size());
    ASSERT_EQ(response.length, mappingResponse.length);
    EXPECT_EQ(std::memcmp(expected.data(), answer.data(), response.length), 0);
    // A request too small for its answer may not be owed one.
    EXPECT_EQ(step.AnswerDelayed(ruling.echo, 40, sender, answer.data()).verdict,
              Verdict::kAmplification);
}

// The token request's answer is the mapping answer of its sequence and size,
// with the token of its sender in the words at offsets 20 and 28 (outside
// the digest); no other answer carries one.
TEST(NatwickStep, TokenRequestIsAnsweredAsAMappingRequestWithItsSendersToken)
{
    const uint64_t nowNs = 75 * kSecondNs;
    const OSAL_Inet_Addr sender = Sender("::1", 5555);
    NatwickStep step(2, kTokens);
    const std::vector<Bytes> batch = {Request(kDelayedCommand, 0xA0B0C0D0u, 0),
                                      Request(NAT_CMD_MAPPING_REQ, 0xA0B0C0D0u)};
    const std::vector<Ruling> rulings = RuleOn(&step, batch, kFirstTestEndpoint, nowNs, {sender});
    std::vector<std::vector<uint8_t>> answers(2, std::vector<uint8_t>(kAnswerBufferSize));
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_EQ(rulings[i].verdict, Verdict::kAnswer);
        ASSERT_FALSE(rulings[i].delayed);
        const Response response = step.Answer(i, batch[i].size(), sender, answers[i].data());
        ASSERT_EQ(response.verdict, Verdict::kAnswer);
        EXPECT_EQ(response.route, AnswerRoute::kSameSocket);
        lengths.push_back(response.length);
    }
    step.CompleteAnswers();
    ASSERT_EQ(lengths[0], lengths[1]) << "no larger than the mapping answer";
    uint64_t token = 0;
    ASSERT_TRUE(ReadAddressToken(answers[0].data(), lengths[0], &token));
    EXPECT_EQ(token, kTokens.Issue(sender, nowNs));
    EXPECT_TRUE(kTokens.Accepts(token, sender, nowNs));
    uint64_t mappingToken = 1;
    ASSERT_TRUE(ReadAddressToken(answers[1].data(), lengths[1], &mappingToken));
    EXPECT_EQ(mappingToken, 0u) << "a mapping answer keeps its reserved words";
    for (std::size_t offset : {std::size_t{20}, std::size_t{28}}) {
        std::fill_n(answers[0].begin() + static_cast<std::ptrdiff_t>(offset), 4, 0);
    }
    EXPECT_EQ(answers[0], answers[1]);
}

// A delayed request is proven only by the token that its own source address
// and port were given, in that window or the one before.
TEST(NatwickStep, ProvesADelayedRequestByItsSourcesTokenAlone)
{
    struct ProofCase {
        const char* name;
        const char* shownBy;
        uint16_t shownFrom;
        uint64_t shownAtNs;
        uint64_t token;
        bool proven;
    };
    const uint64_t givenAtNs = 10 * kSecondNs;
    const OSAL_Inet_Addr owner = Sender("127.0.0.5", 5555);
    const uint64_t token = kTokens.Issue(owner, givenAtNs);
    const ProofCase cases[] = {
        {"ItsOwnToken", "127.0.0.5", 5555, givenAtNs + kSecondNs, token, true},
        {"ItsOwnTokenInTheNextWindow", "127.0.0.5", 5555, 119 * kSecondNs, token, true},
        {"AnExpiredToken", "127.0.0.5", 5555, 120 * kSecondNs, token, false},
        {"AnotherAddresssToken", "127.0.0.6", 5555, givenAtNs, token, false},
        {"AnotherPortsToken", "127.0.0.5", 5556, givenAtNs, token, false},
        {"NoToken", "127.0.0.5", 5555, givenAtNs, 0, false},
    };
    for (const ProofCase& proof : cases) {
        NatwickStep step(1, kTokens);
        const Ruling ruling =
            RuleOn(&step, {Request(kDelayedCommand, 3, 600, proof.token)}, kFirstTestEndpoint,
                   proof.shownAtNs, {Sender(proof.shownBy, proof.shownFrom)})[0];
        ASSERT_EQ(ruling.verdict, Verdict::kAnswer) << proof.name;
        EXPECT_TRUE(ruling.delayed) << proof.name;
        EXPECT_EQ(ruling.proven, proof.proven) << proof.name;
    }
}

// The refusal of a delayed request: the answer command, the request's
// sequence, the mark, an empty body and its digest, 64 bytes, so never
// larger than a request (the smallest, of an empty body, is as large). An
// older client, which reads it as an answer, can read no mapping from it.
TEST(NatwickStep, RefusesADelayedRequestWithAnAnswerNoLargerThanTheRequest)
{
    wire::Header header;
    header.command = kDelayedCommand;
    header.sequence = 0x0BADCAFEu;
    Bytes smallest = wire::Framed(header, "");
    PutWord(&smallest, 12, 30);
    const std::vector<Bytes> requests = {Request(kDelayedCommand, 0x0BADCAFEu, 30), smallest};
    for (const Bytes& request : requests) {
        NatwickStep step(1, kTokens);
        ASSERT_TRUE(RuleOn(&step, {request}, kFirstTestEndpoint)[0].delayed);
        std::vector<uint8_t> refusal(kAnswerBufferSize);
        const Response response = step.Refuse(0, request.size(), refusal.data());
        step.CompleteAnswers();
        ASSERT_EQ(response.verdict, Verdict::kAnswer);
        EXPECT_EQ(response.route, AnswerRoute::kSameSocket);
        ASSERT_EQ(response.length, 64u);
        EXPECT_LE(response.length, request.size());
        refusal.resize(response.length);
        EXPECT_TRUE(IsDelayedRefusal(refusal.data(), refusal.size()));
        EXPECT_EQ(wire::WordAt(refusal, 0), wire::kMagic);
        EXPECT_EQ(wire::WordAt(refusal, wire::kSequenceOffset), 0x0BADCAFEu);
        EXPECT_EQ(wire::WordAt(refusal, wire::kCommandOffset), wire::kAnswer);
        EXPECT_EQ(wire::WordAt(refusal, 12), NAT_DELAYED_REFUSAL_MARK);
        EXPECT_EQ(std::string(refusal.begin() + 32, refusal.end()), wire::DigestHex(""));
        NatMappedAddress mapping{};
        EXPECT_NE(ReadAnswerMapping(refusal.data(), static_cast<int32_t>(refusal.size()), &mapping),
                  1);
    }
}

TEST(NatwickStep, NamesEachRequestForTheLog)
{
    struct NameCase {
        Bytes datagram;
        const char* name;
    };
    const NameCase cases[] = {
        {Request(NAT_CMD_MAPPING_REQ, 1), "mapping"},
        {Request(NAT_CMD_CHANGE_IP_PORT_REQ, 1), "change-ip-port"},
        {Request(NAT_CMD_CHANGE_PORT_REQ, 1), "change-port"},
        {Request(NAT_CMD_RSP, 1), "answer"},
        {Request(kDelayedCommand, 1, 5), "2080"},
        {Bytes(wire::kCommandOffset + 3, 0), "-"},
        {Bytes(wire::kCommandOffset + 4, 0), "0"},
    };
    const NatwickStep step(1, kTokens);
    for (const NameCase& nameCase : cases) {
        char text[16];
        step.NameRequest(nameCase.datagram.data(), nameCase.datagram.size(), text, sizeof text);
        EXPECT_STREQ(text, nameCase.name) << nameCase.datagram.size() << " bytes";
    }
}

}  // namespace
