// natwick-server run as a child process on loopback, for the tests and the
// benchmark: started with the arguments of the caller's choice, known to
// listen once it has printed its four "listening on" lines, and stopped by a
// signal with its output and exit code collected. POSIX only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

namespace test_support {

// One endpoint from a "listening on HOST:PORT" line.
struct ListeningEndpoint {
    std::string text;  // as printed: "127.0.0.1:3478" or "[::1]:3478"
    std::string host;  // the address alone, without brackets
    uint16_t port = 0;
};

// Reads one line of the server's output; false when it is no listening line.
bool ParseListeningLine(const std::string& line, ListeningEndpoint* endpoint);

struct ProcessResult {
    int exitCode = -1;  // -1 when the process did not exit by itself
    std::string out;
    std::string err;
};

// Whether the child's stderr is taken for the systemd journal: with kJournal
// its JOURNAL_STREAM names the device and inode of the stderr pipe, as
// systemd sets it for a service whose stderr goes to the journal.
enum class StderrKind { kPipe, kJournal };

class ServerProcess {
public:
    // Starts program (a natwick-server) with arguments, and with the
    // variables of extraEnvironment ("NAME=value") set; throws
    // std::runtime_error when it cannot start.
    ServerProcess(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extraEnvironment = {},
                  StderrKind stderrKind = StderrKind::kPipe);
    // Kills the server when it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Reads its output until four listening lines have arrived; false when the
    // server exits first or they do not come within the time limit.
    bool WaitUntilListening();
    // The endpoints of the listening lines, in the server's order (A,P) (A,Q)
    // (B,P) (B,Q).
    const std::vector<ListeningEndpoint>& Endpoints() const { return endpoints_; }
    // Reads its output until stderr holds text at least occurrences times;
    // false when the server exits first or it does not come within the time
    // limit.
    bool WaitForErrors(const std::string& text, std::size_t occurrences = 1);
    pid_t Pid() const { return pid_; }
    // Everything the server wrote so far on stdout and on stderr.
    const std::string& Output() const { return streams_.Out(); }
    const std::string& Errors() const { return streams_.Err(); }

    // Sends signal (0: none), reads the rest of both streams and reaps the
    // server; it is killed when it does not exit within the time limit.
    ProcessResult Finish(int signal);

private:
    // A started child and the read ends of its stdout and stderr pipes.
    struct Started {
        pid_t pid;
        int outFd;
        int errFd;
    };
    static Started Start(const std::vector<std::string>& argv,
                         std::vector<std::string> extraEnvironment, StderrKind stderrKind);
    explicit ServerProcess(Started started);
    bool ParseEndpoints();

    pid_t pid_;
    OutputStreams streams_;
    std::vector<ListeningEndpoint> endpoints_;
};

// Runs the server with arguments until it exits by itself.
ProcessResult RunServerToExit(const std::string& program,
                              const std::vector<std::string>& arguments);

}  // namespace test_support
