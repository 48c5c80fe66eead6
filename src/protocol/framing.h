// The 32-byte message header, the request framers and the digest trailer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t NAT_MSG_MAGIC = 0x9EBAACE9u;
constexpr uint32_t NAT_MSG_VERSION = 0x01000000u;

constexpr uint32_t NAT_CMD_RSP = 2065;
constexpr uint32_t NAT_CMD_MAPPING_REQ = 2066;
constexpr uint32_t NAT_CMD_CHANGE_IP_PORT_REQ = 2067;
constexpr uint32_t NAT_CMD_CHANGE_PORT_REQ = 2068;
// natwick's own request, apart from the four above: a mapping request that
// the server answers after the delay in its reserved1 word (delayed_request.h).
constexpr uint32_t NAT_CMD_DELAYED_MAPPING_REQ = 2080;

constexpr std::size_t NAT_MSG_HEADER_SIZE = 32;
constexpr std::size_t NAT_MSG_DIGEST_SIZE = 32;
constexpr std::size_t NAT_MSG_BUFFER_SIZE = 1024;
// The largest body that leaves room for the header and trailer in one buffer.
constexpr std::size_t NAT_MSG_MAX_BODY =
    NAT_MSG_BUFFER_SIZE - NAT_MSG_HEADER_SIZE - NAT_MSG_DIGEST_SIZE;

// Byte offsets of the header words.
constexpr std::size_t NAT_OFFSET_MAGIC = 0;
constexpr std::size_t NAT_OFFSET_VERSION = 4;
constexpr std::size_t NAT_OFFSET_SEQUENCE = 8;
constexpr std::size_t NAT_OFFSET_DELAY = 12;  // reserved1; a delayed mapping request's delay
constexpr std::size_t NAT_OFFSET_COMMAND = 16;
constexpr std::size_t NAT_OFFSET_BODY_LENGTH = 24;

// The in-memory form of the header: each word in network byte order.
struct NatMsgHeader {
    uint32_t magic;
    uint32_t msgVersion;
    uint32_t sequence;
    uint32_t reserved1;
    uint32_t command;
    uint32_t reserved2;
    uint32_t bodyLength;
    uint32_t reserved3;
};
static_assert(sizeof(NatMsgHeader) == NAT_MSG_HEADER_SIZE, "the header is 32 bytes");

// The same eight words as ReadHeader gives them: each in host order, ready to
// be compared with the constants above.
struct NatHeaderWords {
    uint32_t magic;
    uint32_t msgVersion;
    uint32_t sequence;
    uint32_t reserved1;
    uint32_t command;
    uint32_t reserved2;
    uint32_t bodyLength;
    uint32_t reserved3;
};

// The request counter: 1 at load, advanced by every framing.
extern std::atomic<uint16_t> g_msgSequence;

// Frame a request for the device serial text into request (1024 bytes, from
// offset 0) and store the datagram's length in requestLength. Their sequence
// comes from g_msgSequence.
void PackMappingReq(const char* devSerial, uint8_t* request, int32_t* requestLength);
void PackChangeIpPortReq(const char* devSerial, uint8_t* request, int32_t* requestLength);
void PackChangePortReq(const char* devSerial, uint8_t* request, int32_t* requestLength);
// Frames a request of the given command as the framers above do, with the
// next value of counter as its sequence: a counter of its own, starting at 1,
// advances the same way as g_msgSequence. Gives the sequence word written.
uint32_t PackRequest(uint32_t command, const char* devSerial, std::atomic<uint16_t>* counter,
                     uint8_t* request, int32_t* requestLength);

// Writes the 32 lowercase hex characters of the MD5 of body at destination
// (no NUL) and gives 1; a null destination gives 0.
int32_t AppendBodyDigest(const uint8_t* body, int32_t length, char* destination);
// Writes the 32 lowercase hex characters of a 16-byte digest (no NUL).
void DigestToHex(const uint8_t* digest, char* hex);

// Reads the header word at offset from a datagram of length bytes, in host
// order. Returns false when the word does not lie within the datagram.
bool ReadHeaderWord(const uint8_t* datagram, std::size_t length, std::size_t offset,
                    uint32_t* value);
// True when the datagram's sequence and command words both lie within its
// length bytes and equal sequence and command: how an answer, or any
// datagram that echoes a request, is recognised.
bool CarriesSequence(const uint8_t* datagram, std::size_t length, uint32_t sequence,
                     uint32_t command);
// Writes a header word, given in host order, at offset.
void WriteHeaderWord(uint8_t* datagram, std::size_t offset, uint32_t value);

// Reads the header of a datagram of length bytes into words, in host order.
// Fails, leaving words alone, when the datagram is null or shorter than
// minimumLength; a caller that needs every word passes NAT_MSG_HEADER_SIZE.
// A word that does not lie wholly within the datagram reads as 0.
bool ReadHeader(const uint8_t* datagram, std::size_t length, std::size_t minimumLength,
                NatHeaderWords* words);

// True when a datagram of length bytes holds, behind its header, a body of
// bodyLength bytes followed by exactly the trailer that AppendBodyDigest
// writes for it (lowercase hex); false when body and trailer overrun length.
bool BodyDigestMatches(const uint8_t* datagram, std::size_t length, std::size_t bodyLength);

// Frames an answer (NAT_CMD_RSP, the given sequence, the body and its trailer)
// into out. Returns the datagram's length, or 0 when it does not fit capacity.
std::size_t PackNatRsp(uint32_t sequence, const char* body, std::size_t bodyLength, uint8_t* out,
                       std::size_t capacity);

// As PackNatRsp, but leaves the trailer's 32 bytes unwritten (the answer
// unsigned), for a caller that digests many answers at once.
std::size_t PackNatRspUnsigned(uint32_t sequence, const char* body, std::size_t bodyLength,
                               uint8_t* out, std::size_t capacity);
