// The protocol steps in front of a worker, without sockets: which step rules
// on each datagram of a mixed batch (natwick's magic first, then STUN, and
// whatever is neither to natwick's step); that natwick's rulings and answers
// are, byte for byte, those of natwick's step alone, with STUN on or off;
// that a STUN answer names the endpoints that its route and the receiving
// socket give; that natwick's tokens prove its delayed requests and its
// refusals are written as its step alone writes them, among STUN's
// datagrams; and what the request log calls each datagram.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "address_text.h"
#include "protocol/delayed_request.h"
#include "protocol/framing.h"
#include "server/endpoints.h"
#include "server/steps/protocol_steps.h"
#include "support/stun_datagram.h"
#include "support/wire_datagram.h"

namespace {

using wire::Bytes;

constexpr uint32_t kDelayedCommand = 2080;
constexpr uint64_t kSecondNs = 1000000000ull;
const AddressTokens kTokens(SipKey{0x5eed5eed5eed5eedull, 0x0123456789abcdefull});

OSAL_Inet_Addr Address(const char* text, uint16_t port)
{
    OSAL_Inet_Addr address;
    EXPECT_TRUE(MakeAddress(text, port, &address));
    return address;
}

// The server's endpoints (A,P) (A,Q) (B,P) (B,Q).
StunSettings Settings(bool enabled)
{
    StunSettings settings;
    settings.enabled = enabled;
    settings.endpoints = {Address("127.0.0.1", 3478), Address("127.0.0.1", 3479),
                          Address("127.0.0.2", 3478), Address("127.0.0.2", 3479)};
    return settings;
}

Bytes NatwickRequest(uint32_t command, uint32_t sequence)
{
    wire::Header header;
    header.command = command;
    header.sequence = sequence;
    return wire::Framed(header, wire::ClientRequestBody());
}

// A batch of every kind: natwick's requests and garbage, STUN's answered,
// refused and dropped messages.
std::vector<Bytes> MixedBatch()
{
    Bytes badDigest = NatwickRequest(NAT_CMD_MAPPING_REQ, 3);
    badDigest[40] ^= 1;
    return {
        NatwickRequest(NAT_CMD_MAPPING_REQ, 1),
        stun_wire::BindingRequest(1),
        NatwickRequest(NAT_CMD_CHANGE_IP_PORT_REQ, 2),
        stun_wire::BindingRequest(2, {{stun_wire::kChangeRequest, stun_wire::ChangeFlags(4)}}),
        badDigest,
        stun_wire::BindingRequest(3, {}, false, true),
        Bytes(10, 0),
        stun_wire::BindingRequest(4, {{0x0042, {}}}),
        Bytes(200, 0x01),
        stun_wire::Message(stun_wire::kBindingIndication, stun_wire::Transaction(5), {}),
        NatwickRequest(NAT_CMD_CHANGE_PORT_REQ, 4),
        stun_wire::Message(stun_wire::kAllocateRequest, stun_wire::Transaction(6), {}),
    };
}

// A delayed mapping request (delay 0: a token request) with token in the
// words at offsets 20 and 28, outside the digest like the delay at 12.
Bytes DelayedRequest(uint32_t sequence, uint32_t delaySeconds, uint64_t token)
{
    Bytes request = NatwickRequest(kDelayedCommand, sequence);
    const std::pair<std::size_t, uint32_t> words[] = {{12, delaySeconds},
                                                      {20, static_cast<uint32_t>(token >> 32)},
                                                      {28, static_cast<uint32_t>(token)}};
    for (const auto& word : words) {
        for (std::size_t i = 0; i < 4; ++i) {
            request[word.first + i] = static_cast<uint8_t>(word.second >> (24 - 8 * i));
        }
    }
    return request;
}

// The rulings on a batch that endpoint receivedOn took in at nowNs, every
// datagram from sender.
template <typename Step>
std::vector<Ruling> RuleOn(Step* step, const std::vector<Bytes>& batch, std::size_t receivedOn,
                           uint64_t nowNs = 0,
                           const OSAL_Inet_Addr& sender = Address("127.0.0.9", 40000))
{
    std::vector<const uint8_t*> starts;
    std::vector<std::size_t> lengths;
    for (const Bytes& datagram : batch) {
        starts.push_back(datagram.data());
        lengths.push_back(datagram.size());
    }
    const std::vector<OSAL_Inet_Addr> senders(batch.size(), sender);
    std::vector<Ruling> rulings(batch.size());
    step->Rule(starts.data(), lengths.data(), senders.data(), batch.size(), receivedOn, nowNs,
               rulings.data());
    return rulings;
}

TEST(ProtocolSteps, EachDatagramGoesToTheStepOfItsProtocol)
{
    const std::vector<Bytes> batch = MixedBatch();
    ProtocolSteps steps(16, kTokens, Settings(true));
    NatwickStep natwick(16, kTokens);
    const std::vector<Ruling> rulings = RuleOn(&steps, batch, kFirstTestEndpoint);
    const std::vector<Ruling> alone = RuleOn(&natwick, batch, kFirstTestEndpoint);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(i);
        const bool stun = IsStunDatagram(batch[i].data(), batch[i].size());
        EXPECT_EQ(stun, i % 2 == 1);
        EXPECT_EQ(rulings[i].protocol, stun ? Protocol::kStun : Protocol::kNatwick);
        EXPECT_FALSE(stun && rulings[i].detectionStart) << "STUN begins no detection";
        if (!stun) {
            // natwick's own ruling, as its step gives it without STUN.
            EXPECT_EQ(rulings[i].verdict, alone[i].verdict);
            EXPECT_EQ(rulings[i].detectionStart, alone[i].detectionStart);
            EXPECT_FALSE(rulings[i].stunRequest);
            continue;
        }
        const StunVerdict verdict = CheckStunRequest(batch[i].data(), batch[i].size(), nullptr);
        EXPECT_EQ(rulings[i].stunVerdict, verdict);
        EXPECT_EQ(rulings[i].verdict == Verdict::kAnswer, StunVerdictAnswers(verdict));
        EXPECT_EQ(rulings[i].stunRequest, StunVerdictAnswers(verdict));
    }
    EXPECT_TRUE(rulings[0].detectionStart);
}

