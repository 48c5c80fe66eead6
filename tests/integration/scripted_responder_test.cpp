// The scripted responder itself, as a client on loopback sees it: each
// endpoint receives what is sent to it alone, and an answer that a script
// sends from an endpoint reaches the client from that endpoint's address and
// port, as a server's answer for a route comes from where the route names.
#include "integration/scripted_responder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "support/system_socket.h"
#include "support/wire_datagram.h"

using namespace scripted;
using test_support::UdpPeer;
using test_support::UdpSocket;

namespace {

constexpr uint32_t kSequence = 0x5EC0;
// Loopback delivers at once; the limit only keeps a lost answer from hanging.
constexpr int kAnswerWaitMs = 10000;

const char* ClientAddress(Loopback loopback)
{
    return loopback == Loopback::kIpv4 ? "127.0.0.1" : "::1";
}

struct RouteCase {
    const char* name;
    Loopback loopback;
    Endpoint arrival;  // where the client's request goes
    Endpoint from;     // where the script answers it from
};

void PrintTo(const RouteCase& route, std::ostream* out)
{
    *out << route.name;
}

class ScriptedResponderRouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ScriptedResponderRouteTest, AnswerComesFromTheEndpointThatTheScriptNames)
{
    const RouteCase& route = GetParam();
    ScriptedResponder responder(route.loopback);
    responder.AnswerWith(wire::kMappingRequest, route.arrival, route.from, Answer(SenderMapping()));
    UdpSocket client(ClientAddress(route.loopback), 0);
    ASSERT_TRUE(client.IsBound()) << client.BindError();
    wire::Header header;
    header.sequence = kSequence;
    header.command = wire::kMappingRequest;
    const Datagram request = wire::Framed(header, wire::ClientRequestBody());
    ASSERT_TRUE(
        client.SendTo(request.data(), request.size(),
                      UdpPeer{responder.Address(route.arrival), responder.Port(route.arrival)}));

    std::vector<bool> ready;
    ASSERT_TRUE(UdpSocket::WaitReadable({&client}, &ready, kAnswerWaitMs));
    ASSERT_TRUE(ready[0]) << "no answer";
    Datagram answer;
    UdpPeer sender;
    ASSERT_TRUE(client.Receive(&answer, &sender));
    EXPECT_EQ(sender.address, responder.Address(route.from));
    EXPECT_EQ(sender.port, responder.Port(route.from));
    ASSERT_GE(answer.size(), wire::kHeaderSize);
    EXPECT_EQ(wire::WordAt(answer, wire::kSequenceOffset), kSequence);

    responder.Stop();
    const std::vector<SeenRequest> requests = responder.Requests();
    ASSERT_EQ(requests.size(), 1u) << "one endpoint alone receives the request";
    EXPECT_EQ(requests[0].arrival, route.arrival);
    EXPECT_EQ(requests[0].senderAddress, ClientAddress(route.loopback));
    EXPECT_EQ(requests[0].senderPort, client.Port());
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ScriptedResponderRouteTest,
    ::testing::Values(
        RouteCase{"Ipv4APToAP", Loopback::kIpv4, Endpoint::kPrimary, Endpoint::kPrimary},
        RouteCase{"Ipv4APToAQ", Loopback::kIpv4, Endpoint::kPrimary, Endpoint::kPrimaryOtherPort},
        RouteCase{"Ipv4APToBP", Loopback::kIpv4, Endpoint::kPrimary, Endpoint::kSecondary},
        RouteCase{"Ipv4APToBQ", Loopback::kIpv4, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort},
        RouteCase{"Ipv4AQToAQ", Loopback::kIpv4, Endpoint::kPrimaryOtherPort,
                  Endpoint::kPrimaryOtherPort},
        RouteCase{"Ipv4BPToBP", Loopback::kIpv4, Endpoint::kSecondary, Endpoint::kSecondary},
        RouteCase{"Ipv4BQToBQ", Loopback::kIpv4, Endpoint::kSecondaryOtherPort,
                  Endpoint::kSecondaryOtherPort},
        RouteCase{"Ipv4BPToAP", Loopback::kIpv4, Endpoint::kSecondary, Endpoint::kPrimary},
        RouteCase{"Ipv6APToBQ", Loopback::kIpv6, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort},
        RouteCase{"Ipv6BPToBP", Loopback::kIpv6, Endpoint::kSecondary, Endpoint::kSecondary}),
    [](const ::testing::TestParamInfo<RouteCase>& caseInfo) { return caseInfo.param.name; });

// The server's layout: the same two ports on both IPv4 addresses.
TEST(ScriptedResponderLayout, BothIpv4AddressesHoldTheSamePortsPAndQ)
{
    ScriptedResponder responder;
    EXPECT_STREQ(responder.Address(Endpoint::kPrimary), "127.0.0.1");
    EXPECT_STREQ(responder.Address(Endpoint::kSecondaryOtherPort), "127.0.0.2");
    EXPECT_EQ(responder.Port(Endpoint::kSecondary), responder.Port(Endpoint::kPrimary));
    EXPECT_EQ(responder.Port(Endpoint::kSecondaryOtherPort),
              responder.Port(Endpoint::kPrimaryOtherPort));
    EXPECT_NE(responder.Port(Endpoint::kPrimary), responder.Port(Endpoint::kPrimaryOtherPort));
}

// The socket that holds 127.0.0.2 where an IPv4 bind would not (Wine): an
// IPv6 socket on the IPv4-mapped address, which speaks IPv4 both ways.
TEST(MappedIpv4Socket, ReceivesAndAnswersAsItsIpv4Address)
{
    UdpSocket mapped("127.0.0.2", 0, test_support::Binding::kIpv4Mapped);
    ASSERT_TRUE(mapped.IsBound()) << mapped.BindError();
    UdpSocket client("127.0.0.1", 0);
    ASSERT_TRUE(client.IsBound()) << client.BindError();
    const Datagram request = {1, 2, 3};
    ASSERT_TRUE(client.SendTo(request.data(), request.size(), UdpPeer{"127.0.0.2", mapped.Port()}));

    std::vector<bool> ready;
    ASSERT_TRUE(UdpSocket::WaitReadable({&mapped}, &ready, kAnswerWaitMs));
    ASSERT_TRUE(ready[0]);
    Datagram received;
    UdpPeer sender;
    ASSERT_TRUE(mapped.Receive(&received, &sender));
    EXPECT_EQ(received, request);
    EXPECT_EQ(sender.address, "127.0.0.1");
    EXPECT_EQ(sender.port, client.Port());

    const Datagram answer = {4, 5};
    ASSERT_TRUE(mapped.SendTo(answer.data(), answer.size(), sender));
    ASSERT_TRUE(UdpSocket::WaitReadable({&client}, &ready, kAnswerWaitMs));
    ASSERT_TRUE(ready[0]);
    ASSERT_TRUE(client.Receive(&received, &sender));
    EXPECT_EQ(received, answer);
    EXPECT_EQ(sender.address, "127.0.0.2");
    EXPECT_EQ(sender.port, mapped.Port());
}

}  // namespace
