#include "integration/cli_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace cli_test {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int Get() const { return fd_; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    Fd read;
    Fd write;
    bool Open()
    {
        int ends[2];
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
bool OpenTerminal(Fd* master, Fd* slave)
{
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

// The test's environment with extra NAME=value entries in place of its own.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        const bool replaced =
            std::any_of(extra.begin(), extra.end(), [&name](const std::string& e) {
                return e.compare(0, name.size() + 1, name + "=") == 0;
            });
        if (!replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::vector<char*> Pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const std::string& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
            const std::vector<std::string>& extraEnvironment = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    std::vector<char*> arguments = Pointers(argv);
    const std::vector<std::string> environment = ChildEnvironment(extraEnvironment);
    std::vector<char*> environmentPointers = Pointers(environment);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(),
                                   environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// Reads what is there into text; false at the end of the stream (for a
// terminal: EIO once the child's side is closed).
bool ReadSome(int fd, std::string* text)
{
    char chunk[4096];
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count > 0) {
        text->append(chunk, static_cast<std::size_t>(count));
        return true;
    }
    return count < 0 && (errno == EINTR || errno == EAGAIN);
}

// Reads both streams until both end or the deadline passes; false on time-out.
// Calls tick, when set, after every wait, at least every 20 ms.
bool Drain(int outFd, int errFd, std::string* out, std::string* err, Clock::time_point deadline,
           const std::function<void()>& tick)
{
    pollfd streams[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* targets[2] = {out, err};
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (tick) {
            left = std::min(left, std::chrono::milliseconds(20));
        }
        if (poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd >= 0 && streams[i].revents != 0 &&
                !ReadSome(streams[i].fd, targets[i])) {
                streams[i].fd = -1;
            }
        }
        if (tick) {
            tick();
        }
    }
    return true;
}

int WaitForExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to timeout for the child to end, without reaping it.
bool AwaitExit(pid_t pid, std::chrono::milliseconds timeout)
{
    Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (process.Get() < 0) {
        return false;
    }
    pollfd event = {process.Get(), POLLIN, 0};
    return poll(&event, 1, static_cast<int>(timeout.count())) == 1;
}

bool ParseEndpoint(const std::string& line, ListeningEndpoint* endpoint)
{
    static const std::string kPrefix = "listening on ";
    const std::size_t colon = line.rfind(':');
    if (line.rfind(kPrefix, 0) != 0 || colon == std::string::npos || colon <= kPrefix.size()) {
        return false;
    }
    std::string host = line.substr(kPrefix.size(), colon - kPrefix.size());
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    endpoint->host = host;
    endpoint->port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
    return endpoint->port != 0;
}

bool BindUdp(int fd, const char* ip, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

uint16_t BoundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

ProcessOutput RunProcess(const std::vector<std::string>& argv, const RunOptions& options)
{
    ProcessOutput output;
    Pipe outPipe;
    Pipe errPipe;
    Fd terminalMaster;
    Fd terminalSlave;
    const bool streamsOpen =
        outPipe.Open() &&
        (options.stderrIsTerminal ? OpenTerminal(&terminalMaster, &terminalSlave) : errPipe.Open());
    if (!streamsOpen) {
        return output;
    }
    const Fd& errRead = options.stderrIsTerminal ? terminalMaster : errPipe.read;
    Fd& errWrite = options.stderrIsTerminal ? terminalSlave : errPipe.write;
    const auto start = Clock::now();
    const pid_t pid = Spawn(argv, outPipe.write.Get(), errWrite.Get(), options.environment);
    outPipe.write.Reset();
    errWrite.Reset();
    if (pid < 0) {
        return output;
    }
    bool interrupted = false;
    std::function<void()> tick;
    if (options.interruptWhen) {
        tick = [&] {
            if (!interrupted && options.interruptWhen(output.err)) {
                interrupted = true;
                kill(pid, SIGINT);
            }
        };
    }
    if (!Drain(outPipe.read.Get(), errRead.Get(), &output.out, &output.err, start + options.timeout,
               tick)) {
        output.timedOut = true;
        kill(pid, SIGKILL);
    }
    output.exitCode = WaitForExit(pid);
    output.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return output;
}

ServerProcess::~ServerProcess()
{
    Stop();
}

bool ServerProcess::Start(std::string* error)
{
    Pipe outPipe;
    if (!outPipe.Open()) {
        *error = "no pipe";
        return false;
    }
    pid_ = Spawn({NATWICK_SERVER_BINARY, "--primary", "127.0.0.1", "--secondary", "127.0.0.2",
                  "--port", "0", "--alt-port", "0", "--workers", "1"},
                 outPipe.write.Get(), outPipe.write.Get());
    outPipe.write.Reset();
    if (pid_ < 0) {
        *error = "cannot start " NATWICK_SERVER_BINARY;
        return false;
    }
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    pollfd stream = {outPipe.read.Get(), POLLIN, 0};
    while (endpoints_.size() < 4) {
        const std::size_t newline = text.find('\n');
        if (newline != std::string::npos) {
            ListeningEndpoint endpoint;
            if (ParseEndpoint(text.substr(0, newline), &endpoint)) {
                endpoints_.push_back(endpoint);
            }
            text.erase(0, newline + 1);
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || poll(&stream, 1, static_cast<int>(left.count())) <= 0 ||
            !ReadSome(stream.fd, &text)) {
            *error = "natwick-server did not report four endpoints; it wrote: " + text;
            return false;
        }
    }
    // Kept open until Stop: the server writes its counters at exit.
    stdoutFd_ = outPipe.read.Release();
    return true;
}

int ServerProcess::Stop()
{
    if (pid_ < 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    if (!AwaitExit(pid_, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
    }
    const int exitCode = WaitForExit(pid_);
    pid_ = -1;
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    return exitCode;
}

std::string ServerProcess::Server1Argument() const
{
    return endpoints_.at(0).host + ":" + std::to_string(endpoints_.at(0).port);
}

std::string ServerProcess::Server2Argument() const
{
    return endpoints_.at(3).host + ":" + std::to_string(endpoints_.at(3).port);
}

uint16_t UnusedUdpPort()
{
    for (;;) {
        Fd first(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        Fd second(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!BindUdp(first.Get(), "127.0.0.1", 0)) {
            return 0;
        }
        const uint16_t port = BoundPort(first.Get());
        if (BindUdp(second.Get(), "127.0.0.2", port)) {
            return port;
        }
    }
}

}  // namespace cli_test
