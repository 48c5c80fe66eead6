// The real natwick-server binary on 127.0.0.1 and 127.0.0.2, with ports that
// the system chooses for each test, so that ctest -j never collides.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "integration/server_harness.h"
#include "protocol/framing.h"
#include "support/stun_datagram.h"

namespace {

using namespace server_test;
using test_support::ListeningEndpoint;
using test_support::ProcessResult;
using test_support::RunServerToExit;
using test_support::ServerProcess;

// The build has to define this macro as a string holding the path of the binary, since every test
// below starts that program as a separate process.
const std::string kServer = NATWICK_SERVER_PATH;

constexpr int kAnswerTimeoutMs = 5000;
// Long enough for a loaded machine: answers on loopback take microseconds.
constexpr int kQuietMs = 300;
const std::vector<std::string> kChosenPorts = {"--port", "0", "--alt-port", "0"};

// The port options go in front, so what a test passes in follows them on the command line.
// Arguments({"--workers", "2"}) gives --port 0 --alt-port 0 --workers 2.
std::vector<std::string> Arguments(std::vector<std::string> extra)
{
    extra.insert(extra.begin(), kChosenPorts.begin(), kChosenPorts.end());
    return extra;
}

// The whole stdout of a server that was stopped: its listening lines, then
// its counters with every reason that is not named here at 0, natwick's and
// then STUN's (named by their whole line, "stun answered", "stun dropped class").
// No delayed request came and every answer was sent: natwick's answers sent
// are the requests answered, STUN's its requests answered with a success or
// an error.
std::string ExpectedOutput(const ServerProcess& server, uint64_t answered,
                           std::map<std::string, uint64_t> dropped, uint64_t detections,
                           std::map<std::string, uint64_t> stun = {})
{
    std::string text;
    for (const ListeningEndpoint& endpoint : server.Endpoints()) {
        text += "listening on " + endpoint.text + "\n";
    }
    text += "answered " + std::to_string(answered) + "\n";
    for (const char* reason : {"short", "magic", "version", "command", "length", "digest",
                               "amplification", "unsent", "rate_limited"}) {
        text += std::string("dropped ") + reason + " " + std::to_string(dropped[reason]) + "\n";
    }
    text += "delayed 0\ndelayed_refused 0\ndelayed_unproven 0\n";
    text += "sent " + std::to_string(answered) + "\ndelayed_sent 0\ndelayed_unsent 0\n";
    text += "detections " + std::to_string(detections) + "\n";
    // Bursts this small fit the receive buffers: the kernel dropped none.
    text += "receive_drops 0\n";
    for (const char* line :
         {"stun answered", "stun error unknown_attribute", "stun error bad_request",
          "stun dropped length", "stun dropped class", "stun dropped method",
          "stun dropped attribute", "stun dropped fingerprint", "stun dropped unsent",
          "stun dropped rate_limited"}) {
        text += std::string(line) + " " + std::to_string(stun[line]) + "\n";
    }
    const uint64_t stunSent = stun["stun answered"] + stun["stun error unknown_attribute"] +
                              stun["stun error bad_request"];
    text += "stun sent " + std::to_string(stunSent) + "\n";
    text += "stun clients " + std::to_string(stun["stun clients"]) + "\n";
    return text;
}

// Builds the request with the packing functions of the protocol library rather than with the
// test's own FrameRequest, so the server is also checked against what the library sends. A command
// other than the two tested here falls through to the change-port request.
Bytes LibraryRequest(uint32_t command)
{
    uint8_t buffer[NAT_MSG_BUFFER_SIZE] = {};
    int32_t length = 0;
    if (command == NAT_CMD_MAPPING_REQ) {
        PackMappingReq("", buffer, &length);
    } else if (command == NAT_CMD_CHANGE_IP_PORT_REQ) {
        PackChangeIpPortReq("", buffer, &length);
    } else {
        PackChangePortReq("", buffer, &length);
    }
    // Only the bytes the pack function reported are kept; the zeroed rest of the buffer must not
    // be sent as part of the datagram.
    return Bytes(buffer, buffer + length);
}

// Checks one answer to request from client against everything it must hold.
void ExpectAnswer(const Bytes& answer, const Bytes& request, const UdpClient& client)
{
    // The address and port are the client's own as the test knows them, so the answer proves that
    // the server reported the source it saw.
    const std::string body = "<Response><Client Address=\"" + client.Address() + "\" Port=\"" +
                             std::to_string(client.Port()) + "\"/></Response>";
    ASSERT_EQ(answer.size(), 32 + body.size() + 32);
    // The answer must stay smaller than the request, so that the server never sends more bytes
    // than it was sent.
    EXPECT_LT(answer.size(), request.size());
    EXPECT_EQ(WordAt(answer, 8), WordAt(request, 8));  // sequence
    EXPECT_EQ(WordAt(answer, 16), NAT_CMD_RSP);
    EXPECT_EQ(WordAt(answer, 24), body.size());  // bodyLength
    EXPECT_EQ(std::string(answer.begin() + 32, answer.end() - 32), body);
    EXPECT_EQ(std::string(answer.end() - 32, answer.end()), wire::DigestHex(body));
}

// The parameter is the number of workers.
class ServerRoutes : public ::testing::TestWithParam<int> {};

TEST_P(ServerRoutes, AnswersEachCommandFromTheSocketItAsksFor)
{
    ServerProcess server(kServer, Arguments({"--workers", std::to_string(GetParam())}));
    // Endpoints() is indexed right after this, so the test has to stop here if the server did not
    // come up.
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    const std::vector<ListeningEndpoint>& endpoints = server.Endpoints();
    // rfind with position 0 can match only at the start, which makes it a prefix test. Endpoints 0
    // and 1 are the first address with its main and alternate port, 2 and 3 the second address in
    // the same order.
    EXPECT_EQ(endpoints[0].text.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(endpoints[2].text.rfind("127.0.0.2:", 0), 0u);

    struct Route {
        uint32_t command;
        // With that endpoint order, bit 0 of the index selects the port and bit 1 the address. XOR
        // with 1 changes the port, with 3 both, with 0 neither. A change-port request sent to
        // endpoint 2 is answered from 3, and a change-both request sent to 2 from 1.
        std::size_t answeringXor;  // endpoint index of the answer = destination ^ this
    };
    uint64_t sent = 0;
    for (std::size_t destination = 0; destination < 4; ++destination) {
        for (Route route : {Route{NAT_CMD_MAPPING_REQ, 0}, Route{NAT_CMD_CHANGE_IP_PORT_REQ, 3},
                            Route{NAT_CMD_CHANGE_PORT_REQ, 1}}) {
            SCOPED_TRACE("command " + std::to_string(route.command) + " to " +
                         endpoints[destination].text);
            // A source address for each request, so that several workers answer.
            UdpClient client("127.0.2." + std::to_string(sent + 1));
            Bytes request = LibraryRequest(route.command);
            client.Send(endpoints[destination], request);
            ++sent;
            Bytes answer;
            sockaddr_in source{};
            ASSERT_TRUE(client.Receive(&answer, &source, kAnswerTimeoutMs));
            // The answer's source address is the point of the test: it has to be the endpoint the
            // command asks for, not simply the one the request went to.
            EXPECT_EQ(EndpointText(source), endpoints[destination ^ route.answeringXor].text);
            ExpectAnswer(answer, request, client);
        }
    }
    // The counters are compared only after the server has been stopped, because they are part of
    // the output of a finished run.
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // One mapping request went to (A,P): the first test of one detection.
    EXPECT_EQ(result.out, ExpectedOutput(server, sent, {}, 1));
}

// One worker, and several, must give the same answers and the same totals, so the counts of
// separate workers have to be added up.
INSTANTIATE_TEST_SUITE_P(Workers, ServerRoutes, ::testing::Values(1, 3));

// The reason has to be spelled as in the list in ExpectedOutput; another spelling would be counted
// in the test's map but never compared.
struct Malformed {
    std::string name;
    Bytes datagram;
    std::string reason;
};

// The sequence number is the caller's mark: the answer carries it back, which tells which request
// was answered.
Bytes ValidRequest(uint32_t sequence)
{
    RequestFields fields;
    fields.sequence = sequence;
    return FrameRequest(fields, wire::ClientRequestBody());
}

std::vector<Malformed> MalformedDatagrams()
{
    const std::string body = wire::ClientRequestBody();
    // Takes a plain function pointer, to which a lambda without captures converts. Each case thus
    // changes one field of an otherwise default request before it is framed.
    auto framed = [&body](void (*change)(RequestFields*)) {
        RequestFields fields;
        change(&fields);
        return FrameRequest(fields, body);
    };
    Bytes valid = ValidRequest(1);
    Bytes upper = valid;
    // The last 32 bytes are the hex digest. toupper leaves its digits alone and changes only a to
    // f, so the value stays the same and only the spelling differs; the server must still refuse
    // it.
    for (std::size_t i = upper.size() - 32; i < upper.size(); ++i) {
        upper[i] = static_cast<uint8_t>(std::toupper(upper[i]));
    }
    Bytes badDigest = valid;
    // Byte 40 lies 8 bytes into the body, behind the 32-byte header. Header and length stay right,
    // so the digest is the first check that can fail.
    badDigest[40] ^= 0x01;
    // Sizes sit at the edges. Header and digest alone take 64 bytes, so 63 is one too few. A body
    // of 961 makes 1025 bytes and one of 59936 makes 60000, both refused for their length. An
    // empty body gives a well-formed 64-byte request, but any answer has 64 bytes plus a body and
    // would be larger than it, hence the amplification reason.
    std::vector<Malformed> cases = {
        {"wrong magic", framed([](RequestFields* f) { f->magic = 0x9EBAACEAu; }), "magic"},
        {"wrong version", framed([](RequestFields* f) { f->version = 0x01000001u; }), "version"},
        {"answer command", framed([](RequestFields* f) { f->command = 2065; }), "command"},
        {"command 2069", framed([](RequestFields* f) { f->command = 2069; }), "command"},
        {"bodyLength + 1", framed([](RequestFields* f) { f->bodyLengthSkew = 1; }), "length"},
        {"bodyLength - 1", framed([](RequestFields* f) { f->bodyLengthSkew = -1; }), "length"},
        {"changed body", badDigest, "digest"},
        {"uppercase digest", upper, "digest"},
        {"63 bytes", Bytes(valid.begin(), valid.begin() + 63), "short"},
        {"empty", Bytes(), "short"},
        {"1025 bytes", FrameRequest(RequestFields{}, std::string(961, 'x')), "length"},
        {"60000 bytes", FrameRequest(RequestFields{}, std::string(59936, 'x')), "length"},
        {"empty body", FrameRequest(RequestFields{}, ""), "amplification"},
    };
    // Random bytes; a first byte of 0 can never begin the magic.
    std::mt19937 random(20240611);
    // The range reaches below the 64-byte minimum and above 1024, so noise falls on both sides of
    // the size checks.
    std::uniform_int_distribution<std::size_t> size(0, 1400);
    // Drawn as int because the standard does not allow uint8_t as the type of this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 16; ++i) {
        Bytes noise(size(random));
        for (uint8_t& value : noise) {
            value = static_cast<uint8_t>(byte(random));
        }
        // A size of 0 can be drawn, and an empty vector has no first element to write.
        if (!noise.empty()) {
            noise[0] = 0;
        }
        // The size alone decides the expected reason, since the first byte rules out the magic.
        // Noise of 1300 bytes is expected under magic, not length, so this also fixes the order of
        // the server's checks: too short, then magic, then the rest.
        cases.push_back(
            {"random " + std::to_string(i), noise, noise.size() < 64 ? "short" : "magic"});
    }
    return cases;
}

// The parameter is the signal that stops the server.
class ServerDrops : public ::testing::TestWithParam<int> {};

// After each bad datagram a valid request from the same socket follows; the
// server takes one socket's datagrams in order, so when the first thing that
// comes back is the valid request's answer, the bad one was not answered.
TEST_P(ServerDrops, AnswersNothingInvalidAndCountsEachReason)
{
    ServerProcess server(kServer, Arguments({"--workers", "2"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    // One socket serves all cases; the argument about order above holds only for datagrams from
    // the same socket.
    UdpClient client;
    std::map<std::string, uint64_t> expectedDrops;
    uint64_t answered = 0;
    std::vector<Malformed> cases = MalformedDatagrams();
    // There are 13 written cases and 16 random ones. Their index modulo 4 spreads them over the
    // endpoints, so each endpoint sees both good and bad datagrams.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ListeningEndpoint& destination = server.Endpoints()[i % 4];
        client.Send(destination, cases[i].datagram);
        ++expectedDrops[cases[i].reason];
        // Each sentinel has its own number, 0xC0DE0003 for case 3, so a late answer to an earlier
        // one cannot pass for this one.
        Bytes sentinel = ValidRequest(0xC0DE0000u + static_cast<uint32_t>(i));
        client.Send(destination, sentinel);
        Bytes answer;
        sockaddr_in source{};
        ASSERT_TRUE(client.Receive(&answer, &source, kAnswerTimeoutMs));
        ++answered;
        // WordAt reads inside the header below, so a shorter answer must stop the test first.
        ASSERT_GE(answer.size(), 32u);
        EXPECT_EQ(WordAt(answer, 8), WordAt(sentinel, 8)) << "an invalid datagram was answered";
    }
    // Both signals must end in an orderly exit: status 0 and the full counters on stdout.
    ProcessResult result = server.Finish(GetParam());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Every fourth sentinel is a mapping request to (A,P), all from one source.
    EXPECT_EQ(result.out, ExpectedOutput(server, answered, expectedDrops, 1));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ServerDrops, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& testCase) {
                             // GoogleTest allows no punctuation in these names, so the signals
                             // become plain words.
                             return std::string(testCase.param == SIGTERM ? "Term" : "Int");
                         });

// The hostile table's STUN kinds: what each gets (an answer of a size, or
// nothing) and the counter that takes it, with the amplification measured.
struct StunHostile {
    std::string name;
    Bytes datagram;
    std::size_t answerSize;  // 0: no answer
    std::string counter;     // the stopped server's line that counts it
};

std::vector<StunHostile> StunHostileDatagrams()
{
    using stun_wire::BindingRequest;
    const Bytes fingerprinted = BindingRequest(1, {}, true);
    Bytes wrongFingerprint = fingerprinted;
    wrongFingerprint.back() ^= 1;
    Bytes overrun = BindingRequest(2, {{stun_wire::kSoftware, Bytes(4, 'x')}});
    overrun[23] = 9;
    Bytes wrongLength = BindingRequest(3, {{stun_wire::kSoftware, Bytes(4, 'x')}});
    wrongLength[3] = 4;
    // Past natwick's shortest request: not STUN, so natwick's wrong magic.
    Bytes classicWrongLength =
        BindingRequest(4, {{stun_wire::kSoftware, Bytes(48, 'x')}}, false, true);
    classicWrongLength[3] = 4;
    const Bytes integrity = BindingRequest(5, {{stun_wire::kUsername, {'u', 's', 'e', 'r'}},
                                               {stun_wire::kMessageIntegrity, Bytes(20, 9)}});
    const Bytes responseAddress =
        BindingRequest(6, {{stun_wire::kResponseAddress, Bytes{0, 1, 0, 4, 127, 0, 0, 1}}});
    Bytes huge = BindingRequest(7, {{stun_wire::kPadding, Bytes(59980, 0)}});
    return {
        {"binding", BindingRequest(10), 56, "stun answered"},
        {"binding with fingerprint", fingerprinted, 64, "stun answered"},
        {"RFC 3489 binding", BindingRequest(11, {}, false, true), 56, "stun answered"},
        {"change-request without a change",
         BindingRequest(12, {{stun_wire::kChangeRequest, stun_wire::ChangeFlags(0)}}), 56,
         "stun answered"},
        {"padded as natdiscovery -P", BindingRequest(13, {{stun_wire::kPadding, Bytes(1500, 0)}}),
         1524, "stun answered"},
        {"username and message-integrity", integrity, 56, "stun answered"},
        {"unknown attribute", BindingRequest(14, {{0x0042, {}}}), 36,
         "stun error unknown_attribute"},
        {"response-address", responseAddress, 36, "stun error unknown_attribute"},
        {"padding to another port",
         BindingRequest(
             15, {{stun_wire::kPadding, {}}, {stun_wire::kResponsePort, stun_wire::PortValue(4)}}),
         28, "stun error bad_request"},
        {"indication",
         stun_wire::Message(stun_wire::kBindingIndication, stun_wire::Transaction(16), {}), 0,
         "stun dropped class"},
        {"success response",
         stun_wire::Message(stun_wire::kBindingSuccess, stun_wire::Transaction(17), {}), 0,
         "stun dropped class"},
        {"error response",
         stun_wire::Message(stun_wire::kBindingError, stun_wire::Transaction(18), {}), 0,
         "stun dropped class"},
        {"TURN allocate",
         stun_wire::Message(stun_wire::kAllocateRequest, stun_wire::Transaction(19), {}), 0,
         "stun dropped method"},
        {"wrong fingerprint", wrongFingerprint, 0, "stun dropped fingerprint"},
        {"attribute past the end", overrun, 0, "stun dropped attribute"},
        {"length that disagrees", wrongLength, 0, "stun dropped length"},
        {"over the largest size", BindingRequest(20, {{stun_wire::kPadding, Bytes(2028, 0)}}), 0,
         "stun dropped length"},
        {"60000 bytes", huge, 0, "stun dropped length"},
        {"RFC 3489 length that disagrees", classicWrongLength, 0, "dropped magic"},
        {"RFC 3489 header short of natwick's",
         Bytes(classicWrongLength.begin(), classicWrongLength.begin() + 20), 0, "dropped short"},
    };
}

// After each STUN datagram a natwick request follows to the same socket, from
// which any answer to the STUN datagram comes too: what comes before the
// natwick answer is the STUN datagram's answer, and nothing else may come.
TEST(ServerStunHostile, AnswersOnlyWhatItMustWithTheAmplificationOfEachKind)
{
    ServerProcess server(kServer, Arguments({"--workers", "2"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client;
    std::map<std::string, uint64_t> natwickDrops;
    std::map<std::string, uint64_t> stun;
    const std::vector<StunHostile> cases = StunHostileDatagrams();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ListeningEndpoint& destination = server.Endpoints()[i % 4];
        client.Send(destination, cases[i].datagram);
        const std::string& counter = cases[i].counter;
        ++(counter.rfind("stun ", 0) == 0 ? stun[counter] : natwickDrops[counter.substr(8)]);
        const Bytes sentinel = ValidRequest(0x57000000u + static_cast<uint32_t>(i));
        client.Send(destination, sentinel);
        Bytes answer;
        sockaddr_in source{};
        ASSERT_TRUE(client.Receive(&answer, &source, kAnswerTimeoutMs));
        std::size_t answerSize = 0;
        if (answer.size() < 32 || WordAt(answer, 0) != 0x9EBAACE9u) {
            const stun_wire::Parsed parsed = stun_wire::Parse(answer);
            ASSERT_TRUE(parsed.ok);
            EXPECT_EQ(parsed.transaction,
                      Bytes(cases[i].datagram.begin() + 4, cases[i].datagram.begin() + 20));
            answerSize = answer.size();
            ASSERT_TRUE(client.Receive(&answer, &source, kAnswerTimeoutMs));
        }
        EXPECT_EQ(WordAt(answer, 8), WordAt(sentinel, 8)) << "answered twice, or out of order";
        EXPECT_EQ(answerSize, cases[i].answerSize);
        // The amplification of the kind: bytes out over bytes in.
        std::printf(
            "stun hostile: %-36s %5zu bytes in, %4zu out, factor %.2f\n", cases[i].name.c_str(),
            cases[i].datagram.size(), answerSize,
            static_cast<double>(answerSize) / static_cast<double>(cases[i].datagram.size()));
    }
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    stun["stun clients"] = 1;
    // Every sentinel is a mapping request; every fourth went to (A,P).
    EXPECT_EQ(result.out, ExpectedOutput(server, cases.size(), natwickDrops, 1, stun));
}

// A counter under its three names: the stopped server's stdout line, its
// sample in the metrics, its field in the log's line of counters.
struct CountedAs {
    std::string out;
    std::string series;
    std::string field;
};

// Every verdict of both request families, natwick's and STUN's: together
// they count every datagram that a worker took in, each once.
std::vector<CountedAs> RequestCounters()
{
    const auto natwick = [](const std::string& out, const std::string& verdict) {
        return CountedAs{out, "natwick_requests_total{verdict=\"" + verdict + "\"}", verdict};
    };
    const auto stun = [](const std::string& out, const std::string& verdict) {
        return CountedAs{out, "natwick_stun_requests_total{verdict=\"" + verdict + "\"}",
                         "stun_" + verdict};
    };
    std::vector<CountedAs> counters = {
        natwick("answered", "answered"),
        natwick("delayed", "delayed"),
        natwick("delayed_refused", "delayed_refused"),
        natwick("delayed_unproven", "delayed_unproven"),
        natwick("dropped rate_limited", "rate_limited"),
        stun("stun answered", "answered"),
        stun("stun error unknown_attribute", "unknown_attribute"),
        stun("stun error bad_request", "bad_request"),
        stun("stun dropped rate_limited", "rate_limited"),
    };
    for (const char* reason :
         {"short", "magic", "version", "command", "length", "digest", "amplification"}) {
        counters.push_back(natwick(std::string("dropped ") + reason, reason));
    }
    for (const char* reason : {"length", "class", "method", "attribute", "fingerprint"}) {
        counters.push_back(stun(std::string("stun dropped ") + reason, reason));
    }
    return counters;
}

// The answers' counters, apart from the requests'.
std::vector<CountedAs> AnswerCounters()
{
    return {
        {"sent", "natwick_answers_total{protocol=\"natwick\",result=\"sent\"}", "sent"},
        {"dropped unsent", "natwick_answers_total{protocol=\"natwick\",result=\"unsent\"}",
         "unsent"},
        {"delayed_sent", "natwick_delayed_answers_total{result=\"sent\"}", "delayed_sent"},
        {"delayed_unsent", "natwick_delayed_answers_total{result=\"unsent\"}", "delayed_unsent"},
        {"stun sent", "natwick_answers_total{protocol=\"stun\",result=\"sent\"}", "stun_sent"},
        {"stun dropped unsent", "natwick_answers_total{protocol=\"stun\",result=\"unsent\"}",
         "stun_unsent"},
    };
}

// One datagram for client within timeoutMs; false when none came.
bool ReceiveWithin(UdpClient* client, Bytes* datagram, int timeoutMs)
{
    sockaddr_in source{};
    return client->Receive(datagram, &source, timeoutMs);
}

// What a test sends to the server's primary endpoint, and what it expects
// each datagram to be counted as, by the stopped server's line.
struct Burst {
    const ListeningEndpoint& to;
    uint64_t sent = 0;
    std::map<std::string, uint64_t> expected;

    void Send(UdpClient* client, const Bytes& datagram, const std::string& countedAs)
    {
        client->Send(to, datagram);
        ++sent;
        ++expected[countedAs];
    }
    // A mapping request from client and its answer: the one worker has then
    // taken everything that came to the socket before it.
    void Sync(UdpClient* client, uint32_t sequence)
    {
        Send(client, ValidRequest(sequence), "answered");
        for (Bytes answer; ReceiveWithin(client, &answer, kAnswerTimeoutMs);) {
            if (answer.size() >= 32 && WordAt(answer, 8) == sequence) {
                return;
            }
        }
        ADD_FAILURE() << "no answer to the sync request " << sequence;
    }
};

// natwick's answers begin with its magic word; anything else that comes is STUN's.
bool IsNatwickAnswer(const Bytes& answer)
{
    return answer.size() >= 32 && WordAt(answer, 0) == 0x9EBAACE9u;
}

// A mixed burst of every kind of datagram, from a source of its own each:
// requests answered at once, delayed requests taken with their token and
// refused (no token, a delay over --max-delay, their source's bound full),
// natwick's malformed datagrams and STUN's hostile ones of every reason, and
// both protocols over the rate limit. Each is counted once as it arrived, so
// that the two request families add up to what was sent; the answers,
// delayed ones too, are counted apart; and the stdout lines, the log's line
// and the metrics say the same.
TEST(ServerRequestCounts, CountEachDatagramOnceAsItArrivedAndTheAnswersApart)
{
    char directory[] = "/tmp/natwick-counts-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string metricsPath = std::string(directory) + "/natwick.prom";
    constexpr uint32_t kBurst = 40;
    constexpr uint32_t kDelaySeconds = 4;
    ServerProcess server(
        kServer, Arguments({"--workers", "1", "--metrics-file", metricsPath, "--rate-limit", "1",
                            "--rate-burst", std::to_string(kBurst), "--max-delay", "30",
                            "--max-pending-per-source", "2"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    Burst burst{server.Endpoints()[0], 0, {}};
    UdpClient sync("127.9.1.9");
    uint32_t syncs = 0xD0000000u;

    // Delayed requests first, so that their answers fall due while the rest goes on.
    UdpClient delayed("127.9.1.2");
    const uint64_t token = AskToken(&delayed, burst.to, 1);
    ASSERT_NE(token, 0u);
    ++burst.sent;
    ++burst.expected["answered"];
    burst.Send(&delayed, DelayedRequest(2, kDelaySeconds, token), "delayed");
    burst.Send(&delayed, DelayedRequest(3, kDelaySeconds, token), "delayed");
    burst.Send(&delayed, DelayedRequest(4, kDelaySeconds, token), "delayed_refused");  // full
    burst.Send(&delayed, DelayedRequest(5, 31, token), "delayed_refused");  // over --max-delay
    burst.Send(&delayed, DelayedRequest(6, kDelaySeconds), "delayed_unproven");

    UdpClient answered("127.9.1.1");
    for (uint32_t command :
         {NAT_CMD_MAPPING_REQ, NAT_CMD_CHANGE_IP_PORT_REQ, NAT_CMD_CHANGE_PORT_REQ}) {
        burst.Send(&answered, Request(command, command), "answered");
    }
    burst.Sync(&sync, ++syncs);

    UdpClient malformed("127.9.1.3");
    for (const Malformed& datagram : MalformedDatagrams()) {
        burst.Send(&malformed, datagram.datagram, "dropped " + datagram.reason);
    }
    burst.Sync(&sync, ++syncs);

    UdpClient hostile("127.9.1.4");
    for (const StunHostile& datagram : StunHostileDatagrams()) {
        burst.Send(&hostile, datagram.datagram, datagram.counter);
    }
    burst.Sync(&sync, ++syncs);

    // One source over the rate limit in both protocols, which share its bucket.
    UdpClient limited("127.9.1.5");
    constexpr uint32_t kNatwickOver = kBurst + 10;
    constexpr uint32_t kStunOver = 4;
    for (uint32_t i = 0; i < kNatwickOver; ++i) {
        limited.Send(burst.to, ValidRequest(0x100 + i));
    }
    for (uint32_t i = 0; i < kStunOver; ++i) {
        limited.Send(burst.to, stun_wire::BindingRequest(static_cast<uint8_t>(0x40 + i)));
    }
    burst.sent += kNatwickOver + kStunOver;
    // Once the sync is answered, every answer to the source is in its socket.
    burst.Sync(&sync, ++syncs);
    uint64_t natwickAnswers = 0;
    uint64_t stunAnswers = 0;
    for (Bytes answer; ReceiveWithin(&limited, &answer, kQuietMs);) {
        ++(IsNatwickAnswer(answer) ? natwickAnswers : stunAnswers);
    }
    // The burst, and a token or two more if the worker took seconds to it.
    EXPECT_GE(natwickAnswers, kBurst);
    EXPECT_LT(natwickAnswers, kNatwickOver);
    burst.expected["answered"] += natwickAnswers;
    burst.expected["dropped rate_limited"] += kNatwickOver - natwickAnswers;
    burst.expected["stun answered"] += stunAnswers;
    burst.expected["stun dropped rate_limited"] += kStunOver - stunAnswers;

    // The token's answer, the three refusals at once, and the two delayed
    // answers once their delay is over.
    std::vector<uint32_t> refused;
    std::vector<uint32_t> late;
    for (Bytes answer; late.size() < 2 && ReceiveWithin(&delayed, &answer, 3000 * kDelaySeconds);) {
        ASSERT_GE(answer.size(), 32u);
        (IsRefusal(answer) ? refused : late).push_back(WordAt(answer, 8));
    }
    std::sort(late.begin(), late.end());
    EXPECT_EQ(refused, (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_EQ(late, (std::vector<uint32_t>{2, 3}));

    ProcessResult result = server.Finish(SIGTERM);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::map<std::string, uint64_t> out = StoppedCounters(result.out);
    const std::map<std::string, std::string> logged =
        LogFields(LastLineWith(result.err, "counters at stop (SIGTERM)"));
    std::map<std::string, double> metrics = ParseMetrics(ReadFile(metricsPath));
    unlink(metricsPath.c_str());
    rmdir(directory);
    ASSERT_EQ(out.count("answered"), 1u) << result.out;
    ASSERT_EQ(logged.count("answered"), 1u) << result.err;
    EXPECT_EQ(metrics["natwick_receive_drops_total"], 0) << "the kernel dropped some";

    double requests = 0;
    for (const CountedAs& counter : RequestCounters()) {
        SCOPED_TRACE(counter.out);
        ASSERT_EQ(metrics.count(counter.series), 1u);
        const uint64_t expected = burst.expected[counter.out];
        EXPECT_EQ(metrics[counter.series], expected);
        EXPECT_EQ(out.at(counter.out), expected);
        EXPECT_EQ(logged.at(counter.field), std::to_string(expected));
        requests += metrics[counter.series];
        metrics.erase(counter.series);
    }
    EXPECT_EQ(requests, burst.sent) << "the request families add up to what arrived";
    for (const auto& sample : metrics) {
        const std::string& series = sample.first;
        EXPECT_FALSE(series.rfind("natwick_requests_total{", 0) == 0 ||
                     series.rfind("natwick_stun_requests_total{", 0) == 0)
            << "a request counter that the sum leaves out: " << series;
    }

    // Every answer sent: those at once, the refusals, and the delayed ones,
    // which their requests' counts do not change.
    const std::map<std::string, uint64_t> answers = {
        {"sent", burst.expected["answered"] + 3 + 2},
        {"dropped unsent", 0},
        {"delayed_sent", 2},
        {"delayed_unsent", 0},
        {"stun sent", burst.expected["stun answered"] +
                          burst.expected["stun error unknown_attribute"] +
                          burst.expected["stun error bad_request"]},
        {"stun dropped unsent", 0},
    };
    for (const CountedAs& counter : AnswerCounters()) {
        SCOPED_TRACE(counter.out);
        EXPECT_EQ(metrics[counter.series], answers.at(counter.out));
        EXPECT_EQ(out.at(counter.out), answers.at(counter.out));
        EXPECT_EQ(logged.at(counter.field), std::to_string(answers.at(counter.out)));
    }
    EXPECT_EQ(metrics["natwick_delayed_answers_pending"], 0);
    EXPECT_EQ(metrics["natwick_delayed_requests_total{result=\"accepted\"}"], 2);
    EXPECT_EQ(metrics["natwick_delayed_requests_total{result=\"refused\"}"], 2);
    EXPECT_EQ(metrics["natwick_delayed_requests_total{result=\"unproven\"}"], 1);
}

TEST(Server, AnswersManyClientsAtOnce)
{
    ServerProcess server(kServer, Arguments({"--workers", "4"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    constexpr int kClients = 8;
    constexpr int kRequestsEach = 25;
    // Each client from a source address of its own, as clients come; the
    // rate limit lets each send its 25 requests at once.
    std::vector<std::unique_ptr<UdpClient>> clients;
    // The clients are all created before the first send and live until the end, because their
    // sockets hold the answers that nobody has read yet.
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<UdpClient>("127.0.1." + std::to_string(c + 1)));
    }
    // Every client sends all its requests before anyone reads an answer.
    for (int r = 0; r < kRequestsEach; ++r) {
        for (int c = 0; c < kClients; ++c) {
            // Client c stays with endpoint c modulo 4, so two clients share each endpoint. The
            // sequence holds the client in the upper half and the request in the lower: client 3,
            // request 7 is 0x00030007.
            clients[c]->Send(server.Endpoints()[static_cast<std::size_t>(c % 4)],
                             ValidRequest(static_cast<uint32_t>(c << 16 | r)));
        }
    }
    for (int c = 0; c < kClients; ++c) {
        for (int r = 0; r < kRequestsEach; ++r) {
            Bytes answer;
            sockaddr_in source{};
            ASSERT_TRUE(clients[c]->Receive(&answer, &source, kAnswerTimeoutMs))
                << "client " << c << " answer " << r;
            // Checks more than arrival: each client must get its own answers, and in the order it
            // sent the requests, since r counts up here as it did when sending.
            EXPECT_EQ(WordAt(answer, 8), static_cast<uint32_t>(c << 16 | r));
        }
    }
    ProcessResult result = server.Finish(SIGTERM);
    // All 200 requests must be answered with no drop under any reason, rate_limited included.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Clients 0 and 4 sent their mapping requests to (A,P).
    EXPECT_EQ(result.out, ExpectedOutput(server, kClients * kRequestsEach, {}, 2));
}

// The exit statuses of a bad start: a usage error, which no later start
// passes, and a socket that cannot be bound, which a later one may.
constexpr int kUsageError = 64;
constexpr int kBindError = 2;

struct BadStart {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
    int exitCode = kUsageError;
};

// GoogleTest finds this function through the type's namespace and uses it to print the parameter;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const BadStart& badStart, std::ostream* out)
{
    *out << badStart.name;
}

class ServerBadStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(ServerBadStart, ExitsWithItsStatusAndSaysWhy)
{
    ProcessResult result = RunServerToExit(kServer, GetParam().arguments);
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("listening on"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ServerBadStart,
    ::testing::Values(
        BadStart{"UnknownFlag", {"--bogus"}, "unknown option '--bogus'"},
        BadStart{"MissingValue", {"--port"}, "option '--port' needs a value"},
        BadStart{"OptionInsteadOfANumber",
                 {"--workers", "--bogus"},
                 "option '--workers' needs a value, not the option '--bogus'"},
        BadStart{"OptionInsteadOfAnAddress",
                 {"--primary", "--port", "0"},
                 "option '--primary' needs a value, not the option '--port'"},
        BadStart{"PortTooLarge", {"--port", "65536"}, "bad --port '65536'"},
        BadStart{"NegativePort", {"--alt-port=-1"}, "bad --alt-port '-1'"},
        BadStart{"NoWorkers", {"--workers", "0"}, "bad --workers '0'"},
        BadStart{"BatchNotANumber", {"--batch", "many"}, "bad --batch 'many'"},
        BadStart{"BadAddress", Arguments({"--primary", "300.1.1.1"}), "bad address '300.1.1.1'"},
        BadStart{"HostName", Arguments({"--secondary", "localhost"}), "bad address 'localhost'"},
        BadStart{"MixedFamilies", Arguments({"--primary", "::1"}), "must be of the same family"},
        BadStart{"WildcardPrimary", Arguments({"--primary", "0.0.0.0"}),
                 "bad address '0.0.0.0': wildcard addresses are refused"},
        BadStart{"WildcardPrimaryIpv6", Arguments({"--primary", "::", "--secondary", "::1"}),
                 "bad address '::': wildcard addresses are refused"},
        BadStart{"WildcardSecondaryWrittenLong",
                 Arguments({"--primary", "::1", "--secondary", "0:0::0"}),
                 "bad address '0:0::0': wildcard addresses are refused"},
        BadStart{"WildcardSecondaryMappedIpv4",
                 Arguments({"--primary", "::1", "--secondary", "::ffff:0.0.0.0"}),
                 "bad address '::ffff:0.0.0.0': wildcard addresses are refused"},
        BadStart{"SameAddressTwice", Arguments({"--secondary", "127.0.0.1"}),
                 "addresses must differ"},
        BadStart{"SamePortTwice",
                 {"--port", "4000", "--alt-port", "4000"},
                 "the alternate port must differ"},
        BadStart{"UnbindablePrimary", Arguments({"--primary", "192.0.2.1"}),
                 "cannot bind 192.0.2.1:", kBindError},
        BadStart{"UnbindableSecondary", Arguments({"--secondary", "192.0.2.1", "--workers", "2"}),
                 "cannot bind 192.0.2.1:", kBindError},
        BadStart{"NoRate", {"--rate-limit", "0"}, "bad --rate-limit '0': expected requests"},
        BadStart{"RateTooHigh", {"--rate-limit=1000000001"}, "bad --rate-limit '1000000001'"},
        BadStart{"BurstNotANumber", {"--rate-burst", "12x"}, "bad --rate-burst '12x'"},
        BadStart{"NoBurst", {"--rate-burst", "0"}, "bad --rate-burst '0'"},
        BadStart{"NoTable", {"--rate-table", "0"}, "bad --rate-table '0'"},
        BadStart{"TableTooLarge",
                 {"--rate-table", "1048577"},
                 "bad --rate-table '1048577': expected a number of sources 1 to 1048576"},
        BadStart{"NoPendingPerPrefix",
                 {"--max-pending-per-prefix", "0"},
                 "bad --max-pending-per-prefix '0': expected a number of answers 1 to 4194304"},
        BadStart{"NoLimitWithALimit",
                 {"--no-rate-limit", "--rate-limit", "100"},
                 "--no-rate-limit contradicts --rate-limit"},
        BadStart{"NoLimitWithABurst",
                 {"--rate-burst", "10", "--no-rate-limit"},
                 "--no-rate-limit contradicts --rate-limit and --rate-burst"},
        BadStart{"SwitchWithAValue", {"--verbose=yes"}, "option '--verbose' takes no value"},
        BadStart{"NoStunWithAValue", {"--no-stun=1"}, "option '--no-stun' takes no value"},
        BadStart{"NoStunWithSoftware",
                 {"--stun-software", "--no-stun"},
                 "--no-stun contradicts --stun-software"},
        BadStart{"NegativeInterval", {"--stats-interval", "-1"}, "bad --stats-interval '-1'"},
        BadStart{"IntervalTooLong",
                 {"--stats-interval", "86401"},
                 "bad --stats-interval '86401': expected seconds 0 to 86400"},
        BadStart{"MetricsWithoutAName", {"--metrics-file="}, "bad --metrics-file ''"},
        BadStart{"MetricsNameTooLong",
                 {"--metrics-file", std::string(4001, 'm')},
                 "expected a file name of 1 to 4000 bytes"},
        BadStart{"MetricsFileAnOption",
                 {"--metrics-file", "--verbose"},
                 "option '--metrics-file' needs a value, not the option '--verbose'"},
        BadStart{"MetricsListenWithoutAPort",
                 {"--metrics-listen", "127.0.0.1"},
                 "bad --metrics-listen '127.0.0.1': expected ADDRESS:PORT"},
        BadStart{"MetricsListenOnAName",
                 {"--metrics-listen=localhost:9464"},
                 "bad --metrics-listen 'localhost:9464'"},
        BadStart{"MetricsListenIpv6WithoutBrackets",
                 {"--metrics-listen", "::1:9464"},
                 "bad --metrics-listen '::1:9464'"},
        BadStart{"MetricsListenPortTooLarge",
                 {"--metrics-listen", "127.0.0.1:65536"},
                 "bad --metrics-listen '127.0.0.1:65536'"},
        BadStart{"MetricsListenUnbindable", Arguments({"--metrics-listen", "192.0.2.1:0"}),
                 "cannot bind the metrics listener 192.0.2.1:0: Cannot assign requested address",
                 kBindError},
        BadStart{"MetricsWithoutInterval",
                 {"--metrics-file", "x.prom", "--stats-interval", "0"},
                 "--metrics-file needs a --stats-interval of at least 1 second"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(Server, RefusesEndpointsThatAnotherServerHolds)
{
    ServerProcess first(kServer, Arguments({"--workers", "2"}));
    ASSERT_TRUE(first.WaitUntilListening()) << first.Output() << first.Errors();
    const std::string port = std::to_string(first.Endpoints()[0].port);
    const std::string altPort = std::to_string(first.Endpoints()[1].port);
    // Both use SO_REUSEPORT for their workers; the second must still not join in.
    ProcessResult second =
        RunServerToExit(kServer, {"--port", port, "--alt-port", altPort, "--workers", "2"});
    EXPECT_EQ(second.exitCode, kBindError);
    EXPECT_NE(second.err.find("cannot bind 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(first.Finish(SIGTERM).exitCode, 0);
}

TEST(Server, HelpNamesEveryFlagAndVersionNamesTheProgram)
{
    ProcessResult help = RunServerToExit(kServer, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* flag : {"--primary",
                             "--secondary",
                             "--port",
                             "--alt-port",
                             "--workers",
                             "--batch",
                             "--rate-limit",
                             "--rate-burst",
                             "--no-rate-limit",
                             "--rate-table",
                             "--verbose",
                             "--timestamps",
                             "--stats-interval",
                             "--metrics-file",
                             "--metrics-listen",
                             "--max-delay",
                             "--max-pending",
                             "--max-pending-per-source",
                             "--max-pending-per-prefix",
                             "--help",
                             "--version"}) {
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    }
    // Within a terminal of 80 columns, and within what help2man keeps apart.
    for (const std::string& line : Lines(help.out)) {
        EXPECT_LE(line.size(), 79u) << line;
    }
    ProcessResult version = RunServerToExit(kServer, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "natwick-server " NATWICK_PROJECT_VERSION "\n");
}

}  // namespace
