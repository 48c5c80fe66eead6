// The message header, the request framers, the answer framer and the MD5 hex
// trailer that follows every body.
#include "protocol/framing.h"

#include <cstring>
#include <limits>

#include "osal.h"
#include "protocol/md5.h"
#include "protocol/request_body.h"
#include "protocol/standard_request.h"

std::atomic<uint16_t> g_msgSequence{1};

namespace {

// The header and the trailer around every body.
constexpr std::size_t kFrameSize = NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE;

// The next request sequence: one atomic step, so framings on several threads
// never share a value. Unsigned 16-bit arithmetic goes on with 0 after 65535.
uint16_t NextSequence(std::atomic<uint16_t>* counter)
{
    return static_cast<uint16_t>(counter->fetch_add(1) + 1);
}

// Every datagram, request or answer, starts with eight 32-bit words in network
// byte order (big-endian); the body and its digest trailer follow:
//
//   offset +------------+--------------------------------------------------+
//        0 | magic      | 9E BA AC E9                                      |
//        4 | msgVersion | 01 00 00 00                                      |
//        8 | sequence   | 00 00 + 16-bit counter (an answer echoes all 32) |
//       12 | reserved1  | 00 00 00 00; a delayed mapping request's delay   |
//       16 | command    | 00 00 08 11 answer; 00 00 08 12 to 14 requests;  |
//          |            | 00 00 08 20 delayed mapping request              |
//       20 | reserved2  | 00 00 00 00                                      |
//       24 | bodyLength | L                                                |
//       28 | reserved3  | 00 00 00 00                                      |
//          +------------+--------------------------------------------------+
//       32 | body       | L bytes of XML, no NUL                           |
//   32 + L | trailer    | 32 lowercase hex characters of the body's MD5    |
//          +------------+--------------------------------------------------+
void WriteHeader(uint8_t* datagram, uint32_t sequence, uint32_t command, uint32_t bodyLength)
{
    WriteHeaderWord(datagram, NAT_OFFSET_MAGIC, NAT_MSG_MAGIC);
    WriteHeaderWord(datagram, NAT_OFFSET_VERSION, NAT_MSG_VERSION);
    WriteHeaderWord(datagram, NAT_OFFSET_SEQUENCE, sequence);
    WriteHeaderWord(datagram, NAT_OFFSET_SEQUENCE + 4, 0);
    WriteHeaderWord(datagram, NAT_OFFSET_COMMAND, command);
    WriteHeaderWord(datagram, NAT_OFFSET_COMMAND + 4, 0);
    WriteHeaderWord(datagram, NAT_OFFSET_BODY_LENGTH, bodyLength);
    WriteHeaderWord(datagram, NAT_OFFSET_BODY_LENGTH + 4, 0);
}

// The word at offset in host order; the caller has checked that it lies
// within the datagram.
uint32_t WordAt(const uint8_t* datagram, std::size_t offset)
{
    uint32_t networkOrder;
    std::memcpy(&networkOrder, datagram + offset, sizeof networkOrder);
    return OSAL_Ntohl(networkOrder);
}

uint32_t WordOrZero(const uint8_t* datagram, std::size_t length, std::size_t offset)
{
    return length >= offset + 4 ? WordAt(datagram, offset) : 0;
}

// The body of every request that the library sends has a known trailer: a
// byte comparison stands in for its digest.
void WriteDigestHex(const uint8_t* body, std::size_t length, char* destination)
{
    if (IsStandardRequestBody(body, length)) {
        std::memcpy(destination, StandardRequestTrailer(), NAT_MSG_DIGEST_SIZE);
        return;
    }
    uint8_t digest[Md5::kDigestSize];
    Md5::Digest(body, length, digest);
    DigestToHex(digest, destination);
}

}  // namespace

void PackMappingReq(const char* devSerial, uint8_t* request, int32_t* requestLength)
{
    PackRequest(NAT_CMD_MAPPING_REQ, devSerial, &g_msgSequence, request, requestLength);
}

void PackChangeIpPortReq(const char* devSerial, uint8_t* request, int32_t* requestLength)
{
    PackRequest(NAT_CMD_CHANGE_IP_PORT_REQ, devSerial, &g_msgSequence, request, requestLength);
}

void PackChangePortReq(const char* devSerial, uint8_t* request, int32_t* requestLength)
{
    PackRequest(NAT_CMD_CHANGE_PORT_REQ, devSerial, &g_msgSequence, request, requestLength);
}

// The body is built before the counter moves; a body that could not be built
// leaves L at 0 and still takes a sequence value and a trailer.
uint32_t PackRequest(uint32_t command, const char* devSerial, std::atomic<uint16_t>* counter,
                     uint8_t* request, int32_t* requestLength)
{
    int32_t bodyLength = 0;
    uint8_t* body = request + NAT_MSG_HEADER_SIZE;
    BuildNatReq(&bodyLength, devSerial, reinterpret_cast<char*>(body));
    const uint16_t sequence = NextSequence(counter);
    WriteHeader(request, sequence, command, static_cast<uint32_t>(bodyLength));
    AppendBodyDigest(body, bodyLength, reinterpret_cast<char*>(body + bodyLength));
    *requestLength = bodyLength + static_cast<int32_t>(NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE);
    return sequence;
}

