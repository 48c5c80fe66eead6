// The natwick client's detection as a user runs it, and the result it
// prints as text and as one JSON object: against the real natwick-server
// (with the local address found or given, and the library's lines under
// --verbose) and against a scripted responder that answers as each NAT type
// would, over IPv4 and IPv6; a reported address that is no address never
// reaches the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/cli_detection_support.h"
#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"
#include "integration/scripted_responder.h"

namespace cli_test {
namespace {

using scripted::Endpoint;
using scripted::ScriptedResponder;

// ---------------------------------------------------------------------------
// Against the real server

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
    EXPECT_EQ(Text(object, "status_name"), "NAT_OK");
    const long long elapsed = Integer(object, "elapsed_ms");
    EXPECT_GE(elapsed, 0);
    EXPECT_LE(elapsed, run.elapsed.count());
}

struct LocalCase : NamedCase<LocalCase> {
    std::vector<std::string> localArguments;
    const char* expectedLocal;
    const char* expectedType;
    int expectedCode;
};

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

struct OutputCase : NamedCase<OutputCase> {
    bool verbose;
    bool json;
};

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

const char* const kBlockedMeaning =
    "No UDP at all: only a relay over TCP or TLS can carry traffic.";

struct NatTypeCase : NamedCase<NatTypeCase> {
    ResponderScript script;
    int code;
    const char* words;
    const char* jsonName;
    const char* p2p;
    const char* meaning;   // the sentence under the type line
    const char* publicIp;  // null: none was reported
};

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

}  // namespace
}  // namespace cli_test
