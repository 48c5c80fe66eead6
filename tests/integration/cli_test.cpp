// The natwick client as a user runs it: against the real natwick-server and
// against a scripted responder on loopback, in text and JSON mode, with good
// and bad command lines, servers by number and by name, and Ctrl-C.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"
#include "integration/scripted_responder.h"
#include "protocol/framing.h"
#include "server_process.h"
#include "support/closed_port.h"

namespace cli_test {
namespace {

const std::vector<std::string> kSuccessKeys = {"type",      "type_code", "p2p",
                                               "public_ip", "local_ip",  "server1",
                                               "server2",   "status",    "elapsed_ms"};
// A failure keeps the keys of a success, the unknown ones null, plus its
// message; so does a UDP blocked result with nothing listening.
const std::vector<std::string> kFailureKeys = {"type",     "type_code", "p2p",     "public_ip",
                                               "local_ip", "server1",   "server2", "status",
                                               "error",    "elapsed_ms"};

// Names each case of a table by its name field.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& testInfo)
{
    return testInfo.param.name;
}

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The text output of a detection: type, meaning, public address, servers.
std::string ResultText(int code, const std::string& words, const std::string& meaning,
                       const std::string& publicIp, const std::string& server1,
                       const std::string& server2)
{
    return "NAT type: " + words + " (" + std::to_string(code) + ")\n  " + meaning +
           "\nPublic IP: " + publicIp + "\nServers: " + server1 + ", " + server2 + "\n";
}

const char* const kOpenMeaning = "Peers can reach this host directly.";
const char* const kBlockedMeaning =
    "No UDP at all: only a relay over TCP or TLS can carry traffic.";
// The line that follows every UDP blocked result, on stderr.
const char* const kBlockedHint =
    "besides a firewall that blocks UDP, the server may not be running, or may not be a "
    "natwick-server";
const char* const kNothingListens = "nothing listens at that address and port";

// The sentence under the type line once SERVER1's host answered "port
// unreachable": no server there, but UDP got through.
std::string NoServerMeaning(const std::string& server1)
{
    return "No server listens at " + server1 +
           ", but UDP reached its host (it answered \"port unreachable\").";
}

// ---------------------------------------------------------------------------
// Against the real server

// A natwick-server on 127.0.0.1 and 127.0.0.2 with ports that the system
// chooses, so that tests running side by side never collide.
class CliAgainstServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.WaitUntilListening()) << server_.Output() << server_.Errors();
    }

    // "127.0.0.1:P" and "127.0.0.2:Q", the endpoints (A,P) and (B,Q).
    std::vector<std::string> ServerArguments() const
    {
        // The second address with the primary port, as users give it.
        return {server_.Endpoints().at(0).text, server_.Endpoints().at(2).text};
    }

    test_support::ServerProcess server_{NATWICK_SERVER_BINARY,
                                        {"--primary", "127.0.0.1", "--secondary", "127.0.0.2",
                                         "--port", "0", "--alt-port", "0", "--workers", "1"}};
};

TEST_F(CliAgainstServer, PrintsOpenInternetAndThePublicAddressAsText)
{
    const ProcessOutput run = RunProcess(Cli(ServerArguments()));

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, ResultText(5, "Open internet", kOpenMeaning, "127.0.0.1",
                                  ServerArguments()[0], ServerArguments()[1]));
    EXPECT_EQ(run.err, "");
}

