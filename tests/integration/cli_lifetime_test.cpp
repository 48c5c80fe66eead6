// natwick --lifetime as a user runs it: against the real natwick-server (text
// and JSON), against a server that knows only the detection's requests and
// one that refuses, busy, with a progress line on a terminal and the bracket
// so far on Ctrl-C (and in JSON on SIGTERM and SIGHUP), and with bad
// command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"
#include "integration/scripted_responder.h"
#include "protocol/framing.h"
#include "server_process.h"

namespace cli_test {
namespace {

using scripted::Endpoint;
using scripted::ScriptedResponder;

const std::vector<std::string> kLifetimeKeys = {
    "lower_s",    "upper_s",        "keepalive_ms", "untranslated", "inconsistent",
    "rungs",      "rungs_answered", "public_ip",    "public_port",  "local_ip",
    "local_port", "server",         "status",       "status_name",  "elapsed_ms"};

// The server is started with port 0, so its address can be told only after it listens; SetUp has
// waited for that. With no endpoint, at() throws instead of reading past the end.
std::string ServerText(const test_support::ServerProcess& server)
{
    return server.Endpoints().at(0).text;
}

// Each test gets a server of its own. Port 0 lets the system choose the ports, so runs side by
// side do not collide, and a failed ASSERT in SetUp keeps the test body from running against a
// server that never came up.
class CliLifetimeAgainstServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.WaitUntilListening()) << server_.Errors(); }

    test_support::ServerProcess server_{NATWICK_SERVER_BINARY,
                                        {"--port", "0", "--alt-port", "0", "--workers", "1"}};
};

