// What natwick prints for a detection: the names of the NAT type codes and
// statuses, what each type means for direct connections, the text and JSON
// forms of a result, and the advice that goes with a failure. The report
// (--report) prints through report_output.h, with these names and helpers.
#pragma once

#include <cstdint>
#include <string>

#include "cli/escape.h"
#include "cli/options.h"
#include "cli/stun_output.h"

namespace natwick_cli {

// One detection as the library reported it.
struct DetectionRun {
    int32_t status = 0;
    int32_t natType = 0;
    std::string publicIp;  // empty when no server answered
    std::string localIp;
    int64_t elapsedMs = 0;
    // After "UDP blocked": the first server's host reported that nothing
    // listens on its port.
    bool nothingListens = false;
    // --stun: what the server's answers told beside the mapping.
    StunServer stun;
};

// "Open internet" for NAT_OPEN_INTERNET and so on; null for a code outside 1..8.
const char* NatTypeWords(int32_t natType);
// "open_internet" for NAT_OPEN_INTERNET and so on; null for a code outside 1..8.
const char* NatTypeName(int32_t natType);
// What the type means for direct connections between peers, as one sentence
// ("Peers can reach this host directly."); null for a code outside 1..8.
const char* NatTypeMeaning(int32_t natType);
// The same as a stable word for programs: "direct", "hole_punching",
// "hole_punching_except_symmetric", "relay_for_port_restricted_and_symmetric",
// "no_udp" or "unknown"; null for a code outside 1..8.
const char* NatTypeP2p(int32_t natType);
// "NAT_ERR_BIND" for NAT_ERR_BIND and so on, the report library's statuses
// too; null for an unknown status.
const char* StatusName(int32_t status);

// "127.0.0.1:3478" or "[::1]:3478": the numeric address a server was used at.
std::string EndpointText(const ServerEndpoint& server);
// "Servers: 127.0.0.1:3478, 127.0.0.2:3478" and a newline.
std::string ServersLine(const Options& options);

// The sentence under the type line: what the type means for direct
// connections, or, when nothing listens at the first server after UDP
// blocked, that no server listens there but UDP reached its host.
std::string MeaningSentence(int32_t natType, bool nothingListens, const Options& options);

// True when the detection ran to one of the eight NAT types (with --stun
// also when it was read from the server's one address).
bool DetectionSucceeded(const DetectionRun& run);

// The failure in words: the status constant, what went wrong, what to check.
std::string FailureMessage(const DetectionRun& run, const Options& options);

// The text of a success, four lines:
//   NAT type: Open internet (5)
//     Peers can reach this host directly.
//   Public IP: 127.0.0.1
//   Servers: 127.0.0.1:3478, 127.0.0.2:3478
// (with --stun the lines of StunServerLines instead of "Servers:"), the
// public address as PrintableText, since a server chose its bytes, and
// the sentence as MeaningSentence says.
std::string FormatText(const DetectionRun& run, const Options& options);
// One JSON object and a newline: type, type_code, p2p, public_ip, local_ip,
// server1, server2, status, status_name and elapsed_ms (with --stun server2
// null and the members of AppendStunMembers after it). After a failure the first four are
// null and an error message comes before elapsed_ms; so it does after a UDP
// blocked result with nothing listening, "no server at ADDRESS:PORT".
std::string FormatJson(const DetectionRun& run, const Options& options);
// One JSON object with the same keys, all null but the error message, for a
// failure before any detection ran and for a usage error.
std::string FormatJsonError(const std::string& message);
// The same for an interrupt: once the addresses are known (localIp not
// empty), local_ip, server1 and server2 name them.
std::string FormatJsonError(const std::string& message, const Options& options,
                            const std::string& localIp);

// Appends "key":value to a JSON object being written ("{" so far, or
// members), valueJson being JSON text already.
void AppendJsonMember(std::string* json, const char* key, const std::string& valueJson);
// Appends "server2", the SERVER2 used (null until known); with --stun, which
// takes no SERVER2, null, followed by the members of AppendStunMembers.
void AppendServer2Members(std::string* json, bool known, const StunServer& stun,
                          const Options& options);
// Appends the status of every mode's object: "status", the library's code as
// an integer, and "status_name", its constant's name ("NAT_OK"); both null
// when no call returned one (known false), the name null for a code this
// natwick does not know.
void AppendStatusMembers(std::string* json, bool known, int32_t status);

// After a UDP blocked result: what else leaves the first server silent.
std::string UdpBlockedHint(const Options& options);
// After a UDP blocked result with nothing listening at the first server.
std::string NoServerMessage(const Options& options);
// The JSON error text of that case: "no server at ADDRESS:PORT".
std::string NoServerError(const Options& options);

}  // namespace natwick_cli