TEST_F(CliAgainstServer, PrintsExactlyOneJsonObjectWithTheResult)
{
    std::vector<std::string> arguments = ServerArguments();
    arguments.insert(arguments.begin(), "--json");
    const ProcessOutput run = RunProcess(Cli(arguments));

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, kSuccessKeys);
    EXPECT_EQ(Text(object, "type"), "open_internet");
    EXPECT_EQ(Integer(object, "type_code"), 5);
    EXPECT_EQ(Text(object, "p2p"), "direct");
    EXPECT_EQ(Text(object, "public_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "server1"), ServerArguments()[0]);
    EXPECT_EQ(Text(object, "server2"), ServerArguments()[1]);
    EXPECT_EQ(Integer(object, "status"), 0);
    const long long elapsed = Integer(object, "elapsed_ms");
    EXPECT_GE(elapsed, 0);
    EXPECT_LE(elapsed, run.elapsed.count());
}

struct LocalCase {
    const char* name;
    std::vector<std::string> localArguments;
    const char* expectedLocal;
    const char* expectedType;
    int expectedCode;
};

void PrintTo(const LocalCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliLocalAddress : public CliAgainstServer, public ::testing::WithParamInterface<LocalCase> {};

// The local address decides the open path: the server's report is compared
// with it. (The wildcard address, which never equals a report, is refused:
// see CliUsage.)
TEST_P(CliLocalAddress, ClassifiesAgainstTheGivenLocalAddress)
{
    const LocalCase& local = GetParam();
    std::vector<std::string> arguments = local.localArguments;
    arguments.push_back("--json");
    for (const std::string& server : ServerArguments()) {
        arguments.push_back(server);
    }
    const ProcessOutput run = RunProcess(Cli(arguments));

    EXPECT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "local_ip"), local.expectedLocal);
    EXPECT_EQ(Text(object, "type"), local.expectedType);
    EXPECT_EQ(Integer(object, "type_code"), local.expectedCode);
    EXPECT_EQ(Text(object, "public_ip"), "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliLocalAddress,
    ::testing::Values(
        LocalCase{"FoundFromTheRoute", {}, "127.0.0.1", "open_internet", 5},
        LocalCase{"Given", {"--local", "127.0.0.1"}, "127.0.0.1", "open_internet", 5},
        LocalCase{"GivenWithEquals", {"--local=127.0.0.1"}, "127.0.0.1", "open_internet", 5}),
    CaseName<LocalCase>);

struct OutputCase {
    const char* name;
    bool verbose;
    bool json;
};

void PrintTo(const OutputCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliDiagnostics : public CliAgainstServer, public ::testing::WithParamInterface<OutputCase> {};

// The library's own lines (debug records and its printf lines) go to stderr,
// one per line, under --verbose and nowhere otherwise; stdout stays the result.
TEST_P(CliDiagnostics, LibraryLinesReachStderrOnlyWhenVerbose)
{
    const OutputCase& mode = GetParam();
    std::vector<std::string> arguments = ServerArguments();
    if (mode.verbose) {
        arguments.insert(arguments.begin(), "--verbose");
    }
    if (mode.json) {
        arguments.insert(arguments.begin(), "--json");
    }
    const ProcessOutput run = RunProcess(Cli(arguments));

    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (mode.json) {
        JsonObject object;
        EXPECT_TRUE(ParseOutput(run.out, &object));
        EXPECT_EQ(Text(object, "type"), "open_internet");
    } else {
        EXPECT_EQ(run.out, ResultText(5, "Open internet", kOpenMeaning, "127.0.0.1",
                                      ServerArguments()[0], ServerArguments()[1]));
    }
    if (!mode.verbose) {
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_TRUE(HasLine(run.err, "vela: Natwick Init Success")) << run.err;
    EXPECT_TRUE(HasLine(run.err, "vela: begin send 30001")) << run.err;
    EXPECT_TRUE(HasLine(run.err, "vela: begin send 30003")) << run.err;
    EXPECT_NE(("\n" + run.err).find("\nstunIP2(127.0.0.2) ip(127.0.0.2):ai_family is "),
              std::string::npos)
        << run.err;
    // The information line is printed before the first test is announced.
    EXPECT_LT(run.err.find("stunIP2("), run.err.find("vela: begin send 30001"));
}

INSTANTIATE_TEST_SUITE_P(Cli, CliDiagnostics,
                         ::testing::Values(OutputCase{"Text", false, false},
                                           OutputCase{"VerboseText", true, false},
                                           OutputCase{"Json", false, true},
                                           OutputCase{"VerboseJson", true, true}),
                         CaseName<OutputCase>);

// ---------------------------------------------------------------------------
// Against a scripted responder: every NAT type without a NAT

using scripted::DatagramMaker;
using scripted::Endpoint;
using scripted::ScriptedResponder;

DatagramMaker Sender()
{
    return scripted::Answer(scripted::SenderMapping());
}

DatagramMaker Fixed(const char* address, uint16_t port)
{
    return scripted::Answer(scripted::FixedMapping(address, port));
}

DatagramMaker RawBody(const std::string& body)
{
    return scripted::AnswerWithBody(body);
}

const DatagramMaker kSilent;

// How the responder treats each test of the client; kSilent leaves it unanswered.
struct ResponderScript {
    DatagramMaker firstMapping;   // test 1: a mapping request to SERVER1
    DatagramMaker changeIpPort;   // test 2: to SERVER1, asking for the other address and port
    DatagramMaker secondMapping;  // test 3: a mapping request to SERVER2
    DatagramMaker changePort;     // test 4: to SERVER1, asking for the other port
};

// Every answered test leaves from where a real server answers it: test 2 from
// the other address and port, test 4 from the other port.
void Follow(const ResponderScript& script, ScriptedResponder* responder)
{
    struct Step {
        uint32_t command;
        Endpoint arrival;
        Endpoint from;
        const DatagramMaker& answer;
    };
    const Step steps[] = {
        {NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary, script.firstMapping},
        {NAT_CMD_CHANGE_IP_PORT_REQ, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort,
         script.changeIpPort},
        {NAT_CMD_MAPPING_REQ, Endpoint::kSecondary, Endpoint::kSecondary, script.secondMapping},
        {NAT_CMD_CHANGE_PORT_REQ, Endpoint::kPrimary, Endpoint::kPrimaryOtherPort,
         script.changePort},
    };
    for (const Step& step : steps) {
        if (step.answer) {
            responder->AnswerWith(step.command, step.arrival, step.from, step.answer);
        }
    }
}

// "127.0.0.1:PORT" or "[::1]:PORT": an endpoint as a server argument of the client.
std::string ServerArgument(const ScriptedResponder& responder, Endpoint endpoint)
{
    const std::string address = responder.Address(endpoint);
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(responder.Port(endpoint));
}

// SERVER1 and SERVER2: the responder's first and second address.
std::vector<std::string> ServerArguments(const ScriptedResponder& responder)
{
    return {ServerArgument(responder, Endpoint::kPrimary),
            ServerArgument(responder, Endpoint::kSecondary)};
}

struct NatTypeCase {
    const char* name;
    ResponderScript script;
    int code;
    const char* words;
    const char* jsonName;
    const char* p2p;
    const char* meaning;   // the sentence under the type line
    const char* publicIp;  // null: none was reported
};

void PrintTo(const NatTypeCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliNatTypes : public ::testing::TestWithParam<NatTypeCase> {};

// Runs the text and the JSON form side by side against one responder.
TEST_P(CliNatTypes, NamesTheTypeAndWhatItMeansInWordsAndInJson)
{
    const NatTypeCase& type = GetParam();
    ScriptedResponder responder;
    Follow(type.script, &responder);
    const std::vector<std::string> servers = ServerArguments(responder);
    auto textRun = std::async(std::launch::async, [&] { return RunProcess(Cli(servers)); });
    std::vector<std::string> jsonArguments = servers;
    jsonArguments.insert(jsonArguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(jsonArguments));
    const ProcessOutput text = textRun.get();

    // A silent responder's sockets are bound, so no port unreachable comes
    // back: UDP blocked stays a result (exit 0), with a hint on what else
    // leaves a server silent.
    const bool blocked = type.code == 7;
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, ResultText(type.code, type.words, type.meaning,
                                   type.publicIp != nullptr ? type.publicIp : "unknown", servers[0],
                                   servers[1]));
    // Up to ten seconds of waiting, but stderr is no terminal: no progress line.
    if (blocked) {
        EXPECT_TRUE(Contains(text.err, "natwick: no answer from " + servers[0] + ": ")) << text.err;
        EXPECT_TRUE(Contains(text.err, kBlockedHint)) << text.err;
        EXPECT_FALSE(Contains(text.err, kNothingListens)) << text.err;
    } else {
        EXPECT_EQ(text.err, "");
    }
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(Contains(json.err, kBlockedHint), blocked) << json.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, kSuccessKeys);
    EXPECT_EQ(Text(object, "type"), type.jsonName);
    EXPECT_EQ(Integer(object, "type_code"), type.code);
    EXPECT_EQ(Text(object, "p2p"), type.p2p);
    if (type.publicIp != nullptr) {
        EXPECT_EQ(Text(object, "public_ip"), type.publicIp);
    } else {
        EXPECT_TRUE(IsNull(object, "public_ip")) << json.out;
    }
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "server1"), servers[0]);
    EXPECT_EQ(Text(object, "server2"), servers[1]);
    EXPECT_EQ(Integer(object, "status"), 0);
}

// A NAT's mapping as a server would report it through the NAT.
constexpr const char* kMappedIp = "192.0.2.7";
constexpr uint16_t kMappedPort = 40000;

const char* const kHolePunchingExceptSymmetric =
    "Direct with peers behind cone NATs; peers behind symmetric NATs need a relay.";

INSTANTIATE_TEST_SUITE_P(
    Cli, CliNatTypes,
    ::testing::Values(
        NatTypeCase{"FullCone",
                    {Fixed(kMappedIp, kMappedPort), Sender(), kSilent, kSilent},
                    1,
                    "Full cone",
                    "full_cone",
                    "direct",
                    kOpenMeaning,
                    kMappedIp},
        NatTypeCase{
            "RestrictedCone",
            {Fixed(kMappedIp, kMappedPort), kSilent, Fixed(kMappedIp, kMappedPort), Sender()},
            2,
            "Restricted cone",
            "restricted_cone",
            "hole_punching",
            "Direct connections work with every peer by hole punching.",
            kMappedIp},
        NatTypeCase{
            "PortRestrictedCone",
            {Fixed(kMappedIp, kMappedPort), kSilent, Fixed(kMappedIp, kMappedPort), kSilent},
            3,
            "Port-restricted cone",
            "port_restricted_cone",
            "hole_punching_except_symmetric",
            kHolePunchingExceptSymmetric,
            kMappedIp},
        // The public address stays the one reported to the first test.
        NatTypeCase{
            "Symmetric",
            {Fixed(kMappedIp, kMappedPort), kSilent, Fixed("198.51.100.9", 40001), Sender()},
            4,
            "Symmetric NAT",
            "symmetric",
            "relay_for_port_restricted_and_symmetric",
            "Direct only with open, full-cone and restricted-cone peers; others need a "
            "relay.",
            kMappedIp},
        NatTypeCase{"OpenInternet",
                    {Sender(), Sender(), kSilent, kSilent},
                    5,
                    "Open internet",
                    "open_internet",
                    "direct",
                    kOpenMeaning,
                    "127.0.0.1"},
        NatTypeCase{"SymmetricFirewall",
                    {Sender(), kSilent, kSilent, kSilent},
                    6,
                    "Symmetric UDP firewall",
                    "symmetric_firewall",
                    "hole_punching_except_symmetric",
                    kHolePunchingExceptSymmetric,
                    "127.0.0.1"},
        NatTypeCase{"UdpBlocked",
                    {kSilent, kSilent, kSilent, kSilent},
                    7,
                    "UDP blocked",
                    "udp_blocked",
                    "no_udp",
                    kBlockedMeaning,
                    nullptr},
        NatTypeCase{"SecondServerFailed",
                    {Fixed(kMappedIp, kMappedPort), kSilent, kSilent, kSilent},
                    8,
                    "Second server failed",
                    "second_server_failed",
                    "unknown",
                    "The detection could not finish; the server's second address did not answer.",
                    kMappedIp}),
    CaseName<NatTypeCase>);

