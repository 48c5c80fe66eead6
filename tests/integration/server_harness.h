// Helpers for the detection server's tests: request datagrams built byte by
// byte, the real natwick-server binary run as a child process, and a UDP
// client on loopback.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace server_test {

using Bytes = std::vector<uint8_t>;

// The fields of a request header, each as it goes on the wire (big-endian).
struct RequestFields {
    uint32_t magic = 0x9EBAACE9u;
    uint32_t version = 0x01000000u;
    uint32_t sequence = 0;
    uint32_t command = 2066;
    // Added to the true body length when the header is written.
    int32_t bodyLengthSkew = 0;
};

// A request: the 32-byte header, the body, and the body's lowercase MD5 hex.
Bytes FrameRequest(const RequestFields& fields, const std::string& body);
// The request body that the library's framers build for an empty serial text.
std::string LibraryRequestBody();

// Reads a big-endian 32-bit word at offset (which must lie within bytes).
uint32_t WordAt(const Bytes& bytes, std::size_t offset);

struct ProcessResult {
    int exitCode = -1;  // -1 when the process did not exit by itself
    std::string out;
    std::string err;
};

// natwick-server as a child process with its stdout and stderr captured.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& arguments);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Reads stdout until four "listening on" lines have arrived; false when the
    // server exits first or nothing comes within the time limit.
    bool WaitUntilListening();
    // The endpoints from the listening lines: (A,P) (A,Q) (B,P) (B,Q).
    const std::vector<sockaddr_in>& Endpoints() const { return endpoints_; }
    // Everything read from stdout so far.
    const std::string& Output() const { return out_; }

    // Sends signal, collects the rest of the output and the exit code.
    ProcessResult Finish(int signal);

private:
    bool ReadSome(int timeoutMs);

    pid_t pid_ = -1;
    int outPipe_ = -1;
    int errPipe_ = -1;
    std::string out_;
    std::string err_;
    std::vector<sockaddr_in> endpoints_;
};

// Runs natwick-server with arguments until it exits by itself.
ProcessResult RunServerToExit(const std::vector<std::string>& arguments);

// A UDP socket bound to 127.0.0.1 and a port that the system chooses.
class UdpClient {
public:
    UdpClient();
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    uint16_t Port() const { return port_; }
    void Send(const sockaddr_in& destination, const Bytes& datagram);
    // Waits up to timeoutMs for one datagram; false when none arrives.
    bool Receive(Bytes* datagram, sockaddr_in* source, int timeoutMs);

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// "127.0.0.1:3478" for an address.
std::string EndpointText(const sockaddr_in& address);

}  // namespace server_test