TEST(ProtocolSteps, WithoutStunEveryRulingIsNatwicks)
{
    const std::vector<Bytes> batch = MixedBatch();
    ProtocolSteps steps(16, kTokens, Settings(false));
    NatwickStep natwick(16, kTokens);
    const std::vector<Ruling> rulings = RuleOn(&steps, batch, 2);
    const std::vector<Ruling> alone = RuleOn(&natwick, batch, 2);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(rulings[i].protocol, Protocol::kNatwick) << i;
        EXPECT_EQ(rulings[i].verdict, alone[i].verdict) << i;
    }
    // A 20-byte Binding request is then short, a larger one has the wrong magic.
    EXPECT_EQ(rulings[1].verdict, Verdict::kShort);
    EXPECT_EQ(rulings[7].verdict, Verdict::kShort);
    const Bytes padded = stun_wire::BindingRequest(1, {{stun_wire::kPadding, Bytes(100, 0)}});
    EXPECT_EQ(RuleOn(&steps, {padded}, 0)[0].verdict, Verdict::kMagic);
}

// natwick's answers in a mixed batch are those of its step alone.
TEST(ProtocolSteps, NatwicksAnswersAmongStunsAreUnchanged)
{
    const std::vector<Bytes> batch = MixedBatch();
    ProtocolSteps steps(16, kTokens, Settings(true));
    NatwickStep natwick(16, kTokens);
    const std::vector<Ruling> rulings = RuleOn(&steps, batch, kFirstTestEndpoint);
    RuleOn(&natwick, batch, kFirstTestEndpoint);
    const OSAL_Inet_Addr sender = Address("127.0.0.9", 40000);
    std::vector<std::vector<uint8_t>> ours;
    std::vector<std::vector<uint8_t>> theirs;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (rulings[i].protocol != Protocol::kNatwick || rulings[i].verdict != Verdict::kAnswer) {
            continue;
        }
        ours.emplace_back(kLargestAnswer);
        theirs.emplace_back(kAnswerBufferSize);
        const Response mine = steps.Answer(i, batch[i].size(), sender, ours.back().data());
        const Response alone = natwick.Answer(i, batch[i].size(), sender, theirs.back().data());
        ASSERT_EQ(mine.verdict, Verdict::kAnswer);
        ASSERT_EQ(mine.length, alone.length);
        EXPECT_EQ(mine.route, alone.route);
        ours.back().resize(mine.length);
        theirs.back().resize(alone.length);
    }
    steps.CompleteAnswers();
    natwick.CompleteAnswers();
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours, theirs);
}