// The public address comes from the network. A text that is no plain address
// makes the answer unreadable: whatever bytes a server puts there, none of
// them reaches the output, and the JSON output stays one valid object of
// printable ASCII.
TEST(CliJson, RefusesAReportedTextThatIsNoAddress)
{
    // &quot; a backslash, &#9; a tab, &#1; a control byte, &#xE9; a non-ASCII letter.
    const std::string body =
        "<Response><Client Address=\"192.0.2.1&quot;\\&#9;&#1;&#xE9;\" Port=\"40000\" "
        "/></Response>";
    ScriptedResponder responder;
    Follow({RawBody(body), Sender(), kSilent, kSilent}, &responder);
    std::vector<std::string> arguments = ServerArguments(responder);
    arguments.insert(arguments.begin(), "--json");

    const ProcessOutput run = RunProcess(Cli(arguments));

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(std::all_of(run.out.begin(), run.out.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && c != '\t';
    })) << run.out;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_TRUE(IsNull(object, "public_ip")) << run.out;
    EXPECT_TRUE(IsNull(object, "type")) << run.out;
    EXPECT_EQ(run.out.find("192.0.2.1"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("NAT_ERR_BAD_RESPONSE"), std::string::npos) << run.err;
}

// In text mode the reported address would reach a terminal: a forged line or
// an escape sequence in it never gets there.
TEST(CliText, RefusesAReportedTextThatIsNoAddress)
{
    // &#10; a newline with a forged second result, &#27; an escape sequence,
    // a backslash, &#xE9; a non-ASCII letter (UTF-8 C3 A9).
    const std::string body =
        "<Response><Client Address=\"192.0.2.1&#10;Public IP: 6.6.6.6&#27;[2J\\&#xE9;\" "
        "Port=\"40000\" /></Response>";
    ScriptedResponder responder;
    Follow({RawBody(body), Sender(), kSilent, kSilent}, &responder);
    const std::vector<std::string> servers = ServerArguments(responder);

    const ProcessOutput run = RunProcess(Cli(servers));

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("6.6.6.6"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

// Texts from the command line, echoed: the JSON object keeps valid UTF-8 as
// it is, writes U+FFFD for each ill-formed part (the longest piece that
// could have begun a character) and escapes control characters; standard
// error keeps valid UTF-8 too and writes the bytes of control characters and
// ill-formed parts as \xNN, a backslash doubled. Each text is refused as
// SERVER1 (none is a host name), which echoes it.
struct EchoCase {
    const char* name;
    std::string argument;
    std::string json;     // between the quotes in the JSON text
    std::string decoded;  // what a JSON reader reads back
    std::string shown;    // on stderr
};

void PrintTo(const EchoCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(CliEcho, JsonKeepsUtf8AndStderrShowsNoControlByte)
{
    const EchoCase& echo = GetParam();
    const ProcessOutput run = RunProcess(Cli({"--json", echo.argument, "127.0.0.2"}));

    EXPECT_EQ(run.exitCode, 2);
    const std::string reason = ": expected a host name or a numeric IPv4 or IPv6 address";
    EXPECT_NE(run.out.find("\"error\":\"bad SERVER1 address \\\"" + echo.json + "\\\"" + reason),
              std::string::npos)
        << run.out;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "error"), "bad SERVER1 address \"" + echo.decoded + "\"" + reason);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "natwick: bad SERVER1 address \"" + echo.shown + "\"" + reason + "\n")
        << run.err;
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string Replaced(const std::string& before, int count, const std::string& after)
{
    std::string text = before;
    for (int i = 0; i < count; ++i) {
        text += kReplacement;
    }
    return text + after;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliEcho,
    ::testing::Values(
        EchoCase{"TwoByteLetter", "caf\xC3\xA9.test", "caf\xC3\xA9.test", "caf\xC3\xA9.test",
                 "caf\xC3\xA9.test"},
        EchoCase{"ThreeByteSign", "\xE2\x82\xAC.test", "\xE2\x82\xAC.test", "\xE2\x82\xAC.test",
                 "\xE2\x82\xAC.test"},
        EchoCase{"FourByteEmoji", "\xF0\x9F\x98\x80.test", "\xF0\x9F\x98\x80.test",
                 "\xF0\x9F\x98\x80.test", "\xF0\x9F\x98\x80.test"},
        EchoCase{"LargestCodePoint", "a\xF4\x8F\xBF\xBF", "a\xF4\x8F\xBF\xBF", "a\xF4\x8F\xBF\xBF",
                 "a\xF4\x8F\xBF\xBF"},
        EchoCase{"OverlongTwoBytes",
                 "a\xC0\xAF"
                 "b",
                 Replaced("a", 2, "b"), Replaced("a", 2, "b"), "a\\xc0\\xafb"},
        EchoCase{"OverlongThreeBytes",
                 "a\xE0\x80\xAF"
                 "b",
                 Replaced("a", 3, "b"), Replaced("a", 3, "b"), "a\\xe0\\x80\\xafb"},
        EchoCase{"OverlongFourBytes", "a\xF0\x8F\xBF\xBF", Replaced("a", 4, ""),
                 Replaced("a", 4, ""), "a\\xf0\\x8f\\xbf\\xbf"},
        EchoCase{"TruncatedAtTheEnd", "a\xE2\x82", Replaced("a", 1, ""), Replaced("a", 1, ""),
                 "a\\xe2\\x82"},
        EchoCase{"TruncatedBeforeAscii",
                 "a\xF0\x9F\x98"
                 "b",
                 Replaced("a", 1, "b"), Replaced("a", 1, "b"), "a\\xf0\\x9f\\x98b"},
        EchoCase{"HighSurrogate",
                 "a\xED\xA0\x80"
                 "b",
                 Replaced("a", 3, "b"), Replaced("a", 3, "b"), "a\\xed\\xa0\\x80b"},
        EchoCase{"LowSurrogate",
                 "a\xED\xBF\xBF"
                 "b",
                 Replaced("a", 3, "b"), Replaced("a", 3, "b"), "a\\xed\\xbf\\xbfb"},
        EchoCase{"PastTheLastCodePoint", "a\xF4\x90\x80\x80", Replaced("a", 4, ""),
                 Replaced("a", 4, ""), "a\\xf4\\x90\\x80\\x80"},
        EchoCase{"StrayBytes",
                 "a\x80"
                 "b\xFF",
                 Replaced("a", 1, "b" + kReplacement), Replaced("a", 1, "b" + kReplacement),
                 "a\\x80b\\xff"},
        EchoCase{"EscapeSequence", "a\x1B[2Jb", "a\\u001b[2Jb", "a\x1B[2Jb", "a\\x1b[2Jb"},
        EchoCase{"TabAndNewline", "a\tb\nc", "a\\u0009b\\u000ac", "a\tb\nc", "a\\x09b\\x0ac"},
        EchoCase{"Delete",
                 "a\x7F"
                 "b",
                 "a\\u007fb",
                 "a\x7F"
                 "b",
                 "a\\x7fb"},
        // U+009B, the eight-bit control sequence introducer, valid UTF-8.
        EchoCase{"C1Control",
                 "a\xC2\x9B"
                 "b",
                 "a\\u009bb",
                 "a\xC2\x9B"
                 "b",
                 "a\\xc2\\x9bb"},
        EchoCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c", "a\"b\\\\c"}),
    CaseName<EchoCase>);

