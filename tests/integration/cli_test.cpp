// The natwick client as a user runs it: against the real natwick-server and
// against a scripted responder on loopback, in text and JSON mode, with good
// and bad command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/scripted_responder.h"
#include "protocol/framing.h"
#include "server_process.h"

namespace cli_test {
namespace {

std::vector<std::string> Cli(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), NATWICK_CLI_BINARY);
    return arguments;
}

// Parses out as the one JSON object of --json: the object, a newline, nothing else.
::testing::AssertionResult ParseOutput(const std::string& out, JsonObject* object)
{
    if (out.empty() || out.back() != '\n' || std::count(out.begin(), out.end(), '\n') != 1) {
        return ::testing::AssertionFailure() << "not one line: " << out;
    }
    std::string error;
    if (!ParseJsonObject(out, object, &error)) {
        return ::testing::AssertionFailure() << error << " in " << out;
    }
    return ::testing::AssertionSuccess();
}

std::string Text(const JsonObject& object, const std::string& key)
{
    const auto member = object.members.find(key);
    if (member == object.members.end() || member->second.kind != JsonValue::Kind::kString) {
        return "<no string " + key + ">";
    }
    return member->second.text;
}

long long Integer(const JsonObject& object, const std::string& key)
{
    const auto member = object.members.find(key);
    if (member == object.members.end() || !member->second.IsInteger()) {
        ADD_FAILURE() << "no integer " << key;
        return -99999;
    }
    return member->second.Integer();
}

bool IsNull(const JsonObject& object, const std::string& key)
{
    const auto member = object.members.find(key);
    return member != object.members.end() && member->second.kind == JsonValue::Kind::kNull;
}

const std::vector<std::string> kSuccessKeys = {"type",     "type_code", "public_ip",
                                               "local_ip", "status",    "elapsed_ms"};
// A failure keeps the keys of a success, the unknown ones null, plus its message.
const std::vector<std::string> kFailureKeys = {"type",   "type_code", "public_ip", "local_ip",
                                               "status", "error",     "elapsed_ms"};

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
        return {server_.Endpoints().at(0).text, server_.Endpoints().at(3).text};
    }

    test_support::ServerProcess server_{NATWICK_SERVER_BINARY,
                                        {"--primary", "127.0.0.1", "--secondary", "127.0.0.2",
                                         "--port", "0", "--alt-port", "0", "--workers", "1"}};
};

TEST_F(CliAgainstServer, PrintsOpenInternetAndThePublicAddressAsText)
{
    const ProcessOutput run = RunProcess(Cli(ServerArguments()));

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "NAT type: Open internet (5)\nPublic IP: 127.0.0.1\n");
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
    EXPECT_EQ(Text(object, "public_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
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
// with it. The wildcard address never equals a report, so it looks translated.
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
        LocalCase{"GivenWithEquals", {"--local=127.0.0.1"}, "127.0.0.1", "open_internet", 5},
        LocalCase{"Wildcard", {"--local", "0.0.0.0"}, "0.0.0.0", "full_cone", 1}),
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
        EXPECT_EQ(run.out, "NAT type: Open internet (5)\nPublic IP: 127.0.0.1\n");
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
    const char* publicIp;
};

void PrintTo(const NatTypeCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliNatTypes : public ::testing::TestWithParam<NatTypeCase> {};

// Runs the text and the JSON form side by side against one responder.
TEST_P(CliNatTypes, NamesTheTypeInWordsAndInJson)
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

    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, std::string("NAT type: ") + type.words + " (" + std::to_string(type.code) +
                            ")\nPublic IP: " + type.publicIp + "\n");
    // Up to ten seconds of waiting, but stderr is no terminal: no progress line.
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(json.exitCode, 0) << json.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, kSuccessKeys);
    EXPECT_EQ(Text(object, "type"), type.jsonName);
    EXPECT_EQ(Integer(object, "type_code"), type.code);
    EXPECT_EQ(Text(object, "public_ip"), type.publicIp);
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
    EXPECT_EQ(Integer(object, "status"), 0);
}