// A STUN answer names the socket that sends it and the other address and
// port of the one that received the request, whichever that was.
TEST(ProtocolSteps, StunAnswersNameTheEndpointsOfTheirRoute)
{
    const char* const endpointTexts[] = {"127.0.0.1:3478", "127.0.0.1:3479", "127.0.0.2:3478",
                                         "127.0.0.2:3479"};
    struct Case {
        uint32_t flags;
        AnswerRoute route;
    };
    const Case cases[] = {{0, AnswerRoute::kSameSocket},
                          {2, AnswerRoute::kSameAddressOtherPort},
                          {4, AnswerRoute::kOtherAddressSamePort},
                          {6, AnswerRoute::kOtherAddressOtherPort}};
    for (std::size_t receivedOn = 0; receivedOn < kEndpointCount; ++receivedOn) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(receivedOn) + " " + std::to_string(c.flags));
            ProtocolSteps steps(2, kTokens, Settings(true));
            const Bytes request = stun_wire::BindingRequest(
                7, {{stun_wire::kChangeRequest, stun_wire::ChangeFlags(c.flags)}});
            const Ruling ruling = RuleOn(&steps, {request}, receivedOn)[0];
            ASSERT_EQ(ruling.verdict, Verdict::kAnswer);
            std::vector<uint8_t> answer(kLargestAnswer);
            const Response response =
                steps.Answer(0, request.size(), Address("127.0.0.9", 5000), answer.data());
            ASSERT_EQ(response.verdict, Verdict::kAnswer);
            EXPECT_EQ(response.route, c.route);
            answer.resize(response.length);
            const stun_wire::Parsed parsed = stun_wire::Parse(answer);
            const stun_wire::Attribute* origin =
                stun_wire::Find(parsed, stun_wire::kResponseOrigin);
            const stun_wire::Attribute* other = stun_wire::Find(parsed, stun_wire::kOtherAddress);
            const stun_wire::Attribute* mapped =
                stun_wire::Find(parsed, stun_wire::kXorMappedAddress);
            ASSERT_TRUE(origin != nullptr && other != nullptr && mapped != nullptr);
            EXPECT_EQ(stun_wire::AddressText(*origin, parsed.transaction),
                      endpointTexts[AnsweringEndpoint(receivedOn, c.route)]);
            // B at the other port, whichever address received the request.
            EXPECT_EQ(stun_wire::AddressText(*other, parsed.transaction),
                      endpointTexts[(receivedOn & 1) ^ 3]);
            EXPECT_EQ(stun_wire::AddressText(*mapped, parsed.transaction), "127.0.0.9:5000");
        }
    }
}

