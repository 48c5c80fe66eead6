/*
 * Turns the result of a detection run into a text report, a JSON object or a failure message, all
 * returned as strings. Two constant tables translate the type and status codes, and a code missing
 * from them gives a null pointer that the callers have to allow for. DetectionSucceeded decides
 * which path applies: FormatText uses the type's texts unchecked and so needs a run that passed
 * it, while FormatJson asks it itself and writes null for what a failed run cannot tell. Both JSON
 * builders start from "{" and append members one after another, so the order of the calls is the
 * order of the keys. In STUN mode the server part of either format comes from separate STUN
 * helpers.
 */
#include "cli/detection_output.h"

#include <algorithm>
#include <iterator>

#include "address_text.h"
#include "natwick.h"
#include "natwick_report.h"

namespace natwick_cli {
namespace {

// The texts for one type code: words and meaning go into the text report, name and p2p into the
// JSON object as fixed identifiers, so changing either of those two changes the output format for
// programs that read it.
struct NatTypeText {
    int32_t code;
    const char* words;
    const char* name;
    const char* p2p;
    const char* meaning;
};

// What each type allows: a cone NAT keeps one mapping whatever the peer, so
// two hosts that send to each other's mapping at once meet (hole punching);
// a symmetric NAT gives each peer a new mapping that the other side cannot
// know, which only a peer that accepts anything from anywhere can reach.
constexpr NatTypeText kNatTypes[] = {
    {NAT_FULL_CONE, "Full cone", "full_cone", "direct", "Peers can reach this host directly."},
    {NAT_RESTRICTED_CONE, "Restricted cone", "restricted_cone", "hole_punching",
     "Direct connections work with every peer by hole punching."},
    {NAT_PORT_RESTRICTED_CONE, "Port-restricted cone", "port_restricted_cone",
     "hole_punching_except_symmetric",
     "Direct with peers behind cone NATs; peers behind symmetric NATs need a relay."},
    {NAT_SYMMETRIC, "Symmetric NAT", "symmetric", "relay_for_port_restricted_and_symmetric",
     "Direct only with open, full-cone and restricted-cone peers; others need a relay."},
    {NAT_OPEN_INTERNET, "Open internet", "open_internet", "direct",
     "Peers can reach this host directly."},
    {NAT_SYMMETRIC_FIREWALL, "Symmetric UDP firewall", "symmetric_firewall",
     "hole_punching_except_symmetric",
     "Direct with peers behind cone NATs; peers behind symmetric NATs need a relay."},
    {NAT_UDP_BLOCKED, "UDP blocked", "udp_blocked", "no_udp",
     "No UDP at all: only a relay over TCP or TLS can carry traffic."},
    {NAT_SECOND_SERVER_FAILED, "Second server failed", "second_server_failed", "unknown",
     "The detection could not finish; the server's second address did not answer."},
};

// Searches by code rather than indexing, so the table's order does not matter and an unexpected
// code from the library gives null instead of a read outside the table.
const NatTypeText* FindNatType(int32_t code)
{
    // The iterators of a plain array are pointers, which is why the result can be returned as it
    // is once it is known not to be the end.
    const auto type = std::find_if(std::begin(kNatTypes), std::end(kNatTypes),
                                   [code](const NatTypeText& entry) { return entry.code == code; });
    return type != std::end(kNatTypes) ? type : nullptr;
}

// One text of a type's entry; null for a code outside 1..8.
const char* NatTypeField(int32_t code, const char* const NatTypeText::*field)
{
    // The member pointer picks the column, so the four public lookups share this one null check.
    const NatTypeText* type = FindNatType(code);
    return type != nullptr ? type->*field : nullptr;
}

struct StatusText {
    int32_t status;
    const char* name;
};

// A status missing here still gets reported: its number is printed, with "unknown status" in a
// message and null as the status_name in JSON.
constexpr StatusText kStatuses[] = {
    {NAT_OK, "NAT_OK"},
    {NAT_ERR_NULL_TEXT, "NAT_ERR_NULL_TEXT"},
    {NAT_ERR_LOCAL_RESOLVE, "NAT_ERR_LOCAL_RESOLVE"},
    {NAT_ERR_LOCAL_FAMILY, "NAT_ERR_LOCAL_FAMILY"},
    {NAT_ERR_SOCKET, "NAT_ERR_SOCKET"},
    {NAT_ERR_BIND, "NAT_ERR_BIND"},
    {NAT_ERR_SERVER1_RESOLVE, "NAT_ERR_SERVER1_RESOLVE"},
    {NAT_ERR_SERVER1_FAMILY, "NAT_ERR_SERVER1_FAMILY"},
    {NAT_ERR_SERVER2_RESOLVE, "NAT_ERR_SERVER2_RESOLVE"},
    {NAT_ERR_SERVER2_FAMILY, "NAT_ERR_SERVER2_FAMILY"},
    {NAT_ERR_BAD_RESPONSE, "NAT_ERR_BAD_RESPONSE"},
    {NAT_ERR_BAD_PORT, "NAT_ERR_BAD_PORT"},
    {NAT_ERR_BAD_ARGUMENT, "NAT_ERR_BAD_ARGUMENT"},
    {NAT_ERR_LIFETIME_UNMEASURED, "NAT_ERR_LIFETIME_UNMEASURED"},
    {NAT_ERR_LIFETIME_NO_ANSWER, "NAT_ERR_LIFETIME_NO_ANSWER"},
    {NAT_ERR_LIFETIME_CANCELLED, "NAT_ERR_LIFETIME_CANCELLED"},
    {NAT_ERR_LIFETIME_REFUSED, "NAT_ERR_LIFETIME_REFUSED"},
    {NAT_STUN_ONE_ADDRESS, "NAT_STUN_ONE_ADDRESS"},
    {NAT_ERR_STUN_NO_RESPONSE_PORT, "NAT_ERR_STUN_NO_RESPONSE_PORT"},
    {NAT_ERR_STUN_REFUSED, "NAT_ERR_STUN_REFUSED"},
};

// What went wrong and what to check, for each status the library returns.
std::string StatusExplanation(int32_t status, const std::string& localIp, const Options& options)
{
    const std::string server1 = EndpointText(options.server1);
    const std::string server2 = EndpointText(options.server2);
    switch (status) {
        case NAT_ERR_NULL_TEXT:
            return "an address text was missing";
        case NAT_ERR_LOCAL_RESOLVE:
            return "the resolver rejected the local address " + localIp +
                   "; check the local address (--local)";
        case NAT_ERR_LOCAL_FAMILY:
            return "the local address " + localIp +
                   " is neither IPv4 nor IPv6; check the local address (--local)";
        case NAT_ERR_SOCKET:
            return "no UDP socket could be created; check the system's limits on open sockets";
        case NAT_ERR_BIND:
            return "the UDP socket could not be bound to the local address " + localIp +
                   "; check that this address belongs to this host (--local)";
        case NAT_ERR_SERVER1_RESOLVE:
        case NAT_ERR_SERVER1_FAMILY:
            return "the first server address " + options.server1.ipText +
                   " could not be used; check the server address (SERVER1)";
        case NAT_ERR_SERVER2_RESOLVE:
        case NAT_ERR_SERVER2_FAMILY:
            return "the second server address " + options.server2.ipText +
                   " could not be used; check the server address (SERVER2)";
        case NAT_ERR_BAD_RESPONSE:
            return options.stun ? "the server's answers could not be read; check that " + server1 +
                                      " is a STUN server"
                                : "the server's answer could not be read; check that " + server1 +
                                      " and " + server2 + " are a natwick detection server";
        case NAT_ERR_BAD_PORT:
            return "a server port is outside 1 to 65535";
        default:
            break;
    }
    // Statuses without a case above, such as the lifetime and STUN ones, are offered to the STUN
    // helper; an empty answer from it means that it has no explanation either.
    const std::string stun = StunStatusExplanation(status, options);
    return stun.empty() ? "the library returned an unknown status" : stun;
}

// An empty text means the value was never learned, and JSON shows that as null rather than as "",
// so a reader need not test for both.
std::string JsonTextOrNull(const std::string& text)
{
    return text.empty() ? "null" : JsonString(text);
}

}  // namespace

const char* NatTypeWords(int32_t natType)
{
    return NatTypeField(natType, &NatTypeText::words);
}

const char* NatTypeName(int32_t natType)
{
    return NatTypeField(natType, &NatTypeText::name);
}

const char* NatTypeMeaning(int32_t natType)
{
    return NatTypeField(natType, &NatTypeText::meaning);
}

const char* NatTypeP2p(int32_t natType)
{
    return NatTypeField(natType, &NatTypeText::p2p);
}

std::string EndpointText(const ServerEndpoint& server)
{
    // The leading :: is needed: inside this namespace the plain name finds only the one-argument
    // function being defined here, which hides the global one that takes an address and a port.
    return ::EndpointText(server.ipText, server.port);
}

const char* StatusName(int32_t status)
{
    const auto entry =
        std::find_if(std::begin(kStatuses), std::end(kStatuses),
                     [status](const StatusText& candidate) { return candidate.status == status; });
    return entry != std::end(kStatuses) ? entry->name : nullptr;
}

// A good status is not enough: NAT_OK with a type code of 0, which kNatTypes lacks, counts as a
// failure. A STUN server with a single address still counts as a success when the type is known. A
// true result guarantees that the type lookups below return no null.
bool DetectionSucceeded(const DetectionRun& run)
{
    return (run.status == NAT_OK || run.status == NAT_STUN_ONE_ADDRESS) &&
           FindNatType(run.natType) != nullptr;
}

std::string FailureMessage(const DetectionRun& run, const Options& options)
{
    // A failed run with NAT_OK can only have an unknown type code, so the message gives that code
    // instead of a status that would read as success.
    if (run.status == NAT_OK) {
        return "the library reported no known NAT type (code " + std::to_string(run.natType) + ")";
    }
    const char* name = StatusName(run.status);
    return std::string(name != nullptr ? name : "unknown status") + " (" +
           std::to_string(run.status) + "): " + StatusExplanation(run.status, run.localIp, options);
}

std::string ServersLine(const Options& options)
{
    return "Servers: " + EndpointText(options.server1) + ", " + EndpointText(options.server2) +
           "\n";
}

// When nothing listens, that sentence replaces the type's usual meaning. Otherwise natType must be
// a known code, since a null meaning cannot be turned into a std::string.
std::string MeaningSentence(int32_t natType, bool nothingListens, const Options& options)
{
    if (nothingListens) {
        return "No server listens at " + EndpointText(options.server1) +
               ", but UDP reached its host (it answered \"port unreachable\").";
    }
    return NatTypeMeaning(natType);
}

// Call it only for a run that passed DetectionSucceeded: NatTypeWords gives null for an unknown
// type, and appending null to a string is undefined behaviour.
std::string FormatText(const DetectionRun& run, const Options& options)
{
    const bool oneAddress = run.status == NAT_STUN_ONE_ADDRESS;
    // Starting with a std::string makes each + below a string concatenation; two bare literals or
    // char pointers cannot be added.
    return std::string("NAT type: ") + NatTypeWords(run.natType) + " (" +
           std::to_string(run.natType) + ")\n" + "  " +
           MeaningSentence(run.natType, run.nothingListens, options) + "\n" +
           (oneAddress ? "  " + OneAddressSentence() + "\n" : "") +
           "Public IP: " + (run.publicIp.empty() ? "unknown" : PrintableText(run.publicIp)) + "\n" +
           (options.stun ? StunServerLines(run.stun, options) : ServersLine(options));
}

std::string FormatJson(const DetectionRun& run, const Options& options)
{
    // Guards the type lookups below as well: each is evaluated only when the type is known, so
    // JsonString never receives their null.
    const bool succeeded = DetectionSucceeded(run);
    std::string json = "{";
    // A failure keeps every key, with null for what it never learned.
    AppendJsonMember(&json, "type", succeeded ? JsonString(NatTypeName(run.natType)) : "null");
    AppendJsonMember(&json, "type_code", succeeded ? std::to_string(run.natType) : "null");
    AppendJsonMember(&json, "p2p", succeeded ? JsonString(NatTypeP2p(run.natType)) : "null");
    // Null has two causes here: the run failed, or it succeeded without learning a public address.
    AppendJsonMember(&json, "public_ip", succeeded ? JsonTextOrNull(run.publicIp) : "null");
    AppendJsonMember(&json, "local_ip", JsonTextOrNull(run.localIp));
    AppendJsonMember(&json, "server1", JsonString(EndpointText(options.server1)));
    AppendServer2Members(&json, true, run.stun, options);
    AppendStatusMembers(&json, true, run.status);
    // The error key is left out of a plain success. A run that found no listening server keeps its
    // type and status and still carries an error, so the presence of error alone does not mean
    // that the type is null.
    if (!succeeded) {
        AppendJsonMember(&json, "error", JsonString(FailureMessage(run, options)));
    } else if (run.nothingListens) {
        AppendJsonMember(&json, "error", JsonString(NoServerError(options)));
    }
    AppendJsonMember(&json, "elapsed_ms", std::to_string(run.elapsedMs));
    return json + "}\n";
}

std::string FormatJsonError(const std::string& message)
{
    // The empty local address marks the servers as not known, so the default Options are not
    // printed as if they were real endpoints.
    return FormatJsonError(message, Options{}, "");
}

// For errors that come without a DetectionRun. It writes the keys in the same order as FormatJson,
// with null for the type, status and elapsed time, so a reader can handle both objects alike.
std::string FormatJsonError(const std::string& message, const Options& options,
                            const std::string& localIp)
{
    // A local address is found only together with the servers' numeric addresses, so its presence
    // tells that the endpoints can be printed too.
    const bool known = !localIp.empty();
    std::string json = "{";
    for (const char* key : {"type", "type_code", "p2p", "public_ip"}) {
        AppendJsonMember(&json, key, "null");
    }
    AppendJsonMember(&json, "local_ip", JsonTextOrNull(localIp));
    AppendJsonMember(&json, "server1", known ? JsonString(EndpointText(options.server1)) : "null");
    AppendServer2Members(&json, known, StunServer{}, options);
    // With known false the 0 is ignored and both members become null; it is not reported as a
    // status.
    AppendStatusMembers(&json, false, 0);
    AppendJsonMember(&json, "error", JsonString(message));
    AppendJsonMember(&json, "elapsed_ms", "null");
    return json + "}\n";
}

// valueJson is inserted as it stands, so it must already be valid JSON: a number, null, or a text
// passed through JsonString. The object must already hold its opening brace, because the comma
// depends on the length: "{" has size 1 and gets none, while {"type":null is longer and gets one
// before the next key.
void AppendJsonMember(std::string* json, const char* key, const std::string& valueJson)
{
    *json += json->size() > 1 ? "," : "";
    *json += JsonString(key) + ":" + valueJson;
}

// Without --stun this adds server2 alone. With it, server2 stays as null, so that the key exists
// in both modes, and the STUN members follow.
void AppendServer2Members(std::string* json, bool known, const StunServer& stun,
                          const Options& options)
{
    if (!options.stun) {
        AppendJsonMember(json, "server2",
                         known ? JsonString(EndpointText(options.server2)) : "null");
        return;
    }
    AppendJsonMember(json, "server2", "null");  // no SERVER2 was given
    AppendStunMembers(json, known, stun, false);
}

void AppendStatusMembers(std::string* json, bool known, int32_t status)
{
    // The name can be null even for a known status, when kStatuses lacks it; the number is then
    // still written beside a null status_name.
    const char* name = known ? StatusName(status) : nullptr;
    AppendJsonMember(json, "status", known ? std::to_string(status) : "null");
    AppendJsonMember(json, "status_name", name != nullptr ? JsonString(name) : "null");
}

// Silence cannot tell a firewall from a server that is down or speaks another protocol, so the
// hint lists these causes, worded for the kind of server the options ask for.
std::string UdpBlockedHint(const Options& options)
{
    if (options.stun) {
        return "no answer from " + EndpointText(options.server1) +
               ": besides a firewall that blocks UDP, the server may not be running, or may not "
               "be a STUN server";
    }
    return "no answer from " + EndpointText(options.server1) +
           ": besides a firewall that blocks UDP, the server may not be running, or may not be "
           "a natwick-server (a STUN server, for one, does not answer natwick's requests; "
           "natwick --stun asks one)";
}

// Extends the short NoServerError text, which FormatJson uses alone, with the evidence and what to
// check. Unlike the case of UdpBlockedHint, the host did answer here, so UDP got through to it.
std::string NoServerMessage(const Options& options)
{
    return NoServerError(options) +
           ": nothing listens at that address and port (its host answered \"port "
           "unreachable\"); check the address and port, and that " +
           (options.stun ? "a STUN server" : "natwick-server") + " runs there";
}

std::string NoServerError(const Options& options)
{
    return "no server at " + EndpointText(options.server1);
}

}  // namespace natwick_cli