// A NAT's mapping as a server would report it through the NAT.
constexpr const char* kMappedIp = "192.0.2.7";
constexpr uint16_t kMappedPort = 40000;

INSTANTIATE_TEST_SUITE_P(
    Cli, CliNatTypes,
    ::testing::Values(NatTypeCase{"FullCone",
                                  {Fixed(kMappedIp, kMappedPort), Sender(), kSilent, kSilent},
                                  1,
                                  "Full cone",
                                  "full_cone",
                                  kMappedIp},
                      NatTypeCase{"RestrictedCone",
                                  {Fixed(kMappedIp, kMappedPort), kSilent,
                                   Fixed(kMappedIp, kMappedPort), Sender()},
                                  2,
                                  "Restricted cone",
                                  "restricted_cone",
                                  kMappedIp},
                      NatTypeCase{"PortRestrictedCone",
                                  {Fixed(kMappedIp, kMappedPort), kSilent,
                                   Fixed(kMappedIp, kMappedPort), kSilent},
                                  3,
                                  "Port-restricted cone",
                                  "port_restricted_cone",
                                  kMappedIp},
                      // The public address stays the one reported to the first test.
                      NatTypeCase{"Symmetric",
                                  {Fixed(kMappedIp, kMappedPort), kSilent,
                                   Fixed("198.51.100.9", 40001), Sender()},
                                  4,
                                  "Symmetric NAT",
                                  "symmetric",
                                  kMappedIp},
                      NatTypeCase{"OpenInternet",
                                  {Sender(), Sender(), kSilent, kSilent},
                                  5,
                                  "Open internet",
                                  "open_internet",
                                  "127.0.0.1"},
                      NatTypeCase{"SymmetricFirewall",
                                  {Sender(), kSilent, kSilent, kSilent},
                                  6,
                                  "Symmetric UDP firewall",
                                  "symmetric_firewall",
                                  "127.0.0.1"},
                      NatTypeCase{"SecondServerFailed",
                                  {Fixed(kMappedIp, kMappedPort), kSilent, kSilent, kSilent},
                                  8,
                                  "Second server failed",
                                  "second_server_failed",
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

    const ProcessOutput run = RunProcess(Cli(ServerArguments(responder)));

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("6.6.6.6"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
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
    for (const std::string& server : ServerArguments(responder)) {
        arguments.push_back(server);
    }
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
    for (const char* unknown : {"type", "type_code", "public_ip"}) {
        EXPECT_TRUE(IsNull(object, unknown)) << unknown << " in " << json.out;
    }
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
    for (const char* unknown :
         {"type", "type_code", "public_ip", "local_ip", "status", "elapsed_ms"}) {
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
}

// ---------------------------------------------------------------------------
// No server: the first test goes unanswered, which takes five seconds

struct SilenceCase {
    const char* name;
    bool json;
};

void PrintTo(const SilenceCase& testCase, std::ostream* os)
{
    *os << testCase.name;
}

class CliNoServer : public ::testing::TestWithParam<SilenceCase> {};

// stderr is a terminal here: the progress line shows in text mode only.
TEST_P(CliNoServer, ReportsUdpBlockedAfterTheWaits)
{
    const uint16_t port = UnusedUdpPort();
    ASSERT_NE(port, 0);
    std::vector<std::string> arguments = {"127.0.0.1:" + std::to_string(port),
                                          "127.0.0.2:" + std::to_string(port)};
    if (GetParam().json) {
        arguments.insert(arguments.begin(), "--json");
    }
    RunOptions options;
    options.stderrIsTerminal = true;
    const ProcessOutput run = RunProcess(Cli(arguments), options);

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_GE(run.elapsed.count(), 4000);
    if (GetParam().json) {
        EXPECT_EQ(run.err, "");
        JsonObject object;
        ASSERT_TRUE(ParseOutput(run.out, &object));
        EXPECT_EQ(Text(object, "type"), "udp_blocked");
        EXPECT_EQ(Integer(object, "type_code"), 7);
        EXPECT_TRUE(IsNull(object, "public_ip"));
        EXPECT_GE(Integer(object, "elapsed_ms"), 4000);
        return;
    }
    EXPECT_EQ(run.out, "NAT type: UDP blocked (7)\nPublic IP: unknown\n");
    EXPECT_EQ(run.err.rfind("\rdetecting NAT type... 1s", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\rdetecting NAT type... 4s"), std::string::npos) << run.err;
    // Cleared at the end: blanks over the last line shown, and back to its start.
    const std::size_t lastLine = run.err.rfind("\rdetecting");
    ASSERT_NE(lastLine, std::string::npos);
    const std::size_t lastLength = run.err.find('\r', lastLine + 1) - lastLine - 1;
    EXPECT_EQ(run.err.substr(lastLine + 1 + lastLength), "\r" + std::string(lastLength, ' ') + "\r")
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cli, CliNoServer,
                         ::testing::Values(SilenceCase{"Text", false}, SilenceCase{"Json", true}),
                         CaseName<SilenceCase>);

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

TEST_P(CliUsage, RefusesWithStatusTwoBeforeAnyDetection)
{
    const ProcessOutput run = RunProcess(Cli(GetParam().arguments));

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("natwick: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: natwick"), std::string::npos) << run.err;
    EXPECT_LT(run.elapsed.count(), 3000);
}

const std::string kLongText(300, '1');

INSTANTIATE_TEST_SUITE_P(
    Cli, CliUsage,
    ::testing::Values(
        UsageCase{"NoArguments", {}, "missing SERVER1 and SERVER2"},
        UsageCase{"OneServer", {"127.0.0.1"}, "missing SERVER2"},
        UsageCase{"ThreeServers", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "too many arguments"},
        UsageCase{"UnknownFlag", {"--bogus", "127.0.0.1", "127.0.0.2"}, "unknown option"},
        UsageCase{"PortZero", {"127.0.0.1:0", "127.0.0.2"}, "bad port \"0\""},
        UsageCase{"PortTooLarge", {"127.0.0.1:65536", "127.0.0.2"}, "bad port \"65536\""},
        UsageCase{"PortTooLong", {"127.0.0.1", "127.0.0.2:0003479"}, "bad port"},
        UsageCase{"PortNotANumber", {"127.0.0.1:abc", "127.0.0.2"}, "bad port"},
        UsageCase{"PortEmpty", {"127.0.0.1:", "127.0.0.2"}, "bad port \"\""},
        UsageCase{"PortSigned", {"127.0.0.1:+80", "127.0.0.2"}, "bad port"},
        UsageCase{"PortNegative", {"127.0.0.1", "127.0.0.2:-1"}, "bad port"},
        UsageCase{"BadIpv4", {"300.1.1.1", "127.0.0.2"}, "bad SERVER1 address \"300.1.1.1\""},
        UsageCase{"HostName", {"localhost", "127.0.0.2"}, "bad SERVER1 address"},
        UsageCase{"HostNameWithPort", {"127.0.0.1", "example.org:3479"}, "bad SERVER2 address"},
        UsageCase{"TwoColonsNotIpv6", {"1.2.3.4:5:6", "127.0.0.2"}, "bad SERVER1 address"},
        UsageCase{"EmptyServer", {"", "127.0.0.2"}, "bad server address"},
        UsageCase{"OverlongServer", {kLongText, "127.0.0.2"}, "bad server address"},
        UsageCase{"UnclosedBracket", {"[::1", "::1"}, "missing ']'"},
        UsageCase{"JunkAfterBracket", {"[::1]x", "::1"}, "expected ':PORT'"},
        UsageCase{"Ipv4InBrackets", {"[127.0.0.1]:3478", "127.0.0.2"}, "IPv6 address in brackets"},
        UsageCase{"MixedServerFamilies", {"::1", "127.0.0.2"}, "both be IPv4 or both be IPv6"},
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
                  "the local address and the servers"}),
    CaseName<UsageCase>);

TEST(CliUsage, HelpPrintsUsageOnStdout)
{
    const ProcessOutput run = RunProcess(Cli({"--help"}));

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("usage: natwick [--local IP] [--json] [--verbose] SERVER1[:PORT] "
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
