/*
 * Starts a child with posix_spawn, gathers its two output streams through poll, and reaps it. The
 * caller gives SpawnChild the descriptors the child writes to and OutputStreams the ones to read
 * from. A pipe reaches its end only when each copy of its write end is closed, so the caller must
 * close its own copies after the spawn, or ReadToEnd runs until its deadline. An fds_ entry of -1
 * marks an ended stream throughout.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace test_support {
namespace {

// This process's environment without the variables that extra sets, then extra.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // Whole names are compared: an added "PATH=/x" replaces "PATH=/bin" but leaves
        // "PATHEXT=..." alone.
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const std::string& added : extra) {
            replaced = replaced || added.substr(0, added.find('=')) == name;
        }
        if (!replaced) {
            environment.push_back(variable);
        }
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

// The texts as the C strings that posix_spawn takes, ended by a null pointer.
std::vector<char*> NullEnded(const std::vector<std::string>& texts)
{
    // The pointers borrow from texts, which must outlive the result; the extra last element stays
    // null.
    std::vector<char*> pointers(texts.size() + 1, nullptr);
    std::transform(texts.begin(), texts.end(), pointers.begin(),
                   [](const std::string& text) { return const_cast<char*>(text.c_str()); });
    return pointers;
}

}  // namespace

pid_t SpawnChild(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                 const std::vector<std::string>& extraEnvironment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    std::vector<char*> arguments = NullEnded(argv);
    // Kept in a named local because variables points into its strings during the spawn.
    const std::vector<std::string> environment = ChildEnvironment(extraEnvironment);
    std::vector<char*> variables = NullEnded(environment);
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1, and takes argv[0] as a path, without a PATH
    // search.
    const int result =
        posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

int WaitForExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal gives -1, just as a failed waitpid does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

OutputStreams::OutputStreams(int outFd, int errFd) : fds_{outFd, errFd} {}

OutputStreams::~OutputStreams()
{
    for (int fd : fds_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Takes in what one stream holds; closes it at its end (for a terminal: EIO
// once the child's side is closed).
void OutputStreams::ReadFrom(std::size_t stream)
{
    char chunk[4096];
    const ssize_t count = read(fds_[stream], chunk, sizeof chunk);
    if (count > 0) {
        texts_[stream].append(chunk, static_cast<std::size_t>(count));
        return;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    close(fds_[stream]);
    fds_[stream] = -1;
}

bool OutputStreams::ReadSome(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so 0.9 ms left counts as 0 and the deadline as passed.
    if (Ended() || left.count() <= 0) {
        return false;
    }
    // poll() passes over the entries of ended streams, whose descriptor is -1.
    pollfd waits[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    const int ready = poll(waits, 2, static_cast<int>(left.count()));
    if (ready < 0) {
        // An interrupted wait returns true, so ReadToEnd calls again with the remaining time
        // worked out afresh.
        return errno == EINTR;
    }
    for (std::size_t stream = 0; stream < 2; ++stream) {
        // Any event counts, not just POLLIN: a closed, drained pipe may report POLLHUP alone, and
        // ReadFrom must then see the end.
        if (waits[stream].fd >= 0 && waits[stream].revents != 0) {
            ReadFrom(stream);
        }
    }
    return ready > 0;
}

bool OutputStreams::ReadToEnd(Clock::time_point deadline)
{
    while (ReadSome(deadline)) {
    }
    return Ended();
}

}  // namespace test_support
