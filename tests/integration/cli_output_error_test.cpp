// What natwick does when its output cannot be written: standard output on
// /dev/full (every write fails with ENOSPC) or closed (EBADF). The result
// is lost, so natwick says "write error" with the system's reason on stderr
// and exits with 4 rather than 0, in every mode, as text and as JSON; an
// outcome that writes nothing on standard output keeps its own status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/cli_detection_support.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"

namespace cli_test {
namespace {

constexpr int kExitWriteError = 4;
const char* const kNoSpace = "No space left on device";
const char* const kClosed = "Bad file descriptor";

struct OutputErrorCase : NamedCase<OutputErrorCase> {
    // SERVER1, SERVER2 and ALT stand for the server's endpoints (A,P), (B,P)
    // and the port Q.
    std::vector<std::string> arguments;
    StdoutTarget target;
    const char* reason;
    const char* alsoSays;  // another message on stderr before it; null for none
    bool stdinClosed = false;
};

// The client's command line, started by a shell that closes its stdin first
// when stdinClosed: with 0 and 1 both free, the next two descriptors opened
// would take them, and a write meant for stdout would land in whatever took 1.
std::vector<std::string> Command(const std::vector<std::string>& arguments, bool stdinClosed)
{
    std::vector<std::string> command = Cli(arguments);
    if (stdinClosed) {
        command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-"});
    }
    return command;
}

class CliOutputError : public CliAgainstServer,
                       public ::testing::WithParamInterface<OutputErrorCase> {
protected:
    std::vector<std::string> Substituted(std::vector<std::string> arguments) const
    {
        for (std::string& argument : arguments) {
            if (argument == "SERVER1" || argument == "SERVER2") {
                argument = ServerArguments().at(argument == "SERVER1" ? 0 : 1);
            } else if (argument == "ALT") {
                argument = std::to_string(server_.Endpoints().at(1).port);
            }
        }
        return arguments;
    }
};

TEST_P(CliOutputError, SaysWriteErrorAndExitsWithFour)
{
    const OutputErrorCase& output = GetParam();
    RunOptions options;
    options.stdoutTarget = output.target;

    const ProcessOutput run =
        RunProcess(Command(Substituted(output.arguments), output.stdinClosed), options);

    EXPECT_EQ(run.exitCode, kExitWriteError) << run.err;
    const std::string message = "natwick: write error: " + std::string(output.reason) + "\n";
    if (output.alsoSays == nullptr) {
        EXPECT_EQ(run.err, message);
        return;
    }
    EXPECT_TRUE(Contains(run.err, output.alsoSays)) << run.err;
    ASSERT_GE(run.err.size(), message.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliOutputError,
    ::testing::Values(
        OutputErrorCase{
            "DetectionTextFull", {"SERVER1", "SERVER2"}, StdoutTarget::kFull, kNoSpace, nullptr},
        OutputErrorCase{
            "DetectionTextClosed", {"SERVER1", "SERVER2"}, StdoutTarget::kClosed, kClosed, nullptr},
        OutputErrorCase{"DetectionJsonFull",
                        {"--json", "SERVER1", "SERVER2"},
                        StdoutTarget::kFull,
                        kNoSpace,
                        nullptr},
        OutputErrorCase{"DetectionJsonClosed",
                        {"--json", "SERVER1", "SERVER2"},
                        StdoutTarget::kClosed,
                        kClosed,
                        nullptr},
        OutputErrorCase{"DetectionJsonClosedWithStdin",
                        {"--json", "SERVER1", "SERVER2"},
                        StdoutTarget::kClosed,
                        kClosed,
                        nullptr,
                        true},
        OutputErrorCase{"ReportTextFull",
                        {"--report", "--alt-port", "ALT", "SERVER1", "SERVER2"},
                        StdoutTarget::kFull,
                        kNoSpace,
                        nullptr},
        OutputErrorCase{"ReportJsonClosed",
                        {"--report", "--json", "--alt-port", "ALT", "SERVER1", "SERVER2"},
                        StdoutTarget::kClosed,
                        kClosed,
                        nullptr},
        OutputErrorCase{"LifetimeJsonFull",
                        {"--lifetime", "--json", "--max", "2", "SERVER1"},
                        StdoutTarget::kFull,
                        kNoSpace,
                        nullptr},
        OutputErrorCase{"HelpFull", {"--help"}, StdoutTarget::kFull, kNoSpace, nullptr},
        OutputErrorCase{"VersionClosed", {"--version"}, StdoutTarget::kClosed, kClosed, nullptr},
        // A usage error's object is lost too: the usage message stays.
        OutputErrorCase{"UsageJsonFull",
                        {"--json", "--bogus"},
                        StdoutTarget::kFull,
                        kNoSpace,
                        "natwick: unknown option \"--bogus\""}),
    CaseName<OutputErrorCase>);

// A failure in text mode prints nothing on standard output, so nothing is
// lost: its status stays 1, with no write error. 192.0.2.1 (TEST-NET-1)
// belongs to no interface of this host, so the bind fails.
TEST_F(CliAgainstServer, AFailureThatWritesNothingKeepsItsStatus)
{
    for (const StdoutTarget target : {StdoutTarget::kFull, StdoutTarget::kClosed}) {
        RunOptions options;
        options.stdoutTarget = target;
        std::vector<std::string> arguments = {"--local", "192.0.2.1"};
        for (const std::string& server : ServerArguments()) {
            arguments.push_back(server);
        }

        const ProcessOutput run = RunProcess(Cli(arguments), options);

        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_TRUE(Contains(run.err, "NAT_ERR_BIND")) << run.err;
        EXPECT_FALSE(Contains(run.err, "write error")) << run.err;
    }
}

}  // namespace
}  // namespace cli_test
