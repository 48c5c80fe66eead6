// Child processes for the tests and the benchmark: start one with its output
// on descriptors of the caller's choice, read its two output streams to their
// end, and reap it. POSIX only.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace test_support {

using Clock = std::chrono::steady_clock;

// Starts argv[0] with argv, stdin from /dev/null, stdout and stderr on the
// given descriptors (a stdoutFd of -1 starts it with stdout closed), and
// this process's environment with extraEnvironment ("NAME=value" each) set
// on top; -1 when it cannot start.
pid_t SpawnChild(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                 const std::vector<std::string>& extraEnvironment = {});
// Reaps the child: its exit code, or -1 when it did not exit by itself.
int WaitForExit(pid_t pid);

// A child's stdout and stderr, each read into a text until it ends. Owns both
// descriptors; a descriptor of -1 is a stream that has already ended.
class OutputStreams {
public:
    OutputStreams(int outFd, int errFd);
    ~OutputStreams();
    OutputStreams(const OutputStreams&) = delete;
    OutputStreams& operator=(const OutputStreams&) = delete;

    // Waits until the deadline for either stream to have something and takes
    // it in; false when both have ended or nothing came in time.
    bool ReadSome(Clock::time_point deadline);
    // Reads until both streams have ended; false when the deadline passes first.
    bool ReadToEnd(Clock::time_point deadline);
    bool Ended() const { return fds_[0] < 0 && fds_[1] < 0; }

    const std::string& Out() const { return texts_[0]; }
    const std::string& Err() const { return texts_[1]; }

private:
    void ReadFrom(std::size_t stream);

    std::array<int, 2> fds_;
    std::array<std::string, 2> texts_;
};

}  // namespace test_support
