// The delayed mapping request: natwick's own request beside the four of the
// detection. It is framed as a mapping request (the same body, the same
// digest trailer) with the command NAT_CMD_DELAYED_MAPPING_REQ, the delay in
// whole seconds in the header's reserved1 word and a 64-bit token in its
// reserved2 (high half) and reserved3 (low half) words, all in network order:
//
//   offset +------------+--------------------------------------------------+
//       12 | reserved1  | delay in seconds: 0 asks for a token, 1 .. the   |
//          |            | server's --max-delay asks for a delayed answer   |
//       16 | command    | 00 00 08 20                                      |
//       20 | reserved2  | the token's high 32 bits (0 in a token request)  |
//       28 | reserved3  | the token's low 32 bits (0 in a token request)   |
//          +------------+--------------------------------------------------+
//
// With delay 0 (a token request) a server that measures lifetimes answers
// at once, as it answers a mapping request, and writes into that answer's
// reserved2 and reserved3 words a token for the address and port that the
// request came from. With a delay of 1 s or more it owes one answer after
// the delay, exactly as it answers a mapping request (from the socket that
// received it, to the address and port it came from, echoing its sequence),
// but only when the request carries the token that the server gave that
// address and port within the last minute or two; otherwise, and when it
// cannot take the request (the delay, a pending bound), it answers at once
// with a refusal: a header with the answer command, the request's sequence,
// NAT_DELAYED_REFUSAL_MARK in reserved1 and an empty body, then the empty
// body's digest (64 bytes, no more than any request). A server that knows
// only the four commands drops both. The digest covers the body alone, so
// the header words written after framing leave the trailer valid.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A refusal's reserved1 word: "BUSY" in ASCII.
constexpr uint32_t NAT_DELAYED_REFUSAL_MARK = 0x42555359u;

// Frames a delayed mapping request with the next value of counter as its
// sequence into request (NAT_MSG_BUFFER_SIZE bytes) and its length into
// requestLength: a token request for delaySeconds 0, else a request for an
// answer after delaySeconds that carries token. Gives the sequence word written.
uint32_t PackDelayedMappingReq(uint32_t delaySeconds, uint64_t token,
                               std::atomic<uint16_t>* counter, uint8_t* request,
                               int32_t* requestLength);

// Writes token into a datagram's reserved2 and reserved3 words.
void WriteAddressToken(uint8_t* datagram, uint64_t token);
// The token in the reserved2 and reserved3 words of a datagram of length
// bytes; false when they do not lie within it.
bool ReadAddressToken(const uint8_t* datagram, std::size_t length, uint64_t* token);

// Frames a refusal of the delayed request with sequence into out (capacity
// bytes) with its trailer's 32 bytes left unwritten, for a caller that
// digests many answers at once. Gives its length, or 0 when it does not fit.
std::size_t PackDelayedRefusalUnsigned(uint32_t sequence, uint8_t* out, std::size_t capacity);
// True when a datagram of length bytes is a refusal as above: the answer
// command, the mark, an empty body and exactly its trailer.
bool IsDelayedRefusal(const uint8_t* datagram, std::size_t length);
