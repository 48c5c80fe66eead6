// The natwick client run to its end as a child process, with its output
// captured, for the command-line tests. The natwick-server that it talks to
// runs through the shared test_support::ServerProcess.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cli_test {

struct ProcessOutput {
    int exitCode = -1;  // -1 when the process was killed or did not start
    bool timedOut = false;
    std::string out;
    std::string err;  // what it wrote on stderr, whether a pipe or a terminal
    std::chrono::milliseconds elapsed{0};
};

// Where the child's stdout goes: a pipe that the test reads, /dev/full
// (every write fails with ENOSPC), or nowhere (started with it closed).
enum class StdoutTarget { kPipe, kFull, kClosed };

struct RunOptions {
    // Gives the child a pseudo-terminal as stderr instead of a pipe.
    bool stderrIsTerminal = false;
    // Anything but kPipe leaves ProcessOutput::out empty.
    StdoutTarget stdoutTarget = StdoutTarget::kPipe;
    std::chrono::milliseconds timeout{60000};
    // NAME=value entries added to the child's environment (replacing the
    // test's own value of the same name).
    std::vector<std::string> environment;
    // When set, asked with what the child wrote on stderr so far whenever
    // more arrives and every 20 ms; the first true sends the child
    // interruptSignal.
    std::function<bool(const std::string& err)> interruptWhen;
    int interruptSignal = SIGINT;
};

// Runs argv[0] with the arguments, stdin from /dev/null, and waits for it.
ProcessOutput RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace cli_test
