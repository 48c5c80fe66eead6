// natwick's protocol step, without sockets: what it rules on each request of
// a batch (the verdict, a detection's start, a delay and what a delayed
// answer echoes) and where each answer goes; that the batch's answers, their
// trailers written together, and a delayed answer are byte for byte what the
// responder gives for the one request alone; and what the request log calls
// each request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "address_text.h"
#include "protocol/framing.h"
#include "server/endpoints.h"
#include "server/steps/natwick_step.h"
#include "support/wire_datagram.h"

namespace {

using wire::Bytes;

constexpr uint32_t kDelayedCommand = 2080;

// A request as the library's clients send it, with the delay word (outside
// the digest) at offset 12.
Bytes Request(uint32_t command, uint32_t sequence, uint32_t delaySeconds = 0)
{
    wire::Header header;
    header.command = command;
    header.sequence = sequence;
    Bytes request = wire::Framed(header, wire::ClientRequestBody());
    for (int i = 0; i < 4; ++i) {
        request[NAT_OFFSET_DELAY + i] = static_cast<uint8_t>(delaySeconds >> (24 - 8 * i));
    }
    return request;
}

OSAL_Inet_Addr Sender(const char* address, uint16_t port)
{
    OSAL_Inet_Addr sender;
    EXPECT_TRUE(MakeAddress(address, port, &sender));
    return sender;
}

// The rulings on a batch that endpoint receivedOn took in.
std::vector<Ruling> RuleOn(NatwickStep* step, const std::vector<Bytes>& batch,
                           std::size_t receivedOn)
{
    std::vector<const uint8_t*> starts;
    std::vector<std::size_t> lengths;
    for (const Bytes& datagram : batch) {
        starts.push_back(datagram.data());
        lengths.push_back(datagram.size());
    }
    std::vector<Ruling> rulings(batch.size());
    step->Rule(starts.data(), lengths.data(), batch.size(), receivedOn, rulings.data());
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
        // The worker refuses a delay outside 1..--max-delay; the step passes it on.
        {"DelayedMappingWithoutADelay", Request(kDelayedCommand, 7, 0), kFirstTestEndpoint,
         Verdict::kAnswer, false, true, 0, same},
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
    NatwickStep step(4);
    const std::vector<Bytes> batch = {Bytes(80, 0xff), expected.datagram};
    const std::vector<Ruling> rulings = RuleOn(&step, batch, expected.receivedOn);
    EXPECT_EQ(rulings[0].verdict, Verdict::kMagic);
    const Ruling& ruling = rulings[1];
    ASSERT_EQ(ruling.verdict, expected.verdict) << VerdictName(ruling.verdict);
    EXPECT_EQ(ruling.detectionStart, expected.detectionStart);
    EXPECT_EQ(ruling.delayed, expected.delayed);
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
    NatwickStep step(64);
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
    NatwickStep step(1);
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
    const NatwickStep step(1);
    for (const NameCase& nameCase : cases) {
        char text[16];
        step.NameRequest(nameCase.datagram.data(), nameCase.datagram.size(), text, sizeof text);
        EXPECT_STREQ(text, nameCase.name) << nameCase.datagram.size() << " bytes";
    }
}

}  // namespace