// The option parser echoes what it refuses the same way.
TEST(CliEcho, AnUnknownOptionIsEchoedWithoutItsControlBytes)
{
    const ProcessOutput run = RunProcess(Cli({"--json", "--x\x1B]0;title\x07", "a", "b"}));

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "natwick: unknown option \"--x\\x1b]0;title\\x07\"\n")
        << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "error"), "unknown option \"--x\x1B]0;title\x07\"");
    EXPECT_NE(run.out.find("--x\\u001b]0;title\\u0007"), std::string::npos) << run.out;
}

struct FailureCase {
    const char* name;
    std::vector<std::string> arguments;  // before the two server arguments
    DatagramMaker firstMapping;
    const char* statusName;
    int status;
    const char* advice;  // what the message tells the user to check
};

void PrintTo(const FailureCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CliFailures, ExitWithOneAndNameTheStatus)
{
    const FailureCase& failure = GetParam();
    ScriptedResponder responder;
    Follow({failure.firstMapping, Sender(), kSilent, kSilent}, &responder);
    std::vector<std::string> arguments = failure.arguments;
    const std::vector<std::string> servers = ServerArguments(responder);
    arguments.insert(arguments.end(), servers.begin(), servers.end());
    arguments.insert(arguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(arguments));
    arguments.erase(arguments.begin());
    const ProcessOutput text = RunProcess(Cli(arguments));

    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find(failure.statusName), std::string::npos) << text.err;
    EXPECT_NE(text.err.find(failure.advice), std::string::npos) << text.err;
    EXPECT_EQ(json.exitCode, 1);
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, kFailureKeys);
    for (const char* unknown : {"type", "type_code", "p2p", "public_ip"}) {
        EXPECT_TRUE(IsNull(object, unknown)) << unknown << " in " << json.out;
    }
    EXPECT_EQ(Text(object, "server1"), servers[0]);
    EXPECT_EQ(Text(object, "server2"), servers[1]);
    EXPECT_EQ(Integer(object, "status"), failure.status);
    EXPECT_NE(Text(object, "error").find(failure.statusName), std::string::npos);
    EXPECT_NE(json.err.find(failure.statusName), std::string::npos) << json.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliFailures,
    ::testing::Values(
        // 192.0.2.1 (TEST-NET-1) belongs to no interface of this host.
        FailureCase{"BindFails", {"--local", "192.0.2.1"}, Sender(), "NAT_ERR_BIND", -5, "--local"},
        FailureCase{"AnswerWithoutAddress",
                    {},
                    RawBody("<Response></Response>"),
                    "NAT_ERR_BAD_RESPONSE",
                    -10,
                    "answer could not be read"}),
    CaseName<FailureCase>);

// Before any detection: the broadcast address refuses a connected socket
// without SO_BROADCAST, so no local address is found and nothing is sent.
TEST(CliFailuresBeforeDetection, NoLocalAddressKeepsEveryKeyNull)
{
    const ProcessOutput json = RunProcess(Cli({"--json", "255.255.255.255", "127.0.0.2"}));
    const ProcessOutput text = RunProcess(Cli({"255.255.255.255", "127.0.0.2"}));

    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find("no local address"), std::string::npos) << text.err;
    EXPECT_EQ(json.exitCode, 1);
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, kFailureKeys);
    for (const char* unknown : {"type", "type_code", "p2p", "public_ip", "local_ip", "server1",
                                "server2", "status", "elapsed_ms"}) {
        EXPECT_TRUE(IsNull(object, unknown)) << unknown << " in " << json.out;
    }
    EXPECT_NE(Text(object, "error").find("no local address"), std::string::npos) << json.out;
}

TEST(CliIpv6, DetectsOverIpv6Loopback)
{
    std::unique_ptr<ScriptedResponder> responder;
    try {
        responder = std::make_unique<ScriptedResponder>(scripted::Loopback::kIpv6);
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "no IPv6 loopback: " << error.what();
    }
    Follow({Sender(), Sender(), kSilent, kSilent}, responder.get());
    // SERVER1 in brackets with a port; SERVER2 bare, with its default port.
    const ProcessOutput run =
        RunProcess(Cli({"--json", ServerArgument(*responder, Endpoint::kPrimary), "::1"}));

    EXPECT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "type"), "open_internet");
    EXPECT_EQ(Text(object, "local_ip"), "::1");
    EXPECT_EQ(Text(object, "public_ip"), "::1");
    EXPECT_EQ(Text(object, "server1"), ServerArgument(*responder, Endpoint::kPrimary));
    EXPECT_EQ(Text(object, "server2"), "[::1]:3478");
}

// ---------------------------------------------------------------------------
// No answer at all: the first test goes unanswered, which takes five seconds

// Whether a socket can be bound to ::1.
bool HasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound =
        fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return bound;
}

struct NoServerCase {
    const char* name;
    bool json;
    bool ipv6;
};

