// Helpers for the detection server's tests: request datagrams built byte by
// byte (support/wire_datagram.h) and a UDP client on loopback. The real natwick-server runs as a
// child through the shared test_support::ServerProcess.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/wire_datagram.h"

namespace server_test {

using Bytes = wire::Bytes;
using wire::WordAt;

// A request's header words, a mapping request unless changed.
struct RequestFields : wire::Header {
    RequestFields() { command = wire::kMappingRequest; }
};

// A request: the 32-byte header, the body, and the body's lowercase MD5 hex.
inline Bytes FrameRequest(const RequestFields& fields, const std::string& body)
{
    return wire::Framed(fields, body);
}

// A valid request with the client's body: command (2066 mapping, 2067
// change-IP-and-port, 2068 change-port) and sequence.
Bytes Request(uint32_t command, uint32_t sequence);

// natwick's delayed mapping request: the client's mapping request with
// command 2080, the delay, big-endian, in the reserved word at offset 12 and
// the token in those at offsets 20 and 28 (all outside the digest, which
// covers the body). Delay 0 asks for a token.
constexpr uint32_t kDelayedCommand = 2080;
Bytes DelayedRequest(uint32_t sequence, uint32_t delaySeconds, uint64_t token = 0);
// The token in a datagram's words at offsets 20 and 28; 0 when it is shorter.
uint64_t TokenIn(const Bytes& datagram);
// Whether datagram is the server's refusal of a delayed request: the answer
// command, "BUSY" in the word at offset 12, an empty body and its digest.
bool IsRefusal(const Bytes& datagram);

// A UDP socket bound to a loopback address (127.0.0.1 unless named) and a
// port that the system chooses; any address of 127.0.0.0/8 serves as a
// source address of its own.
class UdpClient {
public:
    explicit UdpClient(const std::string& localAddress = "127.0.0.1");
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    // Sends to an IPv4 endpoint that the server reported.
    void Send(const test_support::ListeningEndpoint& destination, const Bytes& datagram);
    // Waits up to timeoutMs for one datagram; false when none arrives.
    bool Receive(Bytes* datagram, sockaddr_in* source, int timeoutMs);

private:
    int socket_ = -1;
    uint16_t port_ = 0;
    std::string address_;
};

// "127.0.0.1:3478" for an address.
std::string EndpointText(const sockaddr_in& address);

// Receives until no datagram has come for quietMs: the sequence word of each.
std::vector<uint32_t> ReceiveUntilQuiet(UdpClient* client, int quietMs);
// Asks destination for the token of client's address and port with a token
// request of sequence, and gives the token of its answer; 0 when no answer
// came within 2 s.
uint64_t AskToken(UdpClient* client, const test_support::ListeningEndpoint& destination,
                  uint32_t sequence);

// The lines of text, without their line feeds (and carriage returns).
std::vector<std::string> Lines(const std::string& text);
// The last line of text that contains part; "" when none does.
std::string LastLineWith(const std::string& text, const std::string& part);
// The "key=value" fields of a log line.
std::map<std::string, std::string> LogFields(const std::string& line);
// Whether the server whose stderr so far is errors steers each source
// address to one worker: it logs a line when the kernel refuses that.
bool SteersEachSourceToOneWorker(const std::string& errors);
// Reason for a test's skip where it does not.
constexpr const char* kNoSteering =
    "the kernel refused the program that steers each source to one worker";

// AddressSanitizer holds every freed block in its quarantine, and
// ThreadSanitizer maps shadow memory as memory is used, so under them the
// resident memory of a program grows whatever it allocates.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
// The server's resident memory in KiB, from /proc; -1 when it cannot be read.
long ResidentKib(pid_t pid);
// The counters that the server logs on SIGUSR1 for the nth time, by name;
// empty when the line does not come.
std::map<std::string, std::string> CountersOnSignal(test_support::ServerProcess* server,
                                                    std::size_t nth);

// The counters that a stopped server printed on stdout, by name: "answered",
// "dropped digest", ..., "detections".
std::map<std::string, uint64_t> StoppedCounters(const std::string& out);

// A small reader of the Prometheus text format: HELP and TYPE lines, then
// samples "name{label="value",...} number" of a declared family, each series
// once. Gives the samples by "name{labels}" as written, or fails the test.
std::map<std::string, double> ParseMetrics(const std::string& text);
// The whole content of the file at path; "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace server_test
