// The command line of natwick: flags, the two server arguments and their
// ports. Only the syntax is checked here; address.h reads the server texts as
// numeric addresses or host names, and resolves the names, once the runtime
// is started.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace natwick_cli {

// Both server addresses default to natwick-server's primary port. The second
// address's other port (3479) answered test 2: a NAT may already hold a
// conntrack entry for it and give test 3 a new mapping.
constexpr int kDefaultServer1Port = 3478;
constexpr int kDefaultServer2Port = 3478;
// --report's test to the first address's other port (natwick-server's
// --alt-port); 0 skips it.
constexpr int kDefaultServer1AltPort = 3479;
// --stun: a STUN server's port unless given (RFC 8489 §18.6).
constexpr int kDefaultStunPort = 3478;
// --lifetime's longest delay by default, and the range of --max.
constexpr int kDefaultLifetimeMaxSeconds = 300;
constexpr int kMinLifetimeMaxSeconds = 2;
constexpr int kMaxLifetimeMaxSeconds = 600;
// An IP text must fit the library's 64-byte address buffers with its NUL.
constexpr std::size_t kMaxIpTextLength = 63;
// A host name of at most 253 characters (RFC 1035 §2.3.4), and a final dot.
constexpr std::size_t kMaxHostTextLength = 254;

// One server address: as given (a numeric IP text or a host name, and a UDP
// port), and the numeric address that the detection uses.
struct ServerEndpoint {
    std::string host;
    int port = 0;
    bool bracketed = false;  // written as [addr] or [addr]:port, so it must be IPv6
    std::string ipText;      // canonical numeric text; empty until address.h fills it
};

// -4 and -6: the address family that every address must be of; kAny lets
// the servers' names decide.
enum class IpFamily { kAny, kIpv4, kIpv6 };

struct Options {
    bool showHelp = false;
    bool showVersion = false;
    bool json = false;
    bool verbose = false;
    bool report = false;  // --report: the full report instead of the detection
    // --lifetime [--max SECONDS]: the idle lifetime of a mapping, against one
    // server (server2 is then a copy of server1).
    bool lifetime = false;
    int maxSeconds = kDefaultLifetimeMaxSeconds;
    bool maxGiven = false;
    // --stun: against one STUN server, whose answers give its other address
    // (server2 is then a copy of server1, as for --lifetime).
    bool stun = false;
    int server1AltPort = kDefaultServer1AltPort;
    bool altPortGiven = false;
    IpFamily family = IpFamily::kAny;
    std::string localIp;  // empty: the address of the route to server 1 is used
    ServerEndpoint server1;
    ServerEndpoint server2;
};

// The outcome of reading the command line: options, or why they were refused.
struct ParseResult {
    bool ok = false;
    Options options;
    std::string error;
};

// Reads the arguments after the program name. Refuses unknown flags, a
// repeated --local or --alt-port, a missing --local value, a missing or extra
// server argument, ports outside 1..65535, --alt-port (0..65535) without
// --report, and -4 with -6; with --lifetime, one server argument, a --max of
// 2..600 given once, and --report beside it. --max belongs to --lifetime.
// With --stun, one server argument (3478 unless given) and no --alt-port.
ParseResult ParseOptions(const std::vector<std::string>& arguments);

// True when the arguments ask for JSON output (--json before any "--"),
// whether or not they are valid otherwise: a usage error is then reported as
// JSON too.
bool JsonRequested(const std::vector<std::string>& arguments);
// The same for --report: a usage error then gets the report's JSON keys.
bool ReportRequested(const std::vector<std::string>& arguments);
// The same for --lifetime.
bool LifetimeRequested(const std::vector<std::string>& arguments);
// The same for --stun: a usage error then gets the STUN keys.
bool StunRequested(const std::vector<std::string>& arguments);

// Reads "HOST", "HOST:PORT", "[IPv6]", "[IPv6]:PORT" or a bare IPv6 address,
// HOST being a host name or a numeric IPv4 address; the port defaults to
// defaultPort. Returns false with the reason in error.
bool ParseServerEndpoint(const std::string& text, int defaultPort, ServerEndpoint* endpoint,
                         std::string* error);

// The usage text printed by --help and named after a usage error.
std::string UsageText();

}  // namespace natwick_cli