TEST_F(CliLifetimeAgainstServer, PrintsTheBracketAsText)
{
    // A maximum of 2 s gives two rungs. With both answered the lower end is 2 s, and the keepalive
    // follows from it: 0.8 x 2 s = 1.6 s.
    const ProcessOutput run = RunProcess(Cli({"--lifetime", "--max", "2", ServerText(server_)}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Contains(run.out, "Mapping lifetime: at least 2 s (every rung answered)\n"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "Keepalive: send at least every 1.6 s (0.8 x 2 s)\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Path: untranslated")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Rungs: 2 of 2 answered\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Server: " + ServerText(server_) + "\n")) << run.out;
    // A lifetime of at least 2 s can be shown only by waiting that long, so a shorter run would
    // mean that the bracket was not measured.
    EXPECT_GE(run.elapsed.count(), 2000);
}

TEST_F(CliLifetimeAgainstServer, PrintsEveryKeyAsJson)
{
    const ProcessOutput run =
        RunProcess(Cli({"--json", "--lifetime", "--max=3", ServerText(server_)}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    std::string error;
    ASSERT_TRUE(ParseJsonObject(run.out, &object, &error)) << error << run.out;
    EXPECT_EQ(object.keys, kLifetimeKeys);
    EXPECT_EQ(object.members["lower_s"].Integer(), 3);
    EXPECT_EQ(object.members["upper_s"].kind, JsonValue::Kind::kNull);
    EXPECT_EQ(object.members["keepalive_ms"].Integer(), 2400);
    EXPECT_TRUE(object.members["untranslated"].boolean);
    EXPECT_FALSE(object.members["inconsistent"].boolean);
    EXPECT_EQ(object.members["rungs"].Integer(), 3);
    EXPECT_EQ(Integer(object, "status"), 0);
    EXPECT_EQ(Text(object, "status_name"), "NAT_OK");
    EXPECT_EQ(object.members["server"].text, ServerText(server_));
    EXPECT_EQ(object.members["public_port"].Integer(), object.members["local_port"].Integer());
}

// A progress line on a terminal, and on Ctrl-C the bracket known so far.
// The line is redrawn once a second, so on a slow machine the 2 s and 3 s
// rungs may be answered between two lines: either count interrupts.
TEST_F(CliLifetimeAgainstServer, ShowsProgressAndTellsTheBracketSoFarOnAnInterrupt)
{
    RunOptions options;
    options.stderrIsTerminal = true;
    options.interruptWhen = [](const std::string& err) {
        return Contains(err, "2 of 4 rungs answered") || Contains(err, "3 of 4 rungs answered");
    };
    const ProcessOutput run =
        RunProcess(Cli({"--lifetime", "--max", "4", ServerText(server_)}), options);
    // 130 is 128 + 2, the shell's convention for a process ended by SIGINT.
    EXPECT_EQ(run.exitCode, 130) << run.err;
    // The carriage return brings the cursor back to the start, so each redraw overwrites the line
    // before it.
    EXPECT_TRUE(Contains(run.err, "\rmeasuring the mapping lifetime... ")) << run.err;
    // The count that triggered the interrupt decides the bracket: two rungs answered give 2 s,
    // three give 3 s.
    const bool twoSeconds = Contains(run.out, "mapping lifetime so far: at least 2 s\n");
    const bool threeSeconds = Contains(run.out, "mapping lifetime so far: at least 3 s\n");
    EXPECT_TRUE(twoSeconds || threeSeconds) << run.out;
    // The full measurement up to 4 s would take at least 4000 ms, so a shorter run shows that the
    // interrupt ended it.
    EXPECT_LT(run.elapsed.count(), 4000);
}

struct LifetimeFailureCase : NamedCase<LifetimeFailureCase> {
    bool busy;  // gives tokens and refuses every delayed request; else knows only mappings
    int32_t status;
    const char* statusName;
    const char* message;
    int withinMs;
};

class CliLifetimeFailingServer : public ::testing::TestWithParam<LifetimeFailureCase> {};

// A server that knows only the detection answers mapping requests and drops
// the token and delayed requests; a busy one refuses every delayed request
// at once, which the client tells at once.
TEST_P(CliLifetimeFailingServer, SaysWhyThereIsNoLifetime)
{
    const LifetimeFailureCase& expected = GetParam();
    ScriptedResponder responder;
    responder.AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                         scripted::Answer(scripted::SenderMapping()));
    if (expected.busy) {
        responder.HandOutTokens();
        responder.AnswerWith(NAT_CMD_DELAYED_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                             scripted::Refusal());
    }
    const std::string server = std::string(responder.Address(Endpoint::kPrimary)) + ":" +
                               std::to_string(responder.Port(Endpoint::kPrimary));
    const ProcessOutput text = RunProcess(Cli({"--lifetime", "--max", "2", server}));
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_TRUE(Contains(text.err, expected.message)) << text.err;
    EXPECT_LT(text.elapsed.count(), expected.withinMs);

    const ProcessOutput json = RunProcess(Cli({"--json", "--lifetime", "--max", "2", server}));
    EXPECT_EQ(json.exitCode, 1);
    JsonObject object;
    std::string error;
    ASSERT_TRUE(ParseJsonObject(json.out, &object, &error)) << error << json.out;
    EXPECT_EQ(object.members["lower_s"].kind, JsonValue::Kind::kNull);
    EXPECT_EQ(Integer(object, "status"), expected.status);
    EXPECT_EQ(Text(object, "status_name"), expected.statusName);
    EXPECT_EQ(object.members["error"].text, expected.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliLifetimeFailingServer,
    ::testing::Values(LifetimeFailureCase{"OldServer", false, -13, "NAT_ERR_LIFETIME_UNMEASURED",
                                          "server does not measure lifetimes, or refused", 4000},
                      LifetimeFailureCase{"BusyServer", true, -16, "NAT_ERR_LIFETIME_REFUSED",
                                          "the server refused (busy)", 2000}),
    CaseName<LifetimeFailureCase>);

struct LifetimeSignalCase : NamedCase<LifetimeSignalCase> {
    int signal;
    int exitCode;
};

class CliLifetimeJsonInterrupt : public ::testing::TestWithParam<LifetimeSignalCase> {};

// With --json a signal leaves the one object with what was known so far, its
// status the cancellation's code as an integer as in every mode. The
// responder gives tokens and drops the delayed requests, so the run waits;
// it is signalled once the third copy of each rung's delayed request (with
// its token) arrived, which the library sends only after its first progress
// call (at 250 ms, before the copy of 300 ms), so something is known.
TEST_P(CliLifetimeJsonInterrupt, PrintsTheObjectSoFarWithAnIntegerStatus)
{
    ScriptedResponder responder;
    responder.AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                         scripted::Answer(scripted::SenderMapping()));
    responder.HandOutTokens();
    const std::string server = std::string(responder.Address(Endpoint::kPrimary)) + ":" +
                               std::to_string(responder.Port(Endpoint::kPrimary));
    RunOptions options;
    options.interruptSignal = GetParam().signal;
    options.interruptWhen = [&responder](const std::string&) {
        const std::vector<scripted::SeenRequest> seen = responder.Requests();
        return std::count_if(seen.begin(), seen.end(), [](const scripted::SeenRequest& request) {
                   return request.command == NAT_CMD_DELAYED_MAPPING_REQ &&
                          scripted::CarriesItsToken(request);
               }) >= 3 * 2;  // --max 2: the rungs of 1 and 2 s
    };

    const ProcessOutput run =
        RunProcess(Cli({"--json", "--lifetime", "--max", "2", server}), options);

    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    EXPECT_EQ(run.err, "");
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, WithError(kLifetimeKeys));
    EXPECT_EQ(Integer(object, "status"), -15);
    EXPECT_EQ(Text(object, "status_name"), "NAT_ERR_LIFETIME_CANCELLED");
    EXPECT_EQ(Text(object, "error"), "interrupted");
    EXPECT_EQ(Integer(object, "rungs"), 2);
    EXPECT_EQ(Integer(object, "rungs_answered"), 0);
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "server"), server);
}

