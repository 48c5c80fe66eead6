// Datagrams of the detection protocol written byte by byte from the wire
// format, apart from the library's framing and body writers, so that a fault
// in those shows in the tests that play the server (the scripted responder)
// and in those that play the client (the server's tests).
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                     magic (0x9EBAACE9)                        |  0
// |                   msgVersion (0x01000000)                     |  4
// |                          sequence                             |  8
// |                         reserved1 (0)                         | 12
// |                           command                             | 16
// |                         reserved2 (0)                         | 20
// |                         bodyLength                            | 24
// |                         reserved3 (0)                         | 28
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | body (bodyLength bytes of XML), then its MD5 as 32 lowercase  |
// | hexadecimal characters                                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// Every word is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0x9EBAACE9u;
constexpr uint32_t kVersion = 0x01000000u;
constexpr uint32_t kAnswer = 2065;
constexpr uint32_t kMappingRequest = 2066;
constexpr uint32_t kChangeAddressRequest = 2067;
constexpr uint32_t kChangePortRequest = 2068;
constexpr std::size_t kSequenceOffset = 8;
constexpr std::size_t kCommandOffset = 16;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDigestSize = 32;

// The header's words as they go on the wire.
struct Header {
    uint32_t magic = kMagic;
    uint32_t version = kVersion;
    uint32_t sequence = 0;
    uint32_t command = kAnswer;
    // Added to the true body length when the header is written.
    int32_t bodyLengthSkew = 0;
};

// The 32 header bytes for a body of bodyLength bytes.
Bytes HeaderBytes(const Header& header, std::size_t bodyLength);
// The header, the body and the body's digest trailer.
Bytes Framed(const Header& header, const std::string& body);
// The MD5 of body (RFC 1321) as 32 lowercase hexadecimal characters.
std::string DigestHex(const std::string& body);

// An answer's body as the server writes it:
// <Response><Client Address="address" Port="port"/></Response>, the address
// escaped as an XML attribute value.
std::string AnswerBody(const std::string& address, uint16_t port);
// The body of every request the client sends: an empty device serial, 85 bytes.
std::string ClientRequestBody();

// The big-endian word at offset, which must lie within bytes.
uint32_t WordAt(const Bytes& bytes, std::size_t offset);
// The same, or 0 when the word does not lie wholly within bytes.
uint32_t WordOrZero(const Bytes& bytes, std::size_t offset);

}  // namespace wire
