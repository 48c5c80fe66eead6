// Ctrl-C, SIGTERM and SIGHUP while natwick waits: the progress line cleared
// on a terminal, the signal's exit status (128 plus its number), and with
// --json the one object that says interrupted, for a detection and for a
// report.
#include <gtest/gtest.h>

#include <csignal>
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

struct InterruptCase : NamedCase<InterruptCase> {
    int signal;
    int exitCode;
};

class CliInterrupt : public ::testing::TestWithParam<InterruptCase> {};

// SIGINT ends the client at once with 130, SIGTERM with 143, SIGHUP with
// 129. On a terminal, once the progress line shows, it is cleared first:
// blanks over the line and the terminal's "^C" after it, and back to its
// start, with nothing after.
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
                                           InterruptCase{"Sigterm", SIGTERM, 143},
                                           InterruptCase{"Sighup", SIGHUP, 129}),
                         CaseName<InterruptCase>);

struct JsonInterruptCase : NamedCase<JsonInterruptCase> {
    bool report;
    int signal;
    int exitCode;
};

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
                                           JsonInterruptCase{"DetectionSighup", false, SIGHUP, 129},
                                           JsonInterruptCase{"ReportSigint", true, SIGINT, 130},
                                           JsonInterruptCase{"ReportSigterm", true, SIGTERM, 143},
                                           JsonInterruptCase{"ReportSighup", true, SIGHUP, 129}),
                         CaseName<JsonInterruptCase>);

}  // namespace
}  // namespace cli_test
