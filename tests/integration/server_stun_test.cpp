// The real natwick-server answering STUN on loopback, with ports that the
// system chooses: each CHANGE-REQUEST answered from its socket (change-IP
// alone among them), RESPONSE-PORT answered at the source address's other
// port and RESPONSE-ADDRESS never followed, padded requests up to the
// largest size, one rate limit per source across both protocols, STUN
// clients counted apart from detections, --no-stun, and the protocol in the
// log lines, the signal's line and the metrics. Requests are written by the
// tests' own builder (support/stun_datagram.h).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "integration/server_harness.h"
#include "protocol/framing.h"
#include "support/stun_datagram.h"

namespace {

using namespace server_test;
using test_support::ListeningEndpoint;
using test_support::ProcessResult;
using test_support::ServerProcess;

// Each test starts a separate server, sends it datagrams from clients bound to loopback addresses
// of their own, and stops it with SIGTERM. Exchange sends one request and keeps the answer
// together with the address it came from. Where a datagram should draw no answer,
// ExpectNothingBefore sends a marker request behind it instead of waiting out a timeout. Several
// tests then compare what the clients saw with the counters the server reports, so marker requests
// have to be included in the expected natwick counts.
const std::string kServer = NATWICK_SERVER_PATH;
// Waits for an expected answer end as soon as it arrives, so this full time is spent only when a
// test is failing.
constexpr int kAnswerTimeoutMs = 5000;
// Long enough for a loaded machine: answers on loopback take microseconds.
constexpr int kQuietMs = 300;

// Port 0 lets the system choose, so tests can run beside other servers; the real ports have to be
// read from Endpoints() once the server listens.
std::vector<std::string> Arguments(std::vector<std::string> extra)
{
    std::vector<std::string> arguments = {"--port", "0", "--alt-port", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Gives the same address:port form as ListeningEndpoint's text, so a sender and an endpoint can be
// compared as strings.
std::string TextOf(const sockaddr_in& address)
{
    return EndpointText(address);
}

// A missing attribute becomes "(none)", which fails a comparison with readable output instead of
// dereferencing null. The transaction is passed along because STUN's XOR form can depend on it.
std::string AddressIn(const stun_wire::Parsed& parsed, uint16_t type)
{
    const stun_wire::Attribute* attribute = stun_wire::Find(parsed, type);
    return attribute == nullptr ? "(none)" : stun_wire::AddressText(*attribute, parsed.transaction);
}

// Without an answer the other members keep their empty defaults, so callers assert answered before
// they look at the rest.
struct Exchanged {
    bool answered = false;
    std::string from;
    stun_wire::Parsed parsed;
    std::size_t size = 0;
};

// Sends once, without retransmission, and takes the first datagram that arrives, whoever sent it.
// The client must therefore have no earlier answer still queued, or that one would be taken for
// this request's.
Exchanged Exchange(UdpClient* client, const ListeningEndpoint& to, const Bytes& request)
{
    client->Send(to, request);
    Exchanged exchanged;
    Bytes answer;
    sockaddr_in source{};
    exchanged.answered = client->Receive(&answer, &source, kAnswerTimeoutMs);
    if (exchanged.answered) {
        exchanged.from = TextOf(source);
        exchanged.parsed = stun_wire::Parse(answer);
        exchanged.size = answer.size();
    }
    return exchanged;
}

// Nothing came for the STUN datagram sent before: a natwick mapping request
// sent after it, to the same socket, is the first to be answered.
void ExpectNothingBefore(UdpClient* client, const ListeningEndpoint& to, uint32_t sequence)
{
    // This relies on datagrams at one socket being handled in order, and the tests that call it
    // run the server with one worker. The marker is itself answered and counted, so it adds one to
    // the natwick "answered" counter.
    client->Send(to, Request(NAT_CMD_MAPPING_REQ, sequence));
    Bytes answer;
    sockaddr_in source{};
    ASSERT_TRUE(client->Receive(&answer, &source, kAnswerTimeoutMs));
    // Guards the read at offset 8 below. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_GE(answer.size(), 32u);
    // The answer repeats the request's sequence at offset 8. A STUN answer has transaction bytes
    // there, so it would show up as a different number.
    EXPECT_EQ(WordAt(answer, 8), sequence) << "something else was answered first";
}

// Sends every flag combination to every endpoint in both message formats, so 4 routes and 2
// formats make 8 exchanges per endpoint. The sender's address shows which socket answered, and the
// address attributes must tell the same story.
TEST(ServerStun, AnswersEachChangeRequestFromTheSocketItNames)
{
    ServerProcess server(kServer, Arguments({"--workers", "2"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    const std::vector<ListeningEndpoint>& endpoints = server.Endpoints();
    UdpClient client("127.8.0.1");
    const std::string mapped = "127.8.0.1:" + std::to_string(client.Port());
    struct Route {
        uint32_t flags;
        // Endpoint indexes work as two bits: bit 0 selects the port and bit 1 the address.
        // Flipping a bit moves to the other port or address from whichever endpoint received the
        // request.
        std::size_t answering;  // relative to the receiving endpoint, as an XOR
    };
    // Flag 2 asks for another port, 4 for another address and 6 for both. A request with flags 4
    // sent to endpoint 1 must be answered from 1 ^ 2 = 3: same port, other address.
    const Route routes[] = {{0, 0}, {2, 1}, {4, 2}, {6, 3}};
    // A new seed for each request gives each its own transaction, so a late answer to an earlier
    // one cannot pass for the current one.
    uint8_t seed = 0;
    for (std::size_t to = 0; to < endpoints.size(); ++to) {
        for (const Route& route : routes) {
            for (bool classic : {false, true}) {
                SCOPED_TRACE(endpoints[to].text + " flags " + std::to_string(route.flags) +
                             (classic ? " RFC 3489" : " RFC 8489"));
                const Bytes request = stun_wire::BindingRequest(
                    ++seed, {{stun_wire::kChangeRequest, stun_wire::ChangeFlags(route.flags)}},
                    false, classic);
                const Exchanged exchanged = Exchange(&client, endpoints[to], request);
                ASSERT_TRUE(exchanged.answered);
                ASSERT_TRUE(exchanged.parsed.ok);
                // Compares all 16 bytes after type and length. RFC 3489 treats them as one
                // transaction ID, while later STUN splits them into a 4-byte cookie and a 12-byte
                // ID; both must come back unchanged.
                EXPECT_EQ(exchanged.parsed.transaction,
                          Bytes(request.begin() + 4, request.begin() + 20));
                const std::string& answering = endpoints[to ^ route.answering].text;
                EXPECT_EQ(exchanged.from, answering);
                // A 20-byte header and three IPv4 address attributes of 12 bytes each make 20 + 36
                // = 56, so the answer has no room for anything beyond the three checked below.
                EXPECT_EQ(exchanged.size, 56u);
                EXPECT_EQ(AddressIn(exchanged.parsed, classic ? stun_wire::kMappedAddress
                                                              : stun_wire::kXorMappedAddress),
                          mapped);
                EXPECT_EQ(AddressIn(exchanged.parsed, classic ? stun_wire::kSourceAddress
                                                              : stun_wire::kResponseOrigin),
                          answering);
                // CHANGED-ADDRESS: the receiving socket's other address and
                // port; OTHER-ADDRESS: B at the receiving socket's other port.
                EXPECT_EQ(AddressIn(exchanged.parsed, classic ? stun_wire::kChangedAddress
                                                              : stun_wire::kOtherAddress),
                          endpoints[classic ? to ^ 3 : (to & 1) ^ 3].text);
            }
        }
    }
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

// RESPONSE-PORT sends the answer to another port of the request's source
// address; RESPONSE-ADDRESS, which would send it to any host, is refused.
TEST(ServerStun, AnswersAtTheResponsePortAndNeverAtAResponseAddress)
{
    ServerProcess server(kServer, Arguments({"--workers", "1"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    const ListeningEndpoint& primary = server.Endpoints()[0];
    // Two sockets share one address and differ in port, which RESPONSE-PORT may reach; the third
    // has another address, which no answer may reach.
    UdpClient client("127.8.1.1");
    UdpClient otherPort("127.8.1.1");
    UdpClient otherHost("127.8.1.2");

    const Bytes toOtherPort = stun_wire::BindingRequest(
        1, {{stun_wire::kResponsePort, stun_wire::PortValue(otherPort.Port())}});
    client.Send(primary, toOtherPort);
    Bytes answer;
    sockaddr_in source{};
    ASSERT_TRUE(otherPort.Receive(&answer, &source, kAnswerTimeoutMs));
    const stun_wire::Parsed parsed = stun_wire::Parse(answer);
    // The answer arrives at the other socket, but the mapped address still names the port that
    // sent the request.
    EXPECT_EQ(AddressIn(parsed, stun_wire::kXorMappedAddress),
              "127.8.1.1:" + std::to_string(client.Port()));
    EXPECT_EQ(TextOf(source), primary.text);
    // The sending socket must not get a copy: its first answer has to be the marker's.
    ExpectNothingBefore(&client, primary, 0xAB000001u);

    // RESPONSE-ADDRESS naming the other host: a 420 to the source, nothing there.
    Bytes value = {0,
                   1,
                   static_cast<uint8_t>(otherHost.Port() >> 8),
                   static_cast<uint8_t>(otherHost.Port()),
                   127,
                   8,
                   1,
                   2};
    // The value is laid out as a STUN IPv4 address: a zero byte, family 1, the port with its high
    // byte first, then 127.8.1.2.
    const Exchanged refused = Exchange(
        &client, primary, stun_wire::BindingRequest(2, {{stun_wire::kResponseAddress, value}}));
    ASSERT_TRUE(refused.answered);
    EXPECT_EQ(refused.parsed.type, stun_wire::kBindingError);
    const stun_wire::Attribute* unknown =
        stun_wire::Find(refused.parsed, stun_wire::kUnknownAttributes);
    ASSERT_NE(unknown, nullptr);
    // The list holds one 16-bit type, 0x0002, which is RESPONSE-ADDRESS: the server names exactly
    // the attribute it refused.
    EXPECT_EQ(unknown->value, (Bytes{0x00, 0x02}));
    // These sockets send no marker, so silence can only be shown by waiting. The second check also
    // rules out a repeated answer at the port that was served earlier.
    EXPECT_FALSE(otherHost.Receive(&answer, &source, kQuietMs));
    EXPECT_FALSE(otherPort.Receive(&answer, &source, kQuietMs));
    ProcessResult result = server.Finish(SIGTERM);
    // Only the RESPONSE-PORT request counts as answered; the refusal has a counter of its own
    // although it also sent a datagram.
    EXPECT_EQ(StoppedCounters(result.out)["stun answered"], 1u);
    EXPECT_EQ(StoppedCounters(result.out)["stun error unknown_attribute"], 1u);
}

TEST(ServerStun, AnswersPaddedRequestsUpToTheLargestSize)
{
    ServerProcess server(kServer, Arguments({"--workers", "1"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    const ListeningEndpoint& primary = server.Endpoints()[0];
    UdpClient client("127.8.2.1");
    // coturn's natdiscovery -P (1,524 bytes), and the largest taken (2,048).
    for (std::size_t padding : {1500u, 2024u}) {
        // The header takes 20 bytes and the attribute's type and length 4, so 1,500 bytes of
        // padding make 1,524 and 2,024 make 2,048.
        const Bytes request =
            stun_wire::BindingRequest(3, {{stun_wire::kPadding, Bytes(padding, 0x55)}}, false);
        const Exchanged exchanged = Exchange(&client, primary, request);
        ASSERT_TRUE(exchanged.answered) << padding;
        // The answer must be as large as the request, neither cut short nor grown.
        EXPECT_EQ(exchanged.size, request.size());
        EXPECT_NE(stun_wire::Find(exchanged.parsed, stun_wire::kPadding), nullptr);
    }
    // With 2,028 bytes of padding, header and attribute alone come to 2,052, just past the limit,
    // so the datagram must be dropped without an error answer.
    client.Send(primary, stun_wire::BindingRequest(4, {{stun_wire::kPadding, Bytes(2028, 0)}}));
    ExpectNothingBefore(&client, primary, 0xAB000002u);
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(StoppedCounters(result.out)["stun answered"], 2u);
    EXPECT_EQ(StoppedCounters(result.out)["stun dropped length"], 1u);
    // This one is the marker request, not a padded one.
    EXPECT_EQ(StoppedCounters(result.out)["answered"], 1u);
}

// One bucket per source for both protocols: mixing them gains nothing.
TEST(ServerStun, HoldsASourceToOneRateLimitAcrossBothProtocols)
{
    // The burst of 10 is half of the 20 requests below. A bucket for each protocol would let all
    // 20 through, ten of each, so the upper bound on answers fails unless the bucket is shared.
    ServerProcess server(kServer,
                         Arguments({"--workers", "2", "--rate-limit", "1", "--rate-burst", "10"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client("127.8.3.1");
    for (uint8_t i = 0; i < 20; ++i) {
        // Even numbers go out as natwick requests to endpoints 0 and 2, odd ones as STUN to 1 and
        // 3, so the one limit must also hold across the server's sockets.
        const ListeningEndpoint& to = server.Endpoints()[i % 4];
        client.Send(to,
                    i % 2 == 0 ? Request(NAT_CMD_MAPPING_REQ, i) : stun_wire::BindingRequest(i));
    }
    std::size_t answers = 0;
    Bytes answer;
    sockaddr_in source{};
    while (client.Receive(&answer, &source, kQuietMs)) {
        ++answers;
    }
    ProcessResult result = server.Finish(SIGTERM);
    std::map<std::string, uint64_t> counters = StoppedCounters(result.out);
    EXPECT_GE(answers, 10u);
    EXPECT_LE(answers, 11u) << "one token may come back while the burst is sent";
    // Every request must be accounted for once: answers seen match those counted, and the rest of
    // the 20 appear as rate-limited drops.
    EXPECT_EQ(counters["answered"] + counters["stun answered"], answers);
    EXPECT_EQ(counters["dropped rate_limited"] + counters["stun dropped rate_limited"],
              20 - answers);
    // The requests alternate, so once the bucket is empty both protocols must lose some.
    EXPECT_GT(counters["dropped rate_limited"], 0u);
    EXPECT_GT(counters["stun dropped rate_limited"], 0u);
}

// A Binding request is no detection: STUN clients are counted apart.
TEST(ServerStun, CountsStunClientsApartFromDetections)
{
    ServerProcess server(kServer, Arguments({"--workers", "3"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    const ListeningEndpoint& primary = server.Endpoints()[0];
    // The clients are kept beyond the loop because the first one is used again for the natwick
    // request.
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int c = 1; c <= 3; ++c) {
        clients.push_back(std::make_unique<UdpClient>("127.8.4." + std::to_string(c)));
        // A client's retransmissions and further tests are one client.
        for (uint8_t i = 0; i < 3; ++i) {
            // Waiting for each answer before the next request keeps the count exact. The seeds run
            // 10 to 12, 20 to 22 and 30 to 32, so no transaction repeats.
            ASSERT_TRUE(Exchange(clients.back().get(), server.Endpoints()[i],
                                 stun_wire::BindingRequest(static_cast<uint8_t>(10 * c + i)))
                            .answered);
        }
    }
    // And a natwick detection from the first of them.
    clients[0]->Send(primary, Request(NAT_CMD_MAPPING_REQ, 77));
    EXPECT_EQ(ReceiveUntilQuiet(clients[0].get(), kQuietMs).size(), 1u);
    ProcessResult result = server.Finish(SIGTERM);
    std::map<std::string, uint64_t> counters = StoppedCounters(result.out);
    // The first client counts once on each side: as one detection and as one of the three STUN
    // clients. Its mapping request does not add to the nine STUN answers.
    EXPECT_EQ(counters["detections"], 1u);
    EXPECT_EQ(counters["answered"], 1u);
    EXPECT_EQ(counters["stun clients"], 3u);
    EXPECT_EQ(counters["stun answered"], 9u);
}

TEST(ServerStun, WithoutStunDropsItsDatagramsAsNatwicksProtocolDoes)
{
    ServerProcess server(kServer, Arguments({"--workers", "1", "--no-stun"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    // The starting line goes to the error stream, and the wait above is for the listening state,
    // so the line needs a wait of its own before it is read.
    ASSERT_TRUE(server.WaitForErrors(" starting: "));
    EXPECT_NE(LastLineWith(server.Errors(), " starting: ").find(", STUN off"), std::string::npos);
    const ListeningEndpoint& primary = server.Endpoints()[0];
    UdpClient client("127.8.5.1");
    // Two sizes reach two different checks of natwick's protocol: the bare request is too short,
    // while the one with 100 bytes of padding passes the length check and fails on the magic.
    client.Send(primary, stun_wire::BindingRequest(1));
    client.Send(primary, stun_wire::BindingRequest(2, {{stun_wire::kPadding, Bytes(100, 0)}}));
    ExpectNothingBefore(&client, primary, 0xAB000003u);
    ProcessResult result = server.Finish(SIGTERM);
    std::map<std::string, uint64_t> counters = StoppedCounters(result.out);
    EXPECT_EQ(counters["dropped short"], 1u);
    EXPECT_EQ(counters["dropped magic"], 1u);
    // Reading a missing name from the map yields 0, so these two also hold if the server leaves
    // the STUN counters out of its output.
    EXPECT_EQ(counters["stun answered"], 0u);
    EXPECT_EQ(counters["stun clients"], 0u);
}

TEST(ServerStun, NamesItselfInSoftwareOnlyWhenAsked)
{
    // The program's own version output serves as the expected SOFTWARE text, so a new version
    // number needs no change here.
    const ProcessResult version = test_support::RunServerToExit(kServer, {"--version"});
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(version.out.rfind("natwick-server ", 0), 0u);
    ServerProcess server(kServer, Arguments({"--workers", "1", "--stun-software"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    ASSERT_TRUE(server.WaitForErrors(" starting: "));
    EXPECT_NE(LastLineWith(server.Errors(), " starting: ")
                  .find("STUN served (RFC 8489, RFC 5780, "
                        "RFC 3489) with SOFTWARE"),
              std::string::npos);
    UdpClient client("127.8.7.1");
    // Type 0x0042 lies below 0x8000, where STUN has the receiver either understand an attribute or
    // refuse the request. SOFTWARE must be present in the answer to that request as well as to the
    // plain one.
    for (const Bytes& request :
         {stun_wire::BindingRequest(1), stun_wire::BindingRequest(2, {{0x0042, {}}})}) {
        const Exchanged exchanged = Exchange(&client, server.Endpoints()[0], request);
        ASSERT_TRUE(exchanged.answered);
        const stun_wire::Attribute* software =
            stun_wire::Find(exchanged.parsed, stun_wire::kSoftware);
        ASSERT_NE(software, nullptr);
        // The attribute carries the text without a line end, while --version prints one, so it is
        // added before comparing.
        EXPECT_EQ(std::string(software->value.begin(), software->value.end()) + "\n", version.out);
    }
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

// The protocol in every place that counts: the --verbose lines, the line of
// SIGUSR1, and the metrics with the bytes of each protocol.
TEST(ServerStun, LogsAndCountsEachProtocolApart)
{
    char directory[] = "/tmp/natwick-stun-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so the metrics path can be built only after
    // this call.
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string metricsPath = std::string(directory) + "/natwick.prom";
    // One worker keeps the log lines in the order the datagrams were sent, which the table of
    // expected lines depends on.
    ServerProcess server(kServer,
                         Arguments({"--workers", "1", "--verbose", "--metrics-file", metricsPath}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    ASSERT_TRUE(server.WaitForErrors(" starting: "));
    EXPECT_NE(LastLineWith(server.Errors(), " starting: ").find(", STUN served"),
              std::string::npos);
    const ListeningEndpoint& primary = server.Endpoints()[0];
    UdpClient client("127.8.6.1");
    const Bytes binding = stun_wire::BindingRequest(1);
    const Exchanged stun = Exchange(&client, primary, binding);
    ASSERT_TRUE(stun.answered);
    const Bytes mapping = Request(NAT_CMD_MAPPING_REQ, 5);
    client.Send(primary, mapping);
    Bytes natwickAnswer;
    sockaddr_in source{};
    ASSERT_TRUE(client.Receive(&natwickAnswer, &source, kAnswerTimeoutMs));
    // An indication gets no answer in STUN, so the marker after it shows both that it was read and
    // that nothing was sent back.
    client.Send(primary,
                stun_wire::Message(stun_wire::kBindingIndication, stun_wire::Transaction(2), {}));
    ExpectNothingBefore(&client, primary, 6);
    // The mapping request and the marker have the same size, as do their answers, so both totals
    // are twice one datagram.
    const std::size_t natwickIn = 2 * mapping.size();
    const std::size_t natwickOut = 2 * natwickAnswer.size();

    // Taken while the server is still running; the same totals are checked again in the metrics
    // after it stops. Reading with at() makes a missing name throw and fail the test instead of
    // passing as an empty string.
    const std::map<std::string, std::string> signalled = CountersOnSignal(&server, 1);
    EXPECT_EQ(signalled.at("stun_answered"), "1");
    EXPECT_EQ(signalled.at("stun_class"), "1");
    EXPECT_EQ(signalled.at("stun_clients"), "1");
    EXPECT_EQ(signalled.at("answered"), "2");
    // The extra 20 bytes are the indication, a bare STUN header: a dropped datagram still counts
    // as received, but adds nothing to the bytes sent.
    EXPECT_EQ(signalled.at("stun_bytes_in"), std::to_string(binding.size() + 20));
    EXPECT_EQ(signalled.at("stun_bytes_out"), std::to_string(stun.size));
    EXPECT_EQ(signalled.at("natwick_bytes_in"), std::to_string(natwickIn));
    EXPECT_EQ(signalled.at("natwick_bytes_out"), std::to_string(natwickOut));
    ProcessResult result = server.Finish(SIGTERM);

    struct Expected {
        const char* protocol;
        const char* command;
        const char* verdict;
    };
    // Follows the order of sending; the last entry is the marker request from ExpectNothingBefore.
    const Expected expected[] = {{"stun", "binding", "answered"},
                                 {"natwick", "mapping", "answered"},
                                 {"stun", "binding-indication", "class"},
                                 {"natwick", "mapping", "answered"}};
    std::vector<std::map<std::string, std::string>> lines;
    for (const std::string& line : Lines(result.err)) {
        if (line.find(" request from=") != std::string::npos) {
            lines.push_back(LogFields(line));
        }
    }
    // Must stop the test on a wrong count, since the loop below indexes the four expected entries
    // by the number of lines found.
    ASSERT_EQ(lines.size(), 4u) << result.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["protocol"], expected[i].protocol) << i;
        EXPECT_EQ(lines[i]["command"], expected[i].command) << i;
        EXPECT_EQ(lines[i]["verdict"], expected[i].verdict) << i;
    }

    // Read only after Finish, when the server has exited and can no longer change the file.
    std::ifstream file(metricsPath);
    std::stringstream text;
    text << file.rdbuf();
    const std::string metrics = text.str();
    // The line end is part of each sample, so a value of 1 cannot match the start of 10 or 12. Two
    // answered natwick requests from one client still make a single detection.
    for (const std::string& sample :
         {std::string("natwick_stun_requests_total{verdict=\"answered\"} 1\n"),
          std::string("natwick_stun_requests_total{verdict=\"class\"} 1\n"),
          std::string("natwick_stun_clients_total 1\n"),
          std::string("natwick_requests_total{verdict=\"answered\"} 2\n"),
          std::string("natwick_detections_total 1\n"),
          "natwick_received_bytes_total{protocol=\"stun\"} " + std::to_string(binding.size() + 20) +
              "\n",
          "natwick_sent_bytes_total{protocol=\"stun\"} " + std::to_string(stun.size) + "\n",
          "natwick_received_bytes_total{protocol=\"natwick\"} " + std::to_string(natwickIn) + "\n",
          "natwick_sent_bytes_total{protocol=\"natwick\"} " + std::to_string(natwickOut) + "\n"}) {
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    }
    // The file has to go first, because rmdir removes only an empty directory.
    unlink(metricsPath.c_str());
    rmdir(directory);
}

}  // namespace