int32_t AppendBodyDigest(const uint8_t* body, int32_t length, char* destination)
{
    // A negative length, or a missing body of some length, names no bytes to
    // digest; like a missing destination it writes nothing.
    if (destination == nullptr || length < 0 || (body == nullptr && length != 0)) {
        return 0;
    }
    WriteDigestHex(body, static_cast<std::size_t>(length), destination);
    return 1;
}

void DigestToHex(const uint8_t* digest, char* hex)
{
    static const char kHexDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < Md5::kDigestSize; ++i) {
        hex[2 * i] = kHexDigits[digest[i] >> 4];
        hex[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
}

bool ReadHeaderWord(const uint8_t* datagram, std::size_t length, std::size_t offset,
                    uint32_t* value)
{
    // Written so that no sum can wrap around, whatever offset the caller gives.
    if (datagram == nullptr || value == nullptr || offset > length || length - offset < 4) {
        return false;
    }
    *value = WordAt(datagram, offset);
    return true;
}

bool CarriesSequence(const uint8_t* datagram, std::size_t length, uint32_t sequence,
                     uint32_t command)
{
    // Only the words up to the command must have arrived.
    constexpr std::size_t kThroughCommand = NAT_OFFSET_COMMAND + 4;
    NatHeaderWords header{};
    return ReadHeader(datagram, length, kThroughCommand, &header) && header.sequence == sequence &&
           header.command == command;
}

void WriteHeaderWord(uint8_t* datagram, std::size_t offset, uint32_t value)
{
    const uint32_t networkOrder = OSAL_Htonl(value);
    std::memcpy(datagram + offset, &networkOrder, sizeof networkOrder);
}

bool ReadHeader(const uint8_t* datagram, std::size_t length, std::size_t minimumLength,
                NatHeaderWords* words)
{
    if (datagram == nullptr || words == nullptr || length < minimumLength) {
        return false;
    }
    words->magic = WordOrZero(datagram, length, NAT_OFFSET_MAGIC);
    words->msgVersion = WordOrZero(datagram, length, NAT_OFFSET_VERSION);
    words->sequence = WordOrZero(datagram, length, NAT_OFFSET_SEQUENCE);
    words->reserved1 = WordOrZero(datagram, length, NAT_OFFSET_SEQUENCE + 4);
    words->command = WordOrZero(datagram, length, NAT_OFFSET_COMMAND);
    words->reserved2 = WordOrZero(datagram, length, NAT_OFFSET_COMMAND + 4);
    words->bodyLength = WordOrZero(datagram, length, NAT_OFFSET_BODY_LENGTH);
    words->reserved3 = WordOrZero(datagram, length, NAT_OFFSET_BODY_LENGTH + 4);
    return true;
}

bool BodyDigestMatches(const uint8_t* datagram, std::size_t length, std::size_t bodyLength)
{
    if (datagram == nullptr || length < kFrameSize || bodyLength > length - kFrameSize) {
        return false;
    }
    const uint8_t* body = datagram + NAT_MSG_HEADER_SIZE;
    char expected[NAT_MSG_DIGEST_SIZE];
    WriteDigestHex(body, bodyLength, expected);
    return std::memcmp(expected, body + bodyLength, NAT_MSG_DIGEST_SIZE) == 0;
}

std::size_t PackNatRspUnsigned(uint32_t sequence, const char* body, std::size_t bodyLength,
                               uint8_t* out, std::size_t capacity)
{
    if (out == nullptr || (body == nullptr && bodyLength != 0) || capacity < kFrameSize ||
        bodyLength > capacity - kFrameSize || bodyLength > std::numeric_limits<uint32_t>::max()) {
        return 0;
    }
    uint8_t* bodyStart = out + NAT_MSG_HEADER_SIZE;
    // The caller may have built the body in place, at out + 32; a body
    // elsewhere may still overlap it, hence memmove.
    if (bodyLength != 0 && body != reinterpret_cast<const char*>(bodyStart)) {
        std::memmove(bodyStart, body, bodyLength);
    }
    WriteHeader(out, sequence, NAT_CMD_RSP, static_cast<uint32_t>(bodyLength));
    return bodyLength + kFrameSize;
}

std::size_t PackNatRsp(uint32_t sequence, const char* body, std::size_t bodyLength, uint8_t* out,
                       std::size_t capacity)
{
    const std::size_t length = PackNatRspUnsigned(sequence, body, bodyLength, out, capacity);
    if (length != 0) {
        uint8_t* bodyStart = out + NAT_MSG_HEADER_SIZE;
        WriteDigestHex(bodyStart, bodyLength, reinterpret_cast<char*>(bodyStart + bodyLength));
    }
    return length;
}
