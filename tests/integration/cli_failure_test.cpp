// How the natwick client fails, with exit status 1 and the keys of its
// JSON object kept: a status of the library named with what to check, no
// local address before any detection, and file descriptors that run out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/cli_detection_support.h"
#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"
#include "integration/scripted_responder.h"

namespace cli_test {
namespace {

using scripted::DatagramMaker;
using scripted::ScriptedResponder;

struct FailureCase : NamedCase<FailureCase> {
    std::vector<std::string> arguments;  // before the two server arguments
    DatagramMaker firstMapping;
    const char* statusName;
    int status;
    const char* advice;  // what the message tells the user to check
};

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
    EXPECT_EQ(Text(object, "status_name"), failure.statusName);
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
                                "server2", "status", "status_name", "elapsed_ms"}) {
        EXPECT_TRUE(IsNull(object, unknown)) << unknown << " in " << json.out;
    }
    EXPECT_NE(Text(object, "error").find("no local address"), std::string::npos) << json.out;
}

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

}  // namespace
}  // namespace cli_test
