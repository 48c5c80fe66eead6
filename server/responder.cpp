/*
 * Decides whether one datagram is a request to answer and, if so, writes the answer.
 * RespondToDatagram first runs CheckRequest, which tests size, magic, version, command, body
 * length and digest in that order and returns the first failure. It then builds the body in a
 * local buffer, packs it into the caller's buffer and holds the result to the size limit. Nothing
 * is kept between calls.
 */
#include "responder.h"

#include <cstring>

#include "protocol/framing.h"
#include "protocol/response_body.h"

namespace {

constexpr std::size_t kSmallestRequest = NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE;

bool IsRequestCommand(uint32_t command)
{
    return command == NAT_CMD_MAPPING_REQ || command == NAT_CMD_CHANGE_IP_PORT_REQ ||
           command == NAT_CMD_CHANGE_PORT_REQ;
}

// The trailer must be exactly what the library itself appends: lowercase hex.
bool DigestMatches(const uint8_t* datagram, std::size_t bodyLength)
{
    char expected[NAT_MSG_DIGEST_SIZE];
    const uint8_t* body = datagram + NAT_MSG_HEADER_SIZE;
    // The cast cannot lose bits: CheckRequest has already bounded the length by kMaxRequestSize
    // and matched it to the datagram, which also keeps the trailer read below inside the buffer.
    AppendBodyDigest(body, static_cast<int32_t>(bodyLength), expected);
    return std::memcmp(expected, body + bodyLength, NAT_MSG_DIGEST_SIZE) == 0;
}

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

Response Drop(Verdict verdict)
{
    return Response{verdict, AnswerRoute::kSameSocket, 0};
}

}  // namespace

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
    // Reached only by a value that is no enumerator; without a default label, compilers can warn
    // when a new verdict has no case.
    return "unknown";
}

Verdict CheckRequest(const uint8_t* datagram, std::size_t length, RequestInfo* info)
{
    if (datagram == nullptr || length < kSmallestRequest) {
        return Verdict::kShort;
    }
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t sequence = 0;
    uint32_t command = 0;
    uint32_t bodyLength = 0;
    // The length check above keeps every header word within the datagram.
    ReadHeaderWord(datagram, length, NAT_OFFSET_MAGIC, &magic);
    ReadHeaderWord(datagram, length, NAT_OFFSET_VERSION, &version);
    ReadHeaderWord(datagram, length, NAT_OFFSET_SEQUENCE, &sequence);
    ReadHeaderWord(datagram, length, NAT_OFFSET_COMMAND, &command);
    ReadHeaderWord(datagram, length, NAT_OFFSET_BODY_LENGTH, &bodyLength);
    if (magic != NAT_MSG_MAGIC) {
        return Verdict::kMagic;
    }
    if (version != NAT_MSG_VERSION) {
        return Verdict::kVersion;
    }
    if (!IsRequestCommand(command)) {
        return Verdict::kCommand;
    }
    // The subtraction cannot wrap, because shorter datagrams returned kShort above. This test must
    // precede the digest, which reads as many bytes as bodyLength says.
    if (length > kMaxRequestSize || bodyLength != length - kSmallestRequest) {
        return Verdict::kLength;
    }
    if (!DigestMatches(datagram, bodyLength)) {
        return Verdict::kDigest;
    }
    if (info != nullptr) {
        *info = RequestInfo{sequence, command};
    }
    return Verdict::kAnswer;
}

bool AnswerSizeAllowed(std::size_t answerLength, std::size_t requestLength)
{
    // The 110% limit in whole numbers: a 100-byte request allows a 110-byte answer (1100 <= 1100)
    // but not 111 bytes (1110 > 1100).
    return answerLength * 10 <= requestLength * 11;
}

Response RespondToDatagram(const uint8_t* datagram, std::size_t length, const char* senderAddress,
                           uint16_t senderPort, uint8_t* answer, std::size_t capacity)
{
    RequestInfo info{};
    Verdict verdict = CheckRequest(datagram, length, &info);
    if (verdict != Verdict::kAnswer) {
        return Drop(verdict);
    }
    char body[kAnswerBufferSize];
    std::size_t bodyLength = BuildNatRsp(senderAddress, senderPort, body, sizeof body);
    // An answer that cannot even be built is larger than any the server may send.
    std::size_t answerLength =
        bodyLength == 0 ? 0 : PackNatRsp(info.sequence, body, bodyLength, answer, capacity);
    // Zero needs its own test, since a length of 0 would pass the size rule and go out as an
    // answer.
    if (answerLength == 0 || !AnswerSizeAllowed(answerLength, length)) {
        return Drop(Verdict::kAmplification);
    }
    return Response{Verdict::kAnswer, RouteFor(info.command), answerLength};
}
