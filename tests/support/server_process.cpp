/*
 * Starts a server with its stdout and stderr on two pipes, follows what it prints and collects its
 * exit code. Start() makes the pipes and the child, and hands the process id and both read ends to
 * the constructor; from there streams_ owns the descriptors and pid_ stands for a child still to
 * be reaped. The waiting methods alternate between searching the text gathered so far and reading
 * more, until a match, the end of both streams or a deadline. Finish() reads the rest, reaps the
 * child and sets pid_ to -1, after which the destructor has nothing to kill.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace test_support {

namespace {

// Long enough for a loaded machine running many tests side by side.
constexpr auto kProcessTimeout = std::chrono::seconds(20);
// Two addresses with two ports each, as Endpoints() lists them.
constexpr std::size_t kEndpointCount = 4;
const std::string kListening = "listening on ";

// Takes decimal digits alone, from 1 to 65535. The limit of five characters keeps std::stoul from
// overflowing: "99999" still converts and then fails the range check. On failure port is left as
// it was.
bool ParsePort(const std::string& text, uint16_t* port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        return false;
    }
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// The program's path goes first, as argv[0], which SpawnChild starts.
std::vector<std::string> CommandLine(const std::string& program,
                                     const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// How many times part occurs in text, without overlaps.
std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

}  // namespace

bool ParseListeningLine(const std::string& line, ListeningEndpoint* endpoint)
{
    // The last colon separates the port, since an IPv6 host has colons of its own. In "listening
    // on [::1]:3478" the prefix takes 13 characters, the host is "[::1]" and the port "3478".
    const std::size_t colon = line.rfind(':');
    // A colon at position 13 or before would mean an empty host, as in "listening on :3478".
    if (line.rfind(kListening, 0) != 0 || colon == std::string::npos ||
        colon <= kListening.size()) {
        return false;
    }
    std::string host = line.substr(kListening.size(), colon - kListening.size());
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Filled aside and copied at the end, so a line that fails leaves endpoint untouched.
    ListeningEndpoint parsed;
    if (!ParsePort(line.substr(colon + 1), &parsed.port)) {
        return false;
    }
    parsed.text = line.substr(kListening.size());
    parsed.host = host;
    *endpoint = parsed;
    return true;
}

ServerProcess::Started ServerProcess::Start(const std::vector<std::string>& argv,
                                            std::vector<std::string> extraEnvironment,
                                            StderrKind stderrKind)
{
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps the pipe ends from leaking into executed programs; a stray write end there
    // would hold back the end of the stream.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe2 failed");
    }
    struct stat errStatus {};
    if (stderrKind == StderrKind::kJournal && fstat(errPipe[1], &errStatus) == 0) {
        // An entry of the caller's is dropped first, so that the variable occurs once in the list,
        // with the numbers of this pipe.
        extraEnvironment.erase(std::remove_if(extraEnvironment.begin(), extraEnvironment.end(),
                                              [](const std::string& variable) {
                                                  return variable.rfind("JOURNAL_STREAM=", 0) == 0;
                                              }),
                               extraEnvironment.end());
        extraEnvironment.push_back("JOURNAL_STREAM=" + std::to_string(errStatus.st_dev) + ":" +
                                   std::to_string(errStatus.st_ino));
    }
    const pid_t pid = SpawnChild(argv, outPipe[1], errPipe[1], extraEnvironment);
    // The parent has to give up its write ends: while it held them, the read ends would never
    // report the end of the stream after the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return Started{pid, outPipe[0], errPipe[0]};
}

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& extraEnvironment,
                             StderrKind stderrKind)
    : ServerProcess(Start(CommandLine(program, arguments), extraEnvironment, stderrKind))
{
}

ServerProcess::ServerProcess(Started started)
    : pid_(started.pid), streams_(started.outFd, started.errFd)
{
}

ServerProcess::~ServerProcess()
{
    // The guard matters beyond saving a call: kill() with -1 would signal every process it may
    // reach. WaitForExit then reaps the child, so no zombie remains.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        WaitForExit(pid_);
    }
}

// Reads the listening lines among the complete lines of stdout so far; true
// once all four are there.
bool ServerProcess::ParseEndpoints()
{
    // Starts over from the whole text on each call, so earlier endpoints are not added twice.
    endpoints_.clear();
    const std::string& out = streams_.Out();
    std::size_t lineStart = 0;
    for (std::size_t lineEnd = out.find('\n'); lineEnd != std::string::npos;
         lineEnd = out.find('\n', lineStart)) {
        ListeningEndpoint endpoint;
        if (ParseListeningLine(out.substr(lineStart, lineEnd - lineStart), &endpoint)) {
            endpoints_.push_back(endpoint);
        }
        lineStart = lineEnd + 1;
    }
    return endpoints_.size() == kEndpointCount;
}

bool ServerProcess::WaitUntilListening()
{
    // Fixed once for the whole loop, so a server that keeps printing other lines cannot stretch
    // the wait.
    const auto deadline = Clock::now() + kProcessTimeout;
    while (!ParseEndpoints()) {
        if (!streams_.ReadSome(deadline)) {
            return false;
        }
    }
    return true;
}

// Counts from the start of stderr, including text that an earlier call already found; to wait for
// a second message, pass 2.
bool ServerProcess::WaitForErrors(const std::string& text, std::size_t occurrences)
{
    const auto deadline = Clock::now() + kProcessTimeout;
    while (Occurrences(streams_.Err(), text) < occurrences) {
        if (!streams_.ReadSome(deadline)) {
            return false;
        }
    }
    return true;
}

ProcessResult ServerProcess::Finish(int signal)
{
    ProcessResult result;
    // A second call finds pid_ at -1 and returns the empty result with exit code -1.
    if (pid_ <= 0) {
        return result;
    }
    if (signal != 0) {
        kill(pid_, signal);
    }
    // Reading comes before reaping: a child blocked on a full pipe would never exit, and
    // WaitForExit would wait for it in vain.
    if (!streams_.ReadToEnd(Clock::now() + kProcessTimeout)) {
        kill(pid_, SIGKILL);
    }
    result.exitCode = WaitForExit(pid_);
    pid_ = -1;
    result.out = streams_.Out();
    result.err = streams_.Err();
    return result;
}

// Sends no signal. A server that keeps running past the time limit is killed by Finish() and gives
// exit code -1.
ProcessResult RunServerToExit(const std::string& program, const std::vector<std::string>& arguments)
{
    ServerProcess process(program, arguments);
    return process.Finish(0);
}

}  // namespace test_support
