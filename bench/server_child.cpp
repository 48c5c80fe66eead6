/*
 * Starts the server with its standard output on a pipe and learns its endpoints from the lines it
 * prints. The constructor returns once four listening lines are complete. Everything read gathers
 * in text_, which ReadUntil searches from the start each time, so its counts cover the child's
 * whole output. Stop ends the child and returns what was printed since; the destructor kills a
 * child that was not stopped.
 */
#include "server_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace {

constexpr int kStartTimeoutMs = 10000;
const std::string kListening = "listening on ";

// Moves on by one character after a match, so overlapping matches would count too.
std::size_t CountOf(const std::string& text, const std::string& marker)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

ServerChild::ServerChild(const std::string& program, const std::vector<std::string>& arguments)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on its
    // standard output does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> copies = arguments;
    copies.insert(copies.begin(), program);
    std::vector<char*> argv;
    // argv points into these strings, so copies must not change or go away before the spawn.
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the pipe would never report its end after the
    // child exits.
    close(fds[1]);
    output_ = fds[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
    std::string listening = ReadUntil(kListening, 4);
    // The fourth line may still be on its way.
    while (listening.back() != '\n') {
        // Three full lines and part of a fourth hold 3 newlines, so this waits for the 4th.
        // Without it a port could be cut short.
        listening = ReadUntil("\n", CountOf(listening, "\n") + 1);
    }
    for (std::size_t at = listening.find(kListening); at != std::string::npos;
         at = listening.find(kListening, at + 1)) {
        std::size_t first = at + kListening.size();
        std::string endpoint = listening.substr(first, listening.find('\n', first) - first);
        // The last colon separates the port from the address.
        std::size_t colon = endpoint.rfind(':');
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(std::stoul(endpoint.substr(colon + 1))));
        inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &address.sin_addr);
        endpoints_.push_back(address);
    }
    primary_ = endpoints_.at(0);
}

ServerChild::~ServerChild()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) {
        close(output_);
    }
}

// Reads stdout until marker has appeared count times, or until it ends.
std::string ServerChild::ReadUntil(const std::string& marker, std::size_t count)
{
    // One deadline for the whole call, so output that trickles in cannot extend the wait. Timeout,
    // end of output and a failed read all throw, with the text so far in the message.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (CountOf(text_, marker) < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait = {output_, POLLIN, 0};
        char chunk[4096];
        ssize_t read = 0;
        if (left.count() <= 0 || poll(&wait, 1, int(left.count())) <= 0 ||
            (read = ::read(output_, chunk, sizeof chunk)) <= 0) {
            throw std::runtime_error("natwick-server did not answer in time:\n" + text_);
        }
        text_.append(chunk, std::size_t(read));
    }
    return text_;
}

std::string ServerChild::Stop()
{
    // Marks where the start-up lines end, so that they are left out of the result.
    std::size_t before = text_.size();
    kill(pid_, SIGTERM);
    ReadUntil("dropped send", 1);
    waitpid(pid_, nullptr, 0);
    // The child has been reaped; the destructor must not signal a number that may belong to
    // another process by then.
    pid_ = -1;
    return text_.substr(before);
}