// natwick's delayed requests among STUN's messages: the token that a token
// request's answer carries proves the sender's delayed request (and no
// other's), and a delayed request that the worker cannot take gets natwick's
// refusal, byte for byte as its step alone writes it.
TEST(ProtocolSteps, NatwicksTokensAndRefusalsAmongStunsAreUnchanged)
{
    const uint64_t nowNs = 75 * kSecondNs;
    const OSAL_Inet_Addr sender = Address("127.0.0.9", 40000);
    ProtocolSteps steps(4, kTokens, Settings(true));
    const std::vector<Bytes> asking = {stun_wire::BindingRequest(1), DelayedRequest(1, 0, 0)};
    const std::vector<Ruling> asked = RuleOn(&steps, asking, kFirstTestEndpoint, nowNs, sender);
    ASSERT_EQ(asked[0].protocol, Protocol::kStun);
    ASSERT_EQ(asked[1].verdict, Verdict::kAnswer);
    ASSERT_FALSE(asked[1].delayed) << "a token request is answered at once";
    std::vector<uint8_t> tokenAnswer(kLargestAnswer);
    const Response given = steps.Answer(1, asking[1].size(), sender, tokenAnswer.data());
    steps.CompleteAnswers();
    ASSERT_EQ(given.verdict, Verdict::kAnswer);
    uint64_t token = 0;
    ASSERT_TRUE(ReadAddressToken(tokenAnswer.data(), given.length, &token));
    EXPECT_EQ(token, kTokens.Issue(sender, nowNs));

    struct ProofCase {
        const char* name;
        OSAL_Inet_Addr shownBy;
        uint64_t token;
        bool proven;
    };
    const ProofCase cases[] = {
        {"ItsOwnToken", sender, token, true},
        {"AnotherPortsToken", Address("127.0.0.9", 40001), token, false},
        {"NoToken", sender, 0, false},
    };
    for (const ProofCase& proof : cases) {
        SCOPED_TRACE(proof.name);
        ProtocolSteps mixed(4, kTokens, Settings(true));
        NatwickStep natwick(4, kTokens);
        const std::vector<Bytes> batch = {stun_wire::BindingRequest(2),
                                          DelayedRequest(0x0BADCAFEu, 30, proof.token)};
        const Ruling ruling =
            RuleOn(&mixed, batch, kFirstTestEndpoint, nowNs + kSecondNs, proof.shownBy)[1];
        const Ruling alone =
            RuleOn(&natwick, batch, kFirstTestEndpoint, nowNs + kSecondNs, proof.shownBy)[1];
        ASSERT_EQ(ruling.verdict, Verdict::kAnswer);
        EXPECT_EQ(ruling.protocol, Protocol::kNatwick);
        EXPECT_TRUE(ruling.delayed);
        EXPECT_EQ(ruling.proven, proof.proven);
        EXPECT_EQ(alone.proven, proof.proven);
        std::vector<uint8_t> ours(kLargestAnswer);
        std::vector<uint8_t> theirs(kAnswerBufferSize);
        const Response mine = mixed.Refuse(1, batch[1].size(), ours.data());
        const Response its = natwick.Refuse(1, batch[1].size(), theirs.data());
        mixed.CompleteAnswers();
        natwick.CompleteAnswers();
        ASSERT_EQ(mine.verdict, Verdict::kAnswer);
        ASSERT_EQ(mine.length, its.length);
        EXPECT_EQ(mine.route, its.route);
        ours.resize(mine.length);
        theirs.resize(its.length);
        EXPECT_EQ(ours, theirs);
        EXPECT_TRUE(IsDelayedRefusal(ours.data(), ours.size()));
    }
}

TEST(ProtocolSteps, NamesEachDatagramInItsProtocolsTerms)
{
    const std::vector<Bytes> batch = MixedBatch();
    ProtocolSteps steps(16, kTokens, Settings(true));
    RuleOn(&steps, batch, 0);
    const char* const names[] = {"mapping",
                                 "binding",
                                 "change-ip-port",
                                 "binding",
                                 "mapping",
                                 "binding",
                                 "-",
                                 "binding",
                                 "16843009",
                                 "binding-indication",
                                 "change-port",
                                 "method-3-request"};
    for (std::size_t i = 0; i < batch.size(); ++i) {
        char text[32];
        steps.NameRequest(i, batch[i].data(), batch[i].size(), text, sizeof text);
        EXPECT_STREQ(text, names[i]) << i;
    }
}

}  // namespace
