/*
 * Turns the STUN fields of a report into text lines, JSON members and explanatory sentences.
 * StunServerOf first copies those fields into a StunServer, from which StunServerLines and
 * AppendStunMembers build the two output forms. Both forms take their wording from the same two
 * tables, which map a numeric value to a short name for JSON and to words for text. The functions
 * keep no state between calls: the results depend on the arguments and the constant tables alone.
 */
#include "cli/stun_output.h"

#include <cstring>

#include "address_text.h"
#include "cli/detection_output.h"
#include "cli/escape.h"
#include "cli/named.h"

namespace natwick_cli {
namespace {

// NAT_PROTOCOL_NONE has no row on purpose: ProtocolName then gives null, which AppendStunMembers
// writes as a JSON null.
constexpr Named kProtocols[] = {
    {NAT_PROTOCOL_NATWICK, "natwick", "natwick's protocol"},
    {NAT_PROTOCOL_RFC3489, "rfc3489", "RFC 3489"},
    {NAT_PROTOCOL_RFC5780, "rfc5780", "RFC 5780"},
};

// NAT_STUN_OTHER_USED has no row, since it needs no excuse: OtherAddressLine returns before
// looking it up, and StunOtherReasonName gives null for it.
constexpr Named kReasons[] = {
    {NAT_STUN_OTHER_NONE, "none", "the server's answers named no other address"},
    {NAT_STUN_OTHER_SELF, "self", "it is the server's own address and port"},
    {NAT_STUN_OTHER_REFUSED, "refused",
     "it is of another family or no ordinary unicast address, so nothing was sent to it"},
    {NAT_STUN_OTHER_SAME_IP, "same_ip",
     "it has the server's IP address with another port, so only the change-port tests ran"},
    {NAT_STUN_OTHER_SILENT, "silent", "nothing answered from it"},
    {NAT_STUN_OTHER_IGNORED, "ignored",
     "the server ignores CHANGE-REQUEST (it answered change requests from its first address), "
     "so the change tests tell nothing"},
};

// The attribute that names the other address: RFC 5780's or RFC 3489's.
const char* OtherAttribute(int32_t protocol)
{
    return protocol == NAT_PROTOCOL_RFC5780 ? "OTHER-ADDRESS" : "CHANGED-ADDRESS";
}

// The address text comes from the server's answer, so it goes through PrintableText before it
// reaches a terminal or JSON. The leading :: selects the global EndpointText, which takes a text
// and a port.
std::string OtherEndpoint(const StunServer& stun)
{
    return ::EndpointText(PrintableText(stun.otherIp), stun.otherPort);
}

// An empty otherIp is tested first and always reads as "none", whatever otherReason holds.
// Otherwise the reason is added unless the address was used: port 3479 on the server's own IP with
// NAT_STUN_OTHER_SAME_IP gives the endpoint, the attribute in brackets, then ", not used: it has
// the server's IP address with another port" and the rest of that row.
std::string OtherAddressLine(const StunServer& stun)
{
    if (stun.otherIp.empty()) {
        return "Other address: none (" + Words(kReasons, NAT_STUN_OTHER_NONE) + ")\n";
    }
    const std::string named =
        "Other address: " + OtherEndpoint(stun) + " (" + OtherAttribute(stun.protocol) + ")";
    if (stun.otherReason == NAT_STUN_OTHER_USED) {
        return named + "\n";
    }
    return named + ", not used: " + Words(kReasons, stun.otherReason) + "\n";
}

}  // namespace

StunServer StunServerOf(const NatReport& report)
{
    StunServer stun;
    stun.protocol = report.protocol;
    // strnlen stops at the array's end, so the copy stays within the 64 bytes even if no NUL is
    // found there.
    stun.otherIp.assign(report.stunOtherIp, strnlen(report.stunOtherIp, sizeof report.stunOtherIp));
    stun.otherPort = report.stunOtherPort;
    stun.otherReason = report.stunOtherReason;
    stun.errorAnswers = report.errorAnswers;
    return stun;
}

const char* ProtocolName(int32_t protocol)
{
    return NameOf(kProtocols, protocol);
}

const char* StunOtherReasonName(uint16_t reason)
{
    return NameOf(kReasons, reason);
}

std::string StunServerLine(int32_t protocol, const Options& options)
{
    const Named* entry = Find(kProtocols, protocol);
    // The RFC is named only for a STUN protocol found in the table; for NAT_PROTOCOL_NONE the line
    // ends in plain "(STUN)".
    const std::string rfc = entry != nullptr && protocol != NAT_PROTOCOL_NATWICK
                                ? std::string(", ") + entry->words
                                : "";
    return "Server: " + EndpointText(options.server1) + " (STUN" + rfc + ")\n";
}

std::string StunServerLines(const StunServer& stun, const Options& options)
{
    std::string lines = StunServerLine(stun.protocol, options) + OtherAddressLine(stun);
    if (stun.errorAnswers != 0) {
        lines += "Error responses: " + std::to_string(stun.errorAnswers) +
                 " (the server refused those tests; they read as not run)\n";
    }
    return lines;
}

std::string OneAddressSentence()
{
    return "Read from one address: the tests that need another count as unanswered.";
}

std::string StunWhyUnknown(const NatReport& report, const Options& options)
{
    // An empty public address means that the first mapping request got no usable answer. This has
    // to be tested first, because mapping and filtering are unknown then too and the later
    // sentences would blame the other address.
    if (report.publicIp[0] == '\0') {
        return "SERVER " + EndpointText(options.server1) +
               " did not answer: mapping and filtering are unknown";
    }
    const bool mappingUnknown = report.mapping == NAT_BEHAVIOUR_UNKNOWN;
    const bool filteringUnknown = report.filtering == NAT_BEHAVIOUR_UNKNOWN;
    if (!mappingUnknown && !filteringUnknown) {
        return "";
    }
    const std::string which = mappingUnknown && filteringUnknown ? "mapping and filtering are"
                              : mappingUnknown                   ? "mapping is"
                                                                 : "filtering is";
    // Every reason but NAT_STUN_OTHER_USED lands here, NAT_STUN_OTHER_SILENT included. With only
    // the mapping unknown, the sentence ends "not used: the mapping is unknown".
    if (report.stunOtherReason != NAT_STUN_OTHER_USED) {
        return "The server's other address was not used: the " + which + " unknown";
    }
    return "The server's other address or port did not answer every test: the " + which +
           " unknown";
}

// Keys are written even when their values are unknown, so the object keeps its shape. A null
// stun_other_reason has two meanings: nothing is known, or the other address was used; in the
// second case protocol is not null.
void AppendStunMembers(std::string* json, bool known, const StunServer& stun, bool protocolOnly)
{
    const char* protocol = known ? ProtocolName(stun.protocol) : nullptr;
    AppendJsonMember(json, "protocol", protocol != nullptr ? JsonString(protocol) : "null");
    if (protocolOnly) {
        return;
    }
    // A server that named no other address gives null here and "none" as the reason below.
    const bool otherKnown = known && !stun.otherIp.empty();
    AppendJsonMember(json, "stun_other", otherKnown ? JsonString(OtherEndpoint(stun)) : "null");
    const char* reason = known ? StunOtherReasonName(stun.otherReason) : nullptr;
    AppendJsonMember(json, "stun_other_reason", reason != nullptr ? JsonString(reason) : "null");
}

// The empty text for other statuses is a signal to the caller, not a message to print.
// NAT_STUN_ONE_ADDRESS is among the cases although its report is filled in part.
std::string StunStatusExplanation(int32_t status, const Options& options)
{
    const std::string server = EndpointText(options.server1);
    switch (status) {
        case NAT_STUN_ONE_ADDRESS:
            return "the STUN server " + server +
                   " gave no usable other address: only what one address tells was read";
        case NAT_ERR_STUN_NO_RESPONSE_PORT:
            return "the server does not support RESPONSE-PORT (RFC 5780), which the lifetime "
                   "against a STUN server needs; an RFC 3489 server such as stund has none, "
                   "ask an RFC 5780 server (coturn's, natwick-server)";
        case NAT_ERR_STUN_REFUSED:
            return "the STUN server " + server +
                   " answered every Binding request with an error response: it refuses them "
                   "from here";
        default:
            return "";
    }
}

}  // namespace natwick_cli
