// The detection server's STUN logic for one datagram: whether it is a STUN
// request to answer, and the answer's bytes and route. The wire is the
// codec's (protocol/stun_message.h); this is what the server makes of it.
// Pure: no sockets, no clock.
//
// What is answered (RFC 8489 §12, a basic server; RFC 5780 §6 for a server
// with two addresses and two ports; RFC 3489 §8.2 for a request without the
// cookie):
// - A Binding request gets a success response. With the cookie it carries
//   XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN (the socket that answers) and
//   OTHER-ADDRESS (what a change of address and port would answer from);
//   without it (an RFC 3489 client, whose 128-bit transaction ID it echoes)
//   MAPPED-ADDRESS, SOURCE-ADDRESS and CHANGED-ADDRESS, the same addresses by
//   their old names. Nothing else, but FINGERPRINT when the request carried
//   one, PADDING when it did, and SOFTWARE when the operator asks for it.
// - CHANGE-REQUEST names the socket that answers: change-IP, change-port or
//   both. RESPONSE-PORT sends the answer to the port it names at the
//   request's own source address, never to another host.
// - PADDING pads the answer as RFC 5780 §6 asks, but to the request's own
//   size rather than to the MTU: a padded answer is fragmented where its
//   request was, and never larger than it. PADDING with RESPONSE-PORT is
//   refused with 400, as RFC 5780 §6 says.
// - An unknown comprehension-required attribute draws a 420 with
//   UNKNOWN-ATTRIBUTES. RESPONSE-ADDRESS, which RFC 8489 no longer defines,
//   is one: the server never sends an answer where a request points it.
// - MESSAGE-INTEGRITY, USERNAME and the other attributes of the credential
//   mechanisms are understood and not checked: a basic server uses no
//   credentials (RFC 8489 §12), so it answers as to any Binding request,
//   without MESSAGE-INTEGRITY, and attributes behind MESSAGE-INTEGRITY are
//   ignored as RFC 8489 §14.5 says.
// What is dropped silently, counted by reason (RFC 8489 §6.3): indications
// and responses, requests of any other method (a TURN Allocate among them),
// an attribute that runs past the end, and a FINGERPRINT that is wrong or
// not the last attribute.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/stun_message.h"
#include "server/responder/responder.h"

// What the server does with one STUN datagram. The first three are answers
// (a success or an error response); every other value is a reason to drop
// it silently, counted on its own.
enum class StunVerdict : uint8_t {
    kAnswer,            // a Binding request: a success response
    kUnknownAttribute,  // an unknown comprehension-required attribute: a 420 error response
    kBadRequest,        // a value the server cannot follow: a 400 error response
    kLength,            // the cookie, but a length that disagrees, or a datagram over the size
    kClass,             // an indication or a response, which nobody answers
    kMethod,            // a request of another method than Binding
    kAttribute,         // an attribute that runs past the end of the message
    kFingerprint,       // a FINGERPRINT that is wrong, malformed or not the last attribute
    // A new verdict goes before this line, so kFingerprint stays the last.
};
constexpr std::size_t kStunVerdictCount = static_cast<std::size_t>(StunVerdict::kFingerprint) + 1;

// The name under which a verdict is counted: "answered", "unknown_attribute", ...
const char* StunVerdictName(StunVerdict verdict);
// Whether the server answers a datagram with verdict, once the rate limit lets it.
inline bool StunVerdictAnswers(StunVerdict verdict)
{
    return verdict == StunVerdict::kAnswer || verdict == StunVerdict::kUnknownAttribute ||
           verdict == StunVerdict::kBadRequest;
}

// The largest STUN datagram that the server takes: past RFC 5780's padded
// requests (coturn's natdiscovery -P sends 1,524 bytes). A longer one is dropped.
constexpr std::size_t kStunMaxMessageSize = 2048;
// Room for any STUN answer: a padded one is as large as its request.
constexpr std::size_t kStunAnswerBufferSize = kStunMaxMessageSize;
// UNKNOWN-ATTRIBUTES lists at most this many types, each once.
constexpr std::size_t kStunMaxListedUnknown = 16;

// Whether a datagram is STUN's rather than natwick's: the first two bits
// zero, and either a length that is a multiple of 4 and frames it, or the
// cookie (a STUN message whose length is wrong is still counted as STUN).
bool IsStunDatagram(const uint8_t* datagram, std::size_t length);

// What the answer to a request needs of it, so that it is written from this
// alone once the rate limit lets the request through.
struct StunRequest {
    stun::Transaction transaction{};  // echoed: the cookie and the ID, or 3489's 128 bits
    std::size_t length = 0;           // the request's bytes: what PADDING fills an answer to
    bool classic = false;             // no cookie: an RFC 3489 client, answered in its terms
    bool fingerprint = false;         // it carried FINGERPRINT, so its answer does
    bool padding = false;             // it carried PADDING, so its success response does
    // The socket that sends a success response, as CHANGE-REQUEST names it.
    AnswerRoute route = AnswerRoute::kSameSocket;
    uint16_t responsePort = 0;  // RESPONSE-PORT; 0: none
    // The unknown comprehension-required types, each once, for a 420.
    uint16_t unknown[kStunMaxListedUnknown] = {};
    std::size_t unknownCount = 0;
};

// Checks a datagram of length bytes that IsStunDatagram took; fills request
// (unless null) with what its answer needs when the verdict is one that
// answers.
StunVerdict CheckStunRequest(const uint8_t* datagram, std::size_t length, StunRequest* request);

// The addresses that a success response names, and the SOFTWARE it carries.
struct StunAnswerContext {
    stun::Address sender;  // where the request came from: the mapped address
    stun::Address origin;  // the socket that sends the answer, as the route names it
    // RFC 3489's CHANGED-ADDRESS: the other address and port of the socket
    // that received the request, as stund names it.
    stun::Address changed;
    // RFC 5780's OTHER-ADDRESS: the other address at the receiving socket's
    // other port, (B,Q) or (B,P), whichever address received it (see
    // WriteSuccess).
    stun::Address other;
    const uint8_t* software = nullptr;  // SOFTWARE's value; none when softwareLength is 0
    std::size_t softwareLength = 0;
};

// Writes into answer (capacity bytes, kStunAnswerBufferSize is always
// enough) the answer to a request that CheckStunRequest gave verdict and
// request: kAnswer with its route, length and port, or kAmplification when
// it does not fit (or verdict is no answer).
Response AnswerStunRequest(StunVerdict verdict, const StunRequest& request,
                           const StunAnswerContext& context, uint8_t* answer, std::size_t capacity);

// What the request log calls the request in a STUN datagram: "binding",
// "binding-indication", "binding-response", or the method's number and class.
void NameStunRequest(const uint8_t* datagram, std::size_t length, char* text, std::size_t size);
