// natwick-server run by the benchmark as a child process on loopback.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

class ServerChild {
public:
    // Starts the server and waits for its listening lines; throws when it
    // cannot start or does not listen within a few seconds.
    ServerChild(const std::string& program, const std::vector<std::string>& arguments);
    ~ServerChild();
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    // The endpoint (A,P), where mapping requests are answered.
    const sockaddr_in& Primary() const { return primary_; }
    // The four endpoints in the order the server lists them: (A,P) (A,Q)
    // (B,P) (B,Q).
    const std::vector<sockaddr_in>& Endpoints() const { return endpoints_; }
    // Stops the server with SIGTERM and gives its printed counters.
    std::string Stop();

private:
    std::string ReadUntil(const std::string& marker, std::size_t count);

    pid_t pid_ = -1;
    int output_ = -1;
    std::string text_;
    sockaddr_in primary_{};
    std::vector<sockaddr_in> endpoints_;
};
