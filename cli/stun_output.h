// What natwick --stun adds to each mode's output: which protocol and RFC
// answered, the other address that the server's answers named, whether the
// change tests used it and why not, as text lines and as JSON members. The
// modes' own output is detection_output.h's, report_output.h's and
// lifetime_mode.h's.
#pragma once

#include <cstdint>
#include <string>

#include "cli/options.h"
#include "natwick_report.h"

namespace natwick_cli {

// What a STUN run learned about the server beside the mapping.
struct StunServer {
    int32_t protocol = NAT_PROTOCOL_NONE;
    std::string otherIp;  // "" when the answers named none
    uint16_t otherPort = 0;
    uint16_t otherReason = NAT_STUN_OTHER_USED;
    uint32_t errorAnswers = 0;
};

// The STUN fields of a report.
StunServer StunServerOf(const NatReport& report);

// "rfc5780", "rfc3489" or "natwick" for a NatProtocol; null for none or
// another value.
const char* ProtocolName(int32_t protocol);
// "none", "self", "refused", "same_ip", "silent" or "ignored" for a
// NatStunOtherReason; null for NAT_STUN_OTHER_USED and another value.
const char* StunOtherReasonName(uint16_t reason);

// "Server: 127.0.0.1:3478 (STUN, RFC 5780)" and a newline: the server used
// and the protocol that answered.
std::string StunServerLine(int32_t protocol, const Options& options);
// The server line and "Other address: 127.0.0.2:3479 (OTHER-ADDRESS)", with
// why it was not used when it was not, and the error responses when the
// server sent any.
std::string StunServerLines(const StunServer& stun, const Options& options);
// The sentence under the type line of a read from one address
// (NAT_STUN_ONE_ADDRESS): the tests that need the other address count as
// unanswered.
std::string OneAddressSentence();
// Why the report's mapping or filtering is unknown against a STUN server, or
// "" when both are known.
std::string StunWhyUnknown(const NatReport& report, const Options& options);

// Appends "protocol", and unless protocolOnly "stun_other" and
// "stun_other_reason": null where not known.
void AppendStunMembers(std::string* json, bool known, const StunServer& stun, bool protocolOnly);

// What went wrong, for the STUN calls' own statuses; "" for another status.
std::string StunStatusExplanation(int32_t status, const Options& options);

}  // namespace natwick_cli
