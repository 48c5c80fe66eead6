#include "integration/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "child_process.h"
#include "unique_fd.h"

namespace cli_test {
namespace {

constexpr std::chrono::milliseconds kInterruptPoll{20};

using test_support::Clock;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    bool Open()
    {
        int ends[2];
        // O_CLOEXEC keeps these descriptors from being inherited by other programs that the test
        // starts, which would hold the pipe open.
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        read.Reset(ends[0]);
        write.Reset(ends[1]);
        return true;
    }
};

// A pseudo-terminal in raw mode, so the bytes the child writes arrive as
// they are (no \n to \r\n translation).
bool OpenTerminal(UniqueFd* master, UniqueFd* slave)
{
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal.
    master->Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master->Get() < 0 || grantpt(master->Get()) != 0 || unlockpt(master->Get()) != 0) {
        return false;
    }
    const char* slaveName = ptsname(master->Get());
    slave->Reset(slaveName != nullptr ? open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
    termios mode{};
    if (slave->Get() < 0 || tcgetattr(slave->Get(), &mode) != 0) {
        return false;
    }
    cfmakeraw(&mode);
    return tcsetattr(slave->Get(), TCSANOW, &mode) == 0;
}

// The child's end of its stdout: the pipe's, /dev/full, or -1 for closed.
UniqueFd StdoutFor(StdoutTarget target, Pipe* outPipe)
{
    switch (target) {
        case StdoutTarget::kFull:
            return UniqueFd(open("/dev/full", O_WRONLY | O_CLOEXEC));
        case StdoutTarget::kClosed:
            return UniqueFd();
        case StdoutTarget::kPipe:
            break;
    }
    return std::move(outPipe->write);
}

}  // namespace

ProcessOutput RunProcess(const std::vector<std::string>& argv, const RunOptions& options)
{
    ProcessOutput output;
    Pipe outPipe;
    Pipe errPipe;
    UniqueFd terminalMaster;
    UniqueFd terminalSlave;
    const bool streamsOpen =
        outPipe.Open() &&
        (options.stderrIsTerminal ? OpenTerminal(&terminalMaster, &terminalSlave) : errPipe.Open());
    if (!streamsOpen) {
        return output;
    }
    UniqueFd outWrite = StdoutFor(options.stdoutTarget, &outPipe);
    if (options.stdoutTarget == StdoutTarget::kFull && outWrite.Get() < 0) {
        return output;
    }
    UniqueFd& errRead = options.stderrIsTerminal ? terminalMaster : errPipe.read;
    UniqueFd& errWrite = options.stderrIsTerminal ? terminalSlave : errPipe.write;
    const auto start = Clock::now();
    const pid_t pid =
        test_support::SpawnChild(argv, outWrite.Get(), errWrite.Get(), options.environment);
    outWrite.Reset();
    outPipe.write.Reset();
    errWrite.Reset();
    if (pid < 0) {
        return output;
    }
    // The pipe's write end is closed on every path, so its read end ends at
    // once when the child's stdout is elsewhere.
    test_support::OutputStreams streams(outPipe.read.Release(), errRead.Release());
    const auto deadline = start + options.timeout;
    bool interrupted = !options.interruptWhen;
    // With a condition to interrupt on, the streams are read in short steps so
    // that it is asked at least every 20 ms.
    while (!streams.Ended() && Clock::now() < deadline) {
        const auto step =
            interrupted ? deadline : std::min(deadline, Clock::now() + kInterruptPoll);
        streams.ReadSome(step);
        if (!interrupted && options.interruptWhen(streams.Err())) {
            interrupted = true;
            kill(pid, options.interruptSignal);
        }
    }
    if (!streams.Ended()) {
        output.timedOut = true;
        kill(pid, SIGKILL);
    }
    output.exitCode = test_support::WaitForExit(pid);
    output.out = streams.Out();
    output.err = streams.Err();
    output.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return output;
}

}  // namespace cli_test
