// The detection server's protocol logic for one datagram: decide whether it is
// a request worth answering, and build the answer. Pure: no sockets, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/framing.h"

// What the server does with one received datagram. Every value but kAnswer is
// a reason to drop it silently; the server counts each reason on its own.
enum class Verdict {
    kAnswer,
    kShort,          // fewer bytes than a header and a digest trailer
    kMagic,          // the magic word is wrong
    kVersion,        // the version word is wrong
    kCommand,        // no request command (answers and unknown commands alike)
    kLength,         // bodyLength disagrees with the datagram, or the datagram is oversized
    kDigest,         // the trailer is not the lowercase MD5 hex of the body
    kAmplification,  // the answer would be more than 10% longer than the request
    // A new verdict goes before this line, so kAmplification stays the last.
};
constexpr std::size_t kVerdictCount = static_cast<std::size_t>(Verdict::kAmplification) + 1;

// The name under which a verdict is counted: "answered", "short", "magic", ...
const char* VerdictName(Verdict verdict);

// Which of the server's four sockets sends the answer, relative to the socket
// that received the request.
enum class AnswerRoute {
    kSameSocket,             // mapping request; a delayed one: its token, refusal or late answer
    kOtherAddressOtherPort,  // change-IP-and-port request
    kSameAddressOtherPort,   // change-port request
    kOtherAddressSamePort,   // STUN's change-IP alone, a route natwick's requests never take
};

// The largest datagram the server accepts, the protocol's message buffer;
// anything longer is dropped.
constexpr std::size_t kMaxRequestSize = NAT_MSG_BUFFER_SIZE;
// A receive buffer that also shows whether a datagram was longer than that.
constexpr std::size_t kReceiveBufferSize = kMaxRequestSize + 1;
// Room for any answer the server sends: one message buffer.
constexpr std::size_t kAnswerBufferSize = NAT_MSG_BUFFER_SIZE;

struct RequestInfo {
    uint32_t sequence;  // host order, all 32 bits
    uint32_t command;   // host order
    // A delayed mapping request's delay word, as received (the worker checks
    // its range), and the token in its reserved2 and reserved3 words (the
    // step checks it); 0 for every other request.
    uint32_t delaySeconds = 0;
    uint64_t token = 0;
};

// Checks one datagram of length bytes against every rule of a request but the
// answer size. Fills info (unless null) when the result is kAnswer.
Verdict CheckRequest(const uint8_t* datagram, std::size_t length, RequestInfo* info);

// CheckRequest on count datagrams at once (datagrams[i], lengths[i] bytes),
// for a caller that takes them in by the batch: verdicts[i] is what
// CheckRequest gives for datagram i, and infos[i] its info where that is
// kAnswer (unspecified otherwise). The digests of bodies other than the one
// that the library sends (whose trailer is known) are computed together,
// several bodies at a time.
void CheckRequests(const uint8_t* const datagrams[], const std::size_t lengths[], std::size_t count,
                   Verdict verdicts[], RequestInfo infos[]);
// How many requests CheckRequests digests in one pass (any count is accepted).
constexpr std::size_t kMaxCheckedRequests = 64;

struct Response {
    Verdict verdict;
    AnswerRoute route;   // meaningful only with kAnswer
    std::size_t length;  // answer bytes written; 0 unless kAnswer
    // The port at the sender's address that the answer goes to; 0: the port
    // the request came from (natwick's answers always go there).
    uint16_t port = 0;
};

// Builds the answer to a request that CheckRequest passed (info and its
// length) from senderAddress (numeric text) and senderPort into answer
// (capacity bytes): kAnswer, or kAmplification when it would be too large.
Response AnswerRequest(const RequestInfo& info, std::size_t requestLength,
                       const char* senderAddress, uint16_t senderPort, uint8_t* answer,
                       std::size_t capacity);

// AnswerRequest in two halves, for a caller that answers a batch: the answer
// with its trailer's 32 bytes left unwritten, then SignAnswers, which writes
// the trailers of count such answers (answers[i], lengths[i] bytes each, as
// the first half gave them), digesting several bodies at once.
Response AnswerRequestUnsigned(const RequestInfo& info, std::size_t requestLength,
                               const char* senderAddress, uint16_t senderPort, uint8_t* answer,
                               std::size_t capacity);
void SignAnswers(uint8_t* const answers[], const std::size_t lengths[], std::size_t count);
// How many answers SignAnswers digests in one pass (any count is accepted).
constexpr std::size_t kMaxSignedAnswers = 64;

// Decides on one datagram from senderAddress (numeric text) and senderPort,
// and with kAnswer writes the answer into answer (capacity bytes):
// CheckRequest, then AnswerRequest.
Response RespondToDatagram(const uint8_t* datagram, std::size_t length, const char* senderAddress,
                           uint16_t senderPort, uint8_t* answer, std::size_t capacity);

// True when an answer of answerLength bytes stays within 110% of its request.
bool AnswerSizeAllowed(std::size_t answerLength, std::size_t requestLength);