void PrintTo(const NoServerCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliNoServer : public ::testing::TestWithParam<NoServerCase> {};

// Nothing listens at SERVER1 on loopback: after the detection's UDP blocked
// result, the probe hears the closed port's ICMP port unreachable, and the
// client says that nothing listens there and exits with 3. stderr is a
// terminal here: the progress line shows in text mode only, and is cleared
// before the messages.
TEST_P(CliNoServer, SaysThatNothingListensAndExitsWithThree)
{
    const NoServerCase& mode = GetParam();
    if (mode.ipv6 && !HasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    const std::string portText = std::to_string(test_support::kClosedUdpPort);
    const std::string server1 = (mode.ipv6 ? "[::1]:" : "127.0.0.1:") + portText;
    const std::string server2 = (mode.ipv6 ? "[::1]:" : "127.0.0.2:") + portText;
    std::vector<std::string> arguments = {server1, server2};
    if (mode.json) {
        arguments.insert(arguments.begin(), "--json");
    }
    RunOptions options;
    options.stderrIsTerminal = true;
    const ProcessOutput run = RunProcess(Cli(arguments), options);

    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_GE(run.elapsed.count(), 4000);
    EXPECT_TRUE(Contains(run.err, "natwick: no answer from " + server1 + ": ")) << run.err;
    EXPECT_TRUE(Contains(run.err, kBlockedHint)) << run.err;
    EXPECT_TRUE(Contains(run.err, "natwick: no server at " + server1 + ": " + kNothingListens))
        << run.err;
    if (mode.json) {
        EXPECT_FALSE(Contains(run.err, "detecting")) << run.err;
        JsonObject object;
        ASSERT_TRUE(ParseOutput(run.out, &object));
        EXPECT_EQ(object.keys, kFailureKeys);
        EXPECT_EQ(Text(object, "type"), "udp_blocked");
        EXPECT_EQ(Integer(object, "type_code"), 7);
        EXPECT_EQ(Text(object, "p2p"), "no_udp");
        EXPECT_TRUE(IsNull(object, "public_ip"));
        EXPECT_EQ(Text(object, "server1"), server1);
        EXPECT_EQ(Text(object, "server2"), server2);
        EXPECT_EQ(Integer(object, "status"), 0);
        EXPECT_EQ(Text(object, "error"), "no server at " + server1);
        EXPECT_GE(Integer(object, "elapsed_ms"), 4000);
        return;
    }
    EXPECT_EQ(run.out,
              ResultText(7, "UDP blocked", NoServerMeaning(server1), "unknown", server1, server2));
    EXPECT_EQ(run.err.rfind("\rdetecting NAT type... 1s", 0), 0u) << run.err;
    EXPECT_TRUE(Contains(run.err, "\rdetecting NAT type... 4s")) << run.err;
    // Cleared before the messages: blanks over the last line shown, and back to its start.
    const std::size_t lastLine = run.err.rfind("\rdetecting");
    ASSERT_NE(lastLine, std::string::npos);
    const std::size_t lastLength = run.err.find('\r', lastLine + 1) - lastLine - 1;
    EXPECT_EQ(run.err.substr(lastLine + 1 + lastLength, lastLength + 2 + 9),
              "\r" + std::string(lastLength, ' ') + "\rnatwick: ")
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cli, CliNoServer,
                         ::testing::Values(NoServerCase{"Text", false, false},
                                           NoServerCase{"Json", true, false},
                                           NoServerCase{"Ipv6Json", true, true}),
                         CaseName<NoServerCase>);

// The same datagram with its sequence word cleared.
scripted::Datagram WithoutSequence(scripted::Datagram datagram)
{
    if (datagram.size() >= NAT_OFFSET_SEQUENCE + 4) {
        WriteHeaderWord(datagram.data(), NAT_OFFSET_SEQUENCE, 0);
    }
    return datagram;
}

// A peer that drops everything: the responder's sockets are bound and never
// answer, so no port unreachable comes back. After the detection exactly one
// more request reaches SERVER1, from a socket of its own: the detection's
// first request, but for the sequence word. The client waits the probe's
// 300 ms and keeps the result, UDP blocked, with exit 0 and the hint.
TEST(CliSilentServer, ProbesOnceFromAFreshSocketAndKeepsTheResult)
{
    ScriptedResponder responder;
    std::vector<std::string> arguments = ServerArguments(responder);
    arguments.insert(arguments.begin(), "--json");

    const ProcessOutput run = RunProcess(Cli(arguments));
    responder.Stop();

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, kBlockedHint)) << run.err;
    EXPECT_FALSE(Contains(run.err, kNothingListens)) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, kSuccessKeys);
    EXPECT_EQ(Text(object, "type"), "udp_blocked");
    // elapsed_ms covers the detection only; the probe's wait comes after it.
    EXPECT_GE(run.elapsed.count() - Integer(object, "elapsed_ms"), 300);

    const std::vector<scripted::SeenRequest> requests = responder.Requests();
    ASSERT_GE(requests.size(), 2u);
    std::map<uint16_t, int> perSender;
    for (const scripted::SeenRequest& request : requests) {
        EXPECT_EQ(request.arrival, Endpoint::kPrimary);
        EXPECT_EQ(request.command, NAT_CMD_MAPPING_REQ);
        ++perSender[request.senderPort];
    }
    const scripted::SeenRequest& probe = requests.back();
    const scripted::SeenRequest& firstTest = requests.front();
    ASSERT_EQ(perSender.size(), 2u);
    EXPECT_EQ(perSender[probe.senderPort], 1);
    EXPECT_NE(probe.senderPort, firstTest.senderPort);
    EXPECT_EQ(WithoutSequence(probe.bytes), WithoutSequence(firstTest.bytes));
}

// ---------------------------------------------------------------------------
// Ctrl-C while a detection waits

struct InterruptCase {
    const char* name;
    int signal;
    int exitCode;
};

