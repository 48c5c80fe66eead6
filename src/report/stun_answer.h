// The report library's STUN transport, the pure part: a test's copy framed
// as a Binding request, an answer told by its transaction ID, and what the
// answer says. Over the STUN codec (protocol/stun_message.h) that the server
// answers with; no sockets, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/stun_message.h"

// The 96 bits of a transaction ID that follow the magic cookie.
constexpr std::size_t kStunIdSize = 12;

// What a copy asks of a STUN server beside a Binding: CHANGE-REQUEST's
// flags (0: none sent), and RESPONSE-PORT (0: none sent).
struct StunAsk {
    uint32_t changeFlags = 0;
    uint16_t responsePort = 0;
};

// Frames a Binding request with the cookie, transaction ID id, ask's
// attributes and FINGERPRINT into buffer; its size, or 0 when it does not
// fit.
std::size_t FrameStunRequest(const uint8_t* id, const StunAsk& ask, uint8_t* buffer,
                             std::size_t capacity);

// True when the datagram is a Binding response, success or error, whose
// transaction ID (bytes 8 to 19) is id: how an answer to a copy is told.
// Whether it can be read is ReadStunAnswer's to say.
bool CarriesTransaction(const uint8_t* datagram, std::size_t length, const uint8_t* id);

// What an answer is.
enum class StunAnswerKind {
    kMapping,     // a success response that names a mapping
    kError,       // an error response with its code: the server's refusal
    kUnreadable,  // malformed: dropped and counted
};

// Which attribute named the server's other address.
enum class StunOtherSource { kNone, kOtherAddress, kChangedAddress };

struct StunAnswer {
    StunAnswerKind kind = StunAnswerKind::kUnreadable;
    stun::Address mapping;  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
    StunOtherSource otherSource = StunOtherSource::kNone;
    stun::Address other;  // OTHER-ADDRESS, else CHANGED-ADDRESS
    uint16_t errorCode = 0;
};

// Reads an answer of length bytes: a Binding success response with the
// cookie names a mapping (XOR-MAPPED-ADDRESS read first, MAPPED-ADDRESS
// otherwise, a port other than 0) and may name the other address; an error
// response carries ERROR-CODE. Unreadable: a wrong length, no cookie, an
// attribute that runs past the end or that the reader reads twice, a
// malformed address or code, a FINGERPRINT that is wrong or not last, or a
// success response without a mapping. Attributes it does not read are
// skipped, comprehension-required or not: RFC 3489 servers send some of
// their own, and an answer is believed for its addresses alone.
StunAnswer ReadStunAnswer(const uint8_t* datagram, std::size_t length);
