// The protocol steps in front of a worker, without sockets: which step rules
// on each datagram of a mixed batch (natwick's magic first, then STUN, and
// whatever is neither to natwick's step); that natwick's rulings and answers
// are, byte for byte, those of natwick's step alone, with STUN on or off;
// that a STUN answer names the endpoints that its route and the receiving
// socket give; and what the request log calls each datagram.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "address_text.h"
#include "protocol/framing.h"
#include "server/endpoints.h"
#include "server/steps/protocol_steps.h"
#include "support/stun_datagram.h"
#include "support/wire_datagram.h"

namespace {

using wire::Bytes;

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

template <typename Step>
std::vector<Ruling> RuleOn(Step* step, const std::vector<Bytes>& batch, std::size_t receivedOn)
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

TEST(ProtocolSteps, EachDatagramGoesToTheStepOfItsProtocol)
{
    const std::vector<Bytes> batch = MixedBatch();
    ProtocolSteps steps(16, Settings(true));
    NatwickStep natwick(16);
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
    ProtocolSteps steps(16, Settings(false));
    NatwickStep natwick(16);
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
    ProtocolSteps steps(16, Settings(true));
    NatwickStep natwick(16);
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
            ProtocolSteps steps(2, Settings(true));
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
            EXPECT_EQ(stun_wire::AddressText(*other, parsed.transaction),
                      endpointTexts[receivedOn ^ 3]);
            EXPECT_EQ(stun_wire::AddressText(*mapped, parsed.transaction), "127.0.0.9:5000");
        }
    }
}

TEST(ProtocolSteps, NamesEachDatagramInItsProtocolsTerms)
{
    const std::vector<Bytes> batch = MixedBatch();
    ProtocolSteps steps(16, Settings(true));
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