void PrintTo(const InterruptCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliInterrupt : public ::testing::TestWithParam<InterruptCase> {};

// SIGINT ends the client at once with 130, SIGTERM with 143. On a terminal,
// once the progress line shows, it is cleared first: blanks over the line
// and the terminal's "^C" after it, and back to its start, with nothing
// after.
TEST_P(CliInterrupt, ClearsTheProgressLineAndExitsWithTheSignalsStatus)
{
    ScriptedResponder responder;  // silent: the detection waits five seconds
    RunOptions options;
    options.stderrIsTerminal = true;
    options.interruptSignal = GetParam().signal;
    options.interruptWhen = [](const std::string& err) {
        return Contains(err, "\rdetecting NAT type... 1s");
    };

    const ProcessOutput run = RunProcess(Cli(ServerArguments(responder)), options);

    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    EXPECT_LT(run.elapsed.count(), 4000);
    EXPECT_EQ(run.out, "");
    const std::size_t lastLine = run.err.rfind("\rdetecting");
    ASSERT_NE(lastLine, std::string::npos) << run.err;
    const std::size_t lineEnd = run.err.find('\r', lastLine + 1);
    ASSERT_NE(lineEnd, std::string::npos) << run.err;
    const std::string clearing = run.err.substr(lineEnd);
    ASSERT_GE(clearing.size(), lineEnd - lastLine - 1 + 2 + 2) << run.err;
    EXPECT_EQ(clearing, "\r" + std::string(clearing.size() - 2, ' ') + "\r") << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cli, CliInterrupt,
                         ::testing::Values(InterruptCase{"Sigint", SIGINT, 130},
                                           InterruptCase{"Sigterm", SIGTERM, 143}),
                         CaseName<InterruptCase>);

struct JsonInterruptCase {
    const char* name;
    bool report;
    int signal;
    int exitCode;
};

void PrintTo(const JsonInterruptCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliJsonInterrupt : public ::testing::TestWithParam<JsonInterruptCase> {};

// With --json an interrupt still leaves the one object, in the keys of its
// mode: null for what is not known, the addresses in use, and the error
// "interrupted". The detection is interrupted while the library's lines are
// set aside (standard output points elsewhere then); the report while it
// waits for its first test.
TEST_P(CliJsonInterrupt, PrintsOneObjectThatSaysInterrupted)
{
    const JsonInterruptCase& mode = GetParam();
    ScriptedResponder responder;  // silent
    std::vector<std::string> arguments = ServerArguments(responder);
    if (mode.report) {
        arguments.insert(arguments.begin(),
                         {"--report", "--alt-port",
                          std::to_string(responder.Port(Endpoint::kPrimaryOtherPort))});
    }
    arguments.insert(arguments.begin(), "--json");
    RunOptions options;
    options.interruptSignal = mode.signal;
    options.interruptWhen = [&responder](const std::string&) {
        return !responder.Requests().empty();
    };

    const ProcessOutput run = RunProcess(Cli(arguments), options);

    EXPECT_EQ(run.exitCode, mode.exitCode) << run.err;
    if (!mode.report) {
        EXPECT_LT(run.elapsed.count(), 4000);
    }
    EXPECT_EQ(run.err, "");
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, mode.report ? WithError(kReportKeys) : kFailureKeys);
    EXPECT_EQ(Text(object, "error"), "interrupted");
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "server1"), ServerArguments(responder)[0]);
    EXPECT_EQ(Text(object, "server2"), ServerArguments(responder)[1]);
    for (const std::string& key : object.keys) {
        if (key != "error" && key != "local_ip" && key != "server1" && key != "server2") {
            EXPECT_TRUE(IsNull(object, key)) << key << " in " << run.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, CliJsonInterrupt,
                         ::testing::Values(JsonInterruptCase{"DetectionSigint", false, SIGINT, 130},
                                           JsonInterruptCase{"DetectionSigterm", false, SIGTERM,
                                                             143},
                                           JsonInterruptCase{"ReportSigint", true, SIGINT, 130},
                                           JsonInterruptCase{"ReportSigterm", true, SIGTERM, 143}),
                         CaseName<JsonInterruptCase>);

// ---------------------------------------------------------------------------
// Servers by name. The names come from a hosts file of the test's own, read
// through libnss-wrapper preloaded into the client, and lie under .test (RFC
// 6761). The tests ask only for names that the file holds, and the client
// asks for both families at once: the wrapper hands anything else on to the
// system's resolver, which could ask a DNS server.

const char* const kTestHosts =
    "127.0.0.1 one.natwick.test\n"
    "127.0.0.2 two.natwick.test\n"
    "::1 both1.natwick.test\n"
    "127.0.0.1 both1.natwick.test\n"
    "::1 both2.natwick.test\n"
    "127.0.0.2 both2.natwick.test\n"
    "::1 six.natwick.test\n"
    "0.0.0.0 zero.natwick.test\n"
    "127.0.0.1 ipv4first.natwick.test\n"
    "::1 ipv4first.natwick.test\n";

// A hosts file in a temporary directory, removed with the object.
class HostsFile {
public:
    // Whether the build found libnss-wrapper, through which the client reads
    // the file; a test of host names skips without it, with this reason.
    static bool Readable() { return NATWICK_NSS_WRAPPER_LIBRARY[0] != '\0'; }
    static constexpr const char* kUnreadable =
        "libnss_wrapper.so is missing (Debian's libnss-wrapper; scripts/install-deps test "
        "installs it)";

    explicit HostsFile(const std::string& lines)
    {
        char pattern[] = "/tmp/natwick-hosts-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        path_ = pattern;
        const bool written =
            write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        close(fd);
        if (!written) {
            throw std::runtime_error("cannot write " + path_);
        }
    }
    ~HostsFile() { unlink(path_.c_str()); }
    HostsFile(const HostsFile&) = delete;
    HostsFile& operator=(const HostsFile&) = delete;

    // What the client's environment needs to read names from this file. A
    // sanitizer build would refuse a library preloaded before its runtime.
    std::vector<std::string> Environment() const
    {
        const char* asanOptions = std::getenv("ASAN_OPTIONS");
        return {"LD_PRELOAD=" NATWICK_NSS_WRAPPER_LIBRARY, "NSS_WRAPPER_HOSTS=" + path_,
                "NSS_WRAPPER_DISABLE_DEEPBIND=1",
                std::string("ASAN_OPTIONS=") + (asanOptions != nullptr ? asanOptions : "") +
                    (asanOptions != nullptr && *asanOptions != '\0' ? ":" : "") +
                    "verify_asan_link_order=0"};
    }

private:
    std::string path_;
};

struct NameCase {
    const char* name;
    // Before the servers' own text: {P} stands for the server's first port
    // and {Q} for the port of SERVER2 given to the client.
    std::vector<std::string> arguments;
    const char* server1;  // null when resolving fails
    const char* server2;
    const char* error;  // the reason, when resolving fails
};

void PrintTo(const NameCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliServerNames : public CliAgainstServer, public ::testing::WithParamInterface<NameCase> {
protected:
    std::string WithPorts(std::string text) const
    {
        const std::string ports[2] = {std::to_string(server_.Endpoints().at(0).port),
                                      std::to_string(server_.Endpoints().at(3).port)};
        const char* const marks[2] = {"{P}", "{Q}"};
        for (int i = 0; i < 2; ++i) {
            for (std::size_t at = text.find(marks[i]); at != std::string::npos;
                 at = text.find(marks[i])) {
                text.replace(at, 3, ports[i]);
            }
        }
        return text;
    }
};

// Text and JSON side by side: the addresses used are shown, or resolving
// fails with exit 1 and the reason before anything is sent.
TEST_P(CliServerNames, ResolvesTheServersAndShowsTheAddressesUsed)
{
    const NameCase& names = GetParam();
    if (!HostsFile::Readable()) {
        GTEST_SKIP() << HostsFile::kUnreadable;
    }
    const HostsFile hosts(kTestHosts);
    RunOptions options;
    options.environment = hosts.Environment();
    std::vector<std::string> arguments;
    for (const std::string& argument : names.arguments) {
        arguments.push_back(WithPorts(argument));
    }
    auto textRun = std::async(std::launch::async,
                              [&, arguments] { return RunProcess(Cli(arguments), options); });
    arguments.insert(arguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(arguments), options);
    const ProcessOutput text = textRun.get();

    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object)) << json.err;
    if (names.server1 == nullptr) {
        const std::string error = names.error;
        EXPECT_EQ(text.exitCode, 1);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "natwick: " + error + "\n");
        EXPECT_EQ(json.exitCode, 1);
        EXPECT_EQ(object.keys, kFailureKeys);
        EXPECT_EQ(Text(object, "error"), error);
        EXPECT_TRUE(IsNull(object, "server1") && IsNull(object, "status")) << json.out;
        return;
    }
    const std::string server1 = WithPorts(names.server1);
    const std::string server2 = WithPorts(names.server2);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out,
              ResultText(5, "Open internet", kOpenMeaning, "127.0.0.1", server1, server2));
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(object.keys, kSuccessKeys);
    EXPECT_EQ(Text(object, "server1"), server1);
    EXPECT_EQ(Text(object, "server2"), server2);
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "type"), "open_internet");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliServerNames,
    ::testing::Values(
        NameCase{"BothServers",
                 {"one.natwick.test:{P}", "two.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // both1 and both2 list ::1 first: the family decides, not the order.
        NameCase{"SecondOfTheFirstsFamily",
                 {"127.0.0.1:{P}", "both2.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        NameCase{"FirstOfTheLocalFamily",
                 {"--local", "127.0.0.1", "both1.natwick.test:{P}", "two.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        NameCase{"FirstOfTheNumericSecondsFamily",
                 {"both1.natwick.test:{P}", "127.0.0.2:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // both1 (::1 first, then 127.0.0.1) with two (127.0.0.2 only): IPv6
        // comes first but SERVER2 lacks it, so both are taken in IPv4.
        NameCase{"FirstFamilyThatBothHave",
                 {"both1.natwick.test:{P}", "two.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // SERVER1's order decides, not SERVER2's (both2 lists ::1 first).
        NameCase{"FamilyInTheFirstsOrder",
                 {"ipv4first.natwick.test:{P}", "both2.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // Both have IPv6 first; -4 takes them in IPv4.
        NameCase{"FourForcesIpv4",
                 {"-4", "both1.natwick.test:{P}", "both2.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // The family is named only when none is common.
        NameCase{"SixWithoutIpv6OnTheSecond",
                 {"-6", "both1.natwick.test:{P}", "two.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER2 \"two.natwick.test\" has no usable IPv6 address to match -6 (it "
                 "resolves to 127.0.0.2)"},
        NameCase{"NoFamilyInCommon",
                 {"six.natwick.test:{P}", "two.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER2 \"two.natwick.test\" has no usable IPv6 address to match SERVER1 ::1 "
                 "(it resolves to 127.0.0.2)"},
        NameCase{"NumericSecondsFamilyMissingOnTheFirst",
                 {"six.natwick.test:{P}", "127.0.0.2:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER1 \"six.natwick.test\" has no usable IPv4 address to match SERVER2 "
                 "127.0.0.2 (it resolves to ::1)"},
        NameCase{"SecondWithoutTheFirstsFamily",
                 {"127.0.0.1:{P}", "six.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER2 \"six.natwick.test\" has no usable IPv4 address to match SERVER1 "
                 "127.0.0.1 (it resolves to ::1)"},
        NameCase{"FirstWithoutTheLocalFamily",
                 {"--local", "127.0.0.1", "six.natwick.test:{P}", "two.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER1 \"six.natwick.test\" has no usable IPv4 address to match --local "
                 "127.0.0.1 (it resolves to ::1)"},
        // A name that a blocking hosts file sends to 0.0.0.0 reaches no server.
        NameCase{"OnlyTheWildcard",
                 {"zero.natwick.test:{P}", "two.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER1 \"zero.natwick.test\" has no usable address (it resolves to 0.0.0.0)"}),
    CaseName<NameCase>);

// -6 takes the IPv6 address of a name that lists its IPv4 address first,
// which would be taken without it.
TEST(CliServerNamesIpv6, SixTakesTheIpv6AddressOfANameListedIpv4First)
{
    if (!HostsFile::Readable()) {
        GTEST_SKIP() << HostsFile::kUnreadable;
    }
    std::unique_ptr<ScriptedResponder> responder;
    try {
        responder = std::make_unique<ScriptedResponder>(scripted::Loopback::kIpv6);
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "no IPv6 loopback: " << error.what();
    }
    Follow({Sender(), Sender(), kSilent, kSilent}, responder.get());
    const HostsFile hosts(kTestHosts);
    RunOptions options;
    options.environment = hosts.Environment();
    const std::string port1 = std::to_string(responder->Port(Endpoint::kPrimary));
    const std::string port2 = std::to_string(responder->Port(Endpoint::kSecondary));

    const ProcessOutput run = RunProcess(
        Cli({"--json", "-6", "ipv4first.natwick.test:" + port1, "ipv4first.natwick.test:" + port2}),
        options);

    EXPECT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "server1"), "[::1]:" + port1);
    EXPECT_EQ(Text(object, "server2"), "[::1]:" + port2);
    EXPECT_EQ(Text(object, "local_ip"), "::1");
    EXPECT_EQ(Text(object, "type"), "open_internet");
}

struct BeforeReportCase {
    const char* name;
    std::vector<std::string> arguments;  // after --report
    int exitCode;
    const char* error;
};

void PrintTo(const BeforeReportCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliReportBeforeItRuns : public ::testing::TestWithParam<BeforeReportCase> {};

// Whatever stops a report before it runs, its one object has the report's
// keys, every one null but the error.
TEST_P(CliReportBeforeItRuns, KeepsTheReportsKeys)
{
    const BeforeReportCase& stop = GetParam();
    if (!HostsFile::Readable()) {
        GTEST_SKIP() << HostsFile::kUnreadable;
    }
    const HostsFile hosts(kTestHosts);
    RunOptions options;
    options.environment = hosts.Environment();
    std::vector<std::string> arguments = stop.arguments;
    arguments.insert(arguments.begin(), {"--json", "--report"});

    const ProcessOutput run = RunProcess(Cli(arguments), options);

    EXPECT_EQ(run.exitCode, stop.exitCode) << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "natwick: " + std::string(stop.error) + "\n");
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, WithError(kReportKeys));
    EXPECT_EQ(Text(object, "error"), stop.error);
    for (const std::string& key : kReportKeys) {
        EXPECT_TRUE(IsNull(object, key)) << key << " in " << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliReportBeforeItRuns,
    ::testing::Values(
        BeforeReportCase{"NameWithoutUsableAddress",
                         {"zero.natwick.test:9", "two.natwick.test:9"},
                         1,
                         "SERVER1 \"zero.natwick.test\" has no usable address (it resolves to "
                         "0.0.0.0)"},
        BeforeReportCase{"NoFamilyInCommon",
                         {"six.natwick.test:9", "two.natwick.test:9"},
                         1,
                         "SERVER2 \"two.natwick.test\" has no usable IPv6 address to match "
                         "SERVER1 ::1 (it resolves to 127.0.0.2)"},
        BeforeReportCase{"BadAddress",
                         {"300.1.1.1", "127.0.0.2"},
                         2,
                         "bad SERVER1 address \"300.1.1.1\": expected a host name or a numeric "
                         "IPv4 or IPv6 address"},
        BeforeReportCase{"AltPortOutOfRange",
                         {"--alt-port", "70000", "127.0.0.1", "127.0.0.2"},
                         2,
                         "bad port \"70000\": a port is a number from 0 to 65535 (0 skips the "
                         "test to SERVER1's other port)"}),
    CaseName<BeforeReportCase>);

// ---------------------------------------------------------------------------
// Descriptors nearly exhausted

// The client run under a shell wrapper that lowers its limit on open
// descriptors, from one free descriptor up, until a run exits with 0. Runs
// in which the dynamic loader could not open the libraries (the client never
// ran) are left out.
std::vector<ProcessOutput> RunShortOfDescriptors(const std::vector<std::string>& arguments)
{
    std::vector<ProcessOutput> runs;
    for (int limit = 4; limit <= 16 && (runs.empty() || runs.back().exitCode != 0); ++limit) {
        std::vector<std::string> command = {"/bin/sh", "-c", "ulimit -n \"$0\" && exec \"$@\"",
                                            std::to_string(limit), NATWICK_CLI_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const ProcessOutput run = RunProcess(command);
        if (run.exitCode != 127 || !Contains(run.err, "error while loading shared libraries")) {
            runs.push_back(run);
        }
    }
    return runs;
}

// Setting standard output aside for the library's lines takes two free
// descriptors; in JSON mode, when it fails, that is an error reported as the
// one JSON object, never a library line before it.
TEST_F(CliAgainstServer, JsonStaysOneObjectWhenDescriptorsRunOut)
{
#if defined(NATWICK_SANITIZED_BUILD)
    // A sanitizer's runtime needs descriptors of its own (UBSan opens a pipe to
    // test whether memory is readable) and reports false errors without them.
    GTEST_SKIP() << "descriptor exhaustion is tested in the plain build";
#endif
    std::vector<std::string> arguments = ServerArguments();
    arguments.insert(arguments.begin(), "--json");
    bool setAsideFailed = false;
    bool detected = false;
    for (const ProcessOutput& run : RunShortOfDescriptors(arguments)) {
        JsonObject object;
        ASSERT_TRUE(ParseOutput(run.out, &object)) << run.err;
        if (run.exitCode == 0) {
            EXPECT_EQ(Text(object, "type"), "open_internet") << run.out;
            detected = true;
            continue;
        }
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(object.keys, kFailureKeys) << run.out;
        setAsideFailed |= Contains(Text(object, "error"), "standard output could not be set aside");
    }
    EXPECT_TRUE(setAsideFailed);
    EXPECT_TRUE(detected);
}

// The same with --report: whatever runs short, before the report or in it,
// the one object has the report's keys.
TEST_F(CliAgainstServer, ReportJsonKeepsItsKeysWhenDescriptorsRunOut)
{
#if defined(NATWICK_SANITIZED_BUILD)
    GTEST_SKIP() << "descriptor exhaustion is tested in the plain build";
#endif
    std::vector<std::string> arguments = ServerArguments();
    arguments.insert(arguments.begin(), {"--json", "--report", "--alt-port",
                                         std::to_string(server_.Endpoints().at(1).port)});
    bool failedBeforeReport = false;
    bool reported = false;
    for (const ProcessOutput& run : RunShortOfDescriptors(arguments)) {
        JsonObject object;
        ASSERT_TRUE(ParseOutput(run.out, &object)) << run.err;
        if (run.exitCode == 0) {
            EXPECT_EQ(object.keys, kReportKeys) << run.out;
            EXPECT_EQ(Text(object, "type"), "open_internet") << run.out;
            reported = true;
            continue;
        }
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(object.keys, WithError(kReportKeys)) << run.out;
        // Without a status the report never ran: no socket to find the local address.
        failedBeforeReport |= IsNull(object, "status");
    }
    EXPECT_TRUE(failedBeforeReport);
    EXPECT_TRUE(reported);
}

// ---------------------------------------------------------------------------
// The command line

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* reason;
};

void PrintTo(const UsageCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

// The refusal is on stderr; with --json, stdout has it too as the one JSON
// object, every key of a result null but the error.
void ExpectJsonRefusal(const ProcessOutput& run, const std::string& reason)
{
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err, reason)) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, kFailureKeys);
    for (const std::string& key : kSuccessKeys) {
        EXPECT_TRUE(IsNull(object, key)) << key << " in " << run.out;
    }
    EXPECT_TRUE(Contains(Text(object, "error"), reason)) << run.out;
}

TEST_P(CliUsage, RefusesWithStatusTwoBeforeAnyDetection)
{
    const ProcessOutput run = RunProcess(Cli(GetParam().arguments));
    std::vector<std::string> jsonArguments = GetParam().arguments;
    jsonArguments.insert(jsonArguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(jsonArguments));

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("natwick: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage: natwick"), std::string::npos) << run.err;
    EXPECT_LT(run.elapsed.count(), 3000);
    ExpectJsonRefusal(json, GetParam().reason);
}

// --json counts wherever it stands among the options, even after the fault.
TEST(CliUsage, JsonAfterTheFaultyArgumentStillGetsJson)
{
    ExpectJsonRefusal(RunProcess(Cli({"--bogus", "--json", "127.0.0.1", "127.0.0.2"})),
                      "unknown option \"--bogus\"");
    ExpectJsonRefusal(RunProcess(Cli({"127.0.0.1", "127.0.0.2", "127.0.0.3", "--json"})),
                      "too many arguments");
}

const std::string kLongText(300, '1');
const std::string kLongLabel(63, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cli, CliUsage,
    ::testing::Values(
        UsageCase{"NoArguments", {}, "missing SERVER1 and SERVER2"},
        UsageCase{"OneServer", {"127.0.0.1"}, "missing SERVER2"},
        UsageCase{"ThreeServers", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "too many arguments"},
        UsageCase{"UnknownFlag", {"--bogus", "127.0.0.1", "127.0.0.2"}, "unknown option"},
        UsageCase{"PortZero", {"127.0.0.1:0", "127.0.0.2"}, "bad port \"0\""},
        UsageCase{"PortTooLarge",
                  {"127.0.0.1:65536", "127.0.0.2"},
                  "bad port \"65536\": a port is a number from 1 to 65535"},
        UsageCase{"PortTooLong", {"127.0.0.1", "127.0.0.2:0003479"}, "bad port"},
        UsageCase{"PortNotANumber", {"127.0.0.1:abc", "127.0.0.2"}, "bad port"},
        UsageCase{"PortEmpty", {"127.0.0.1:", "127.0.0.2"}, "bad port \"\""},
        UsageCase{"PortSigned", {"127.0.0.1:+80", "127.0.0.2"}, "bad port"},
        UsageCase{"PortNegative", {"127.0.0.1", "127.0.0.2:-1"}, "bad port"},
        UsageCase{"BadIpv4", {"300.1.1.1", "127.0.0.2"}, "bad SERVER1 address \"300.1.1.1\""},
        // Host names are resolved, but only a text written as a host name is one.
        UsageCase{"NameWithBadCharacter",
                  {"bad_name.natwick.test", "127.0.0.2"},
                  "bad SERVER1 address \"bad_name.natwick.test\": expected a host name"},
        UsageCase{
            "NameWithEmptyLabel", {"127.0.0.1", "two..natwick.test:3479"}, "bad SERVER2 address"},
        UsageCase{"NameWithHyphenAtALabelsEnd",
                  {"one-.natwick.test", "127.0.0.2"},
                  "bad SERVER1 address"},
        UsageCase{"NameLabelTooLong",
                  {std::string(64, 'a') + ".test", "127.0.0.2"},
                  "bad SERVER1 address"},
        // 254 characters without a final dot: one more than a name may have.
        UsageCase{"NameTooLong",
                  {kLongLabel + "." + kLongLabel + "." + kLongLabel + "." + kLongLabel.substr(1),
                   "127.0.0.2"},
                  "bad SERVER1 address"},
        UsageCase{
            "NameInBrackets", {"[one.natwick.test]:3478", "127.0.0.2"}, "IPv6 address in brackets"},
        UsageCase{"NameAllDigitsAtTheEnd", {"127.0.0.1", "one.natwick.404"}, "bad SERVER2 address"},
        UsageCase{"TwoColonsNotIpv6", {"1.2.3.4:5:6", "127.0.0.2"}, "bad SERVER1 address"},
        UsageCase{"EmptyServer", {"", "127.0.0.2"}, "bad server address"},
        UsageCase{"OverlongServer", {kLongText, "127.0.0.2"}, "bad server address"},
        UsageCase{"UnclosedBracket", {"[::1", "::1"}, "missing ']'"},
        UsageCase{"JunkAfterBracket", {"[::1]x", "::1"}, "expected ':PORT'"},
        UsageCase{"Ipv4InBrackets", {"[127.0.0.1]:3478", "127.0.0.2"}, "IPv6 address in brackets"},
        UsageCase{"MixedServerFamilies", {"::1", "127.0.0.2"}, "both be IPv4 or both be IPv6"},
        // -4 and -6 force a family: one numeric address of the other is refused.
        UsageCase{
            "FourAndSix", {"-4", "-6", "127.0.0.1", "127.0.0.2"}, "-4 and -6 exclude each other"},
        UsageCase{"FourWithIpv6Server",
                  {"-4", "one.natwick.test", "::1"},
                  "-4 asks for IPv4, but SERVER2 ::1 is an IPv6 address"},
        UsageCase{"SixWithIpv4Server",
                  {"127.0.0.1", "two.natwick.test", "-6"},
                  "-6 asks for IPv6, but SERVER1 127.0.0.1 is an IPv4 address"},
        UsageCase{"SixWithIpv4Local",
                  {"-6", "--local", "127.0.0.1", "one.natwick.test", "two.natwick.test"},
                  "-6 asks for IPv6, but the local address 127.0.0.1 is an IPv4 address"},
        UsageCase{"LocalWithoutValue",
                  {"127.0.0.1", "127.0.0.2", "--local"},
                  "--local needs an IP address"},
        UsageCase{"LocalNotAnAddress",
                  {"--local", "nope", "127.0.0.1", "127.0.0.2"},
                  "bad local address \"nope\""},
        UsageCase{"LocalEmpty", {"--local=", "127.0.0.1", "127.0.0.2"}, "bad local address"},
        UsageCase{"LocalOverlong",
                  {"--local", kLongText.substr(0, 64), "127.0.0.1", "127.0.0.2"},
                  "bad local address"},
        UsageCase{"LocalTwice",
                  {"--local", "127.0.0.1", "--local", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
                  "--local given twice"},
        UsageCase{"LocalFamilyDiffers",
                  {"--local", "::1", "127.0.0.1", "127.0.0.2"},
                  "the local address and the servers"},
        // The wildcard never equals the address a server reports, so every
        // path would look translated. (Port 9 of loopback, should the refusal
        // ever fail: nothing of this project listens there.)
        UsageCase{"LocalWildcardIpv4",
                  {"--local", "0.0.0.0", "127.0.0.1:9", "127.0.0.2:9"},
                  "bad local address \"0.0.0.0\": a wildcard address"},
        UsageCase{
            "LocalWildcardIpv6", {"--local", "::", "[::1]:9", "[::1]:9"}, "a wildcard address"},
        UsageCase{"LocalWildcardSpelledOut",
                  {"--local=0:0::0", "[::1]:9", "[::1]:9"},
                  "a wildcard address"},
        UsageCase{"LocalWildcardMapped",
                  {"--local", "::ffff:0.0.0.0", "[::1]:9", "[::1]:9"},
                  "a wildcard address"}),
    CaseName<UsageCase>);

TEST(CliUsage, HelpPrintsUsageOnStdout)
{
    const ProcessOutput run = RunProcess(Cli({"--help"}));

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("Usage: natwick [--local IP] [--json] [--verbose] SERVER1[:PORT] "
                            "SERVER2[:PORT]\n",
                            0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("--json"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(CliUsage, VersionPrintsTheProjectVersion)
{
    const ProcessOutput run = RunProcess(Cli({"--version"}));

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "natwick " NATWICK_PROJECT_VERSION "\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace cli_test