INSTANTIATE_TEST_SUITE_P(Cli, CliLifetimeJsonInterrupt,
                         ::testing::Values(LifetimeSignalCase{"Sigterm", SIGTERM, 143},
                                           LifetimeSignalCase{"Sighup", SIGHUP, 129}),
                         CaseName<LifetimeSignalCase>);

// Instantiated below as Cli/CliLifetimeUsage, so the plain TEST further down that uses the same
// name forms a separate suite.
class CliLifetimeUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliLifetimeUsage, RefusesWithStatusTwo)
{
    const ProcessOutput run = RunProcess(Cli(GetParam().arguments));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, GetParam().reason)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliLifetimeUsage,
    ::testing::Values(
        UsageCase{"MaxWithoutLifetime",
                  {"--max", "30", "127.0.0.1", "127.0.0.2"},
                  "--max belongs to --lifetime"},
        UsageCase{"MaxTooShort", {"--lifetime", "--max", "1", "127.0.0.1"}, "bad --max \"1\""},
        UsageCase{"MaxTooLong", {"--lifetime", "--max=601", "127.0.0.1"}, "bad --max \"601\""},
        UsageCase{"MaxNotANumber", {"--lifetime", "--max", "x", "127.0.0.1"}, "bad --max \"x\""},
        UsageCase{"MaxTwice",
                  {"--lifetime", "--max", "5", "--max", "6", "127.0.0.1"},
                  "--max given twice"},
        UsageCase{"MaxWithoutValue",
                  {"--lifetime", "127.0.0.1", "--max"},
                  "--max needs a number of seconds"},
        UsageCase{"TwoServers",
                  {"--lifetime", "127.0.0.1", "127.0.0.2"},
                  "too many arguments: \"127.0.0.2\""},
        UsageCase{"NoServer", {"--lifetime"}, "missing SERVER"},
        UsageCase{"WithReport",
                  {"--lifetime", "--report", "127.0.0.1"},
                  "--lifetime and --report exclude each other"}),
    CaseName<UsageCase>);

TEST(CliLifetimeUsage, AUsageErrorInJsonHasTheLifetimesKeys)
{
    // With --json a usage error is an object on stdout as well, where the text cases above expect
    // stdout to be empty.
    const ProcessOutput run = RunProcess(Cli({"--json", "--lifetime", "--max", "1", "127.0.0.1"}));
    EXPECT_EQ(run.exitCode, 2);
    JsonObject object;
    std::string error;
    ASSERT_TRUE(ParseJsonObject(run.out, &object, &error)) << error << run.out;
    std::vector<std::string> keys = kLifetimeKeys;
    // end() - 1 points at elapsed_ms, so "error" lands between status and elapsed_ms.
    keys.insert(keys.end() - 1, "error");
    EXPECT_EQ(object.keys, keys);
}

}  // namespace
}  // namespace cli_test
