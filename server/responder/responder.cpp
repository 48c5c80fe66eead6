/*
 * Decides whether a datagram is a well-formed request and builds the answer to it, one at a time
 * or in batches. Checking runs from the cheap header rules to the digest, and hands a RequestInfo
 * on to the answering step. Answers are built without their digest trailer first and signed
 * afterwards, so that a batch can share the MD5 lanes. Nothing is kept between calls: results go
 * to the caller's buffers.
 */
#include "server/responder/responder.h"

#include <cstring>

#include "protocol/delayed_request.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"
#include "protocol/standard_request.h"
#include "server/responder/md5_lanes.h"

namespace {

// The size of a request with an empty body, so a datagram's length less this is its body length.
constexpr std::size_t kSmallestRequest = NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE;

bool IsRequestCommand(uint32_t command)
{
    return command == NAT_CMD_MAPPING_REQ || command == NAT_CMD_CHANGE_IP_PORT_REQ ||
           command == NAT_CMD_CHANGE_PORT_REQ || command == NAT_CMD_DELAYED_MAPPING_REQ;
}

// Plain and delayed mapping requests both take the default and are answered from the socket that
// received them.
AnswerRoute RouteFor(uint32_t command)
{
    switch (command) {
        case NAT_CMD_CHANGE_IP_PORT_REQ:
            return AnswerRoute::kOtherAddressOtherPort;
        case NAT_CMD_CHANGE_PORT_REQ:
            return AnswerRoute::kSameAddressOtherPort;
        default:
            return AnswerRoute::kSameSocket;
    }
}

// The route is only a filler here; a length of 0 means there is nothing to send.
Response Drop(Verdict verdict)
{
    return Response{verdict, AnswerRoute::kSameSocket, 0};
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a verdict
// without a name.
const char* VerdictName(Verdict verdict)
{
    switch (verdict) {
        case Verdict::kAnswer:
            return "answered";
        case Verdict::kShort:
            return "short";
        case Verdict::kMagic:
            return "magic";
        case Verdict::kVersion:
            return "version";
        case Verdict::kCommand:
            return "command";
        case Verdict::kLength:
            return "length";
        case Verdict::kDigest:
            return "digest";
        case Verdict::kAmplification:
            return "amplification";
    }
    return "unknown";
}

namespace {

// Every rule of a request but its digest; fills header.
Verdict CheckFrame(const uint8_t* datagram, std::size_t length, NatHeaderWords* header)
{
    // Shorter than a header and a digest trailer: no request, whatever it holds.
    if (!ReadHeader(datagram, length, kSmallestRequest, header)) {
        return Verdict::kShort;
    }
    if (header->magic != NAT_MSG_MAGIC) {
        return Verdict::kMagic;
    }
    if (header->msgVersion != NAT_MSG_VERSION) {
        return Verdict::kVersion;
    }
    if (!IsRequestCommand(header->command)) {
        return Verdict::kCommand;
    }
    // The declared body must fill the datagram exactly, so surplus bytes are refused as well as
    // missing ones. The subtraction cannot wrap, because shorter datagrams have already returned
    // kShort.
    if (length > kMaxRequestSize || header->bodyLength != length - kSmallestRequest) {
        return Verdict::kLength;
    }
    // Provisional: the digest is still unchecked, and the callers turn this into kDigest when the
    // trailer differs.
    return Verdict::kAnswer;
}

RequestInfo InfoOf(const NatHeaderWords& header)
{
    // reserved1 is passed on for the delayed command alone; for the others its content is ignored
    // and reads as 0.
    const bool delayed = header.command == NAT_CMD_DELAYED_MAPPING_REQ;
    return RequestInfo{header.sequence, header.command, delayed ? header.reserved1 : 0};
}

}  // namespace

// Writes info only for an accepted request, and info may be null when the caller wants just the
// verdict.
Verdict CheckRequest(const uint8_t* datagram, std::size_t length, RequestInfo* info)
{
    NatHeaderWords header{};
    const Verdict verdict = CheckFrame(datagram, length, &header);
    if (verdict != Verdict::kAnswer) {
        return verdict;
    }
    // The trailer must be exactly what the library itself appends: lowercase hex.
    if (!BodyDigestMatches(datagram, length, header.bodyLength)) {
        return Verdict::kDigest;
    }
    if (info != nullptr) {
        *info = InfoOf(header);
    }
    return Verdict::kAnswer;
}

// Gives the verdicts of CheckRequest, but computes the digests together. Unlike there, infos[i] is
// filled before the digest is checked, so it counts only where verdicts[i] is kAnswer; after a
// frame error it is left untouched.
void CheckRequests(const uint8_t* const datagrams[], const std::size_t lengths[], std::size_t count,
                   Verdict verdicts[], RequestInfo infos[])
{
    // The requests whose frames pass, in groups of up to kMaxCheckedRequests.
    std::size_t framed[kMaxCheckedRequests];
    const uint8_t* bodies[kMaxCheckedRequests];
    std::size_t bodyLengths[kMaxCheckedRequests];
    uint8_t digests[kMaxCheckedRequests][Md5::kDigestSize];
    for (std::size_t first = 0; first < count; first += kMaxCheckedRequests) {
        // Comparing what remains, rather than first plus the limit, cannot overflow. If the limit
        // were 32, a count of 70 would give the ranges 0-31, 32-63 and 64-69.
        const std::size_t end =
            count - first < kMaxCheckedRequests ? count : first + kMaxCheckedRequests;
        std::size_t digested = 0;
        for (std::size_t i = first; i < end; ++i) {
            NatHeaderWords header{};
            verdicts[i] = CheckFrame(datagrams[i], lengths[i], &header);
            if (verdicts[i] != Verdict::kAnswer) {
                continue;
            }
            infos[i] = InfoOf(header);
            const uint8_t* body = datagrams[i] + NAT_MSG_HEADER_SIZE;
            // A standard body needs no MD5 at all: comparing with the fixed trailer settles it,
            // and it stays out of the digest group.
            if (IsStandardRequestBody(body, header.bodyLength)) {
                // Every request that the library sends: its trailer is known.
                if (std::memcmp(StandardRequestTrailer(), body + header.bodyLength,
                                NAT_MSG_DIGEST_SIZE) != 0) {
                    verdicts[i] = Verdict::kDigest;
                }
                continue;
            }
            // The group is packed without gaps, so framed leads back to the datagram: if only 0, 2
            // and 3 need a digest, digest 1 belongs to datagram 2.
            framed[digested] = i;
            bodies[digested] = body;
            bodyLengths[digested] = header.bodyLength;
            ++digested;
        }
        Md5DigestLanes(bodies, bodyLengths, digested, digests);
        for (std::size_t k = 0; k < digested; ++k) {
            // The trailer must be exactly what the library itself appends: lowercase hex.
            char expected[NAT_MSG_DIGEST_SIZE];
            DigestToHex(digests[k], expected);
            const std::size_t i = framed[k];
            if (std::memcmp(expected, bodies[k] + bodyLengths[k], NAT_MSG_DIGEST_SIZE) != 0) {
                verdicts[i] = Verdict::kDigest;
            }
        }
    }
}

// Allows an answer at most a tenth larger than its request, in whole numbers: for 100 bytes, 110
// pass (1100 <= 1100) and 111 do not (1110 > 1100).
bool AnswerSizeAllowed(std::size_t answerLength, std::size_t requestLength)
{
    return answerLength * 10 <= requestLength * 11;
}

// Here length is the size of the request datagram, the yardstick for the answer. An accepted
// answer must still go through SignAnswers before it is sent.
Response AnswerRequestUnsigned(const RequestInfo& info, std::size_t length,
                               const char* senderAddress, uint16_t senderPort, uint8_t* answer,
                               std::size_t capacity)
{
    // The body is written in place, behind the header, and framed there.
    std::size_t bodyLength = 0;
    // Without this test the body capacity computed below would wrap around to a huge value for a
    // small buffer.
    if (answer != nullptr && capacity >= NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE) {
        char* body = reinterpret_cast<char*>(answer + NAT_MSG_HEADER_SIZE);
        bodyLength = BuildNatRsp(senderAddress, senderPort, body,
                                 capacity - NAT_MSG_HEADER_SIZE - NAT_MSG_DIGEST_SIZE);
    }
    // An answer that cannot even be built is larger than any the server may send.
    std::size_t answerLength =
        bodyLength == 0 ? 0
                        : PackNatRspUnsigned(info.sequence,
                                             reinterpret_cast<char*>(answer) + NAT_MSG_HEADER_SIZE,
                                             bodyLength, answer, capacity);
    // Zero needs its own test, since the size rule alone would let it pass.
    if (answerLength == 0 || !AnswerSizeAllowed(answerLength, length)) {
        return Drop(Verdict::kAmplification);
    }
    return Response{Verdict::kAnswer, RouteFor(info.command), answerLength};
}

// Each length must be that of a whole answer, trailer included, or the body length wraps around.
// The digest covers the body only, and its hex text fills the last NAT_MSG_DIGEST_SIZE bytes, so
// lengths stay as they were.
void SignAnswers(uint8_t* const answers[], const std::size_t lengths[], std::size_t count)
{
    const uint8_t* bodies[kMaxSignedAnswers];
    std::size_t bodyLengths[kMaxSignedAnswers];
    uint8_t digests[kMaxSignedAnswers][Md5::kDigestSize];
    for (std::size_t first = 0; first < count; first += kMaxSignedAnswers) {
        const std::size_t part =
            count - first < kMaxSignedAnswers ? count - first : kMaxSignedAnswers;
        for (std::size_t i = 0; i < part; ++i) {
            bodies[i] = answers[first + i] + NAT_MSG_HEADER_SIZE;
            bodyLengths[i] = lengths[first + i] - NAT_MSG_HEADER_SIZE - NAT_MSG_DIGEST_SIZE;
        }
        Md5DigestLanes(bodies, bodyLengths, part, digests);
        for (std::size_t i = 0; i < part; ++i) {
            DigestToHex(digests[i],
                        reinterpret_cast<char*>(answers[first + i] + lengths[first + i] -
                                                NAT_MSG_DIGEST_SIZE));
        }
    }
}

Response AnswerRequest(const RequestInfo& info, std::size_t length, const char* senderAddress,
                       uint16_t senderPort, uint8_t* answer, std::size_t capacity)
{
    const Response response =
        AnswerRequestUnsigned(info, length, senderAddress, senderPort, answer, capacity);
    // A dropped response has length 0 and must not reach SignAnswers.
    if (response.verdict == Verdict::kAnswer) {
        SignAnswers(&answer, &response.length, 1);
    }
    return response;
}

Response RespondToDatagram(const uint8_t* datagram, std::size_t length, const char* senderAddress,
                           uint16_t senderPort, uint8_t* answer, std::size_t capacity)
{
    RequestInfo info{};
    Verdict verdict = CheckRequest(datagram, length, &info);
    if (verdict != Verdict::kAnswer) {
        return Drop(verdict);
    }
    return AnswerRequest(info, length, senderAddress, senderPort, answer, capacity);
}
