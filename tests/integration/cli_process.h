// Child processes for the command-line tests: the natwick client run to its
// end with its output captured, and a natwick-server kept running meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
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

struct RunOptions {
    // Gives the child a pseudo-terminal as stderr instead of a pipe.
    bool stderrIsTerminal = false;
    std::chrono::milliseconds timeout{60000};
    // NAME=value entries added to the child's environment (replacing the
    // test's own value of the same name).
    std::vector<std::string> environment;
    // When set, asked with what the child wrote on stderr so far whenever
    // more arrives and every 20 ms; the first true sends the child SIGINT.
    std::function<bool(const std::string& err)> interruptWhen;
};

// Runs argv[0] with the arguments, stdin from /dev/null, and waits for it.
ProcessOutput RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// One endpoint that the server reported as "listening on HOST:PORT".
struct ListeningEndpoint {
    std::string host;  // without brackets
    uint16_t port = 0;
};

// A natwick-server on 127.0.0.1 and 127.0.0.2 with ports that the system
// chooses, so that tests running side by side never collide.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server and waits until it reports its four endpoints.
    // Returns false with the reason (and what the server wrote) in error.
    bool Start(std::string* error);
    // SIGTERM, then waits; gives the exit code, -1 when it did not exit itself.
    int Stop();

    // The endpoints in the server's order: (A,P) (A,Q) (B,P) (B,Q).
    const std::vector<ListeningEndpoint>& Endpoints() const { return endpoints_; }
    // "127.0.0.1:P" and "127.0.0.2:Q": the two server arguments of the client.
    std::string Server1Argument() const;
    std::string Server2Argument() const;

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::vector<ListeningEndpoint> endpoints_;
};

// A UDP port on 127.0.0.1 and 127.0.0.2 that nothing was bound to a moment ago.
uint16_t UnusedUdpPort();

}  // namespace cli_test
