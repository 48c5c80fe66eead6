// STUN datagrams written byte by byte from RFC 8489's wire format, apart
// from the server's codec (protocol/stun_message.h), so that a fault in the
// codec shows in the tests that play a STUN client; and a plain reader of
// the answers that those tests check. Every field is big-endian:
//
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  |0 0|     message type          |   length of the attributes    |  0
//  |        magic cookie 0x2112A442 (RFC 3489: part of the ID)     |  4
//  |                    transaction ID (96 bits)                   |  8
//  | attributes: type (16), length (16), value padded to 4 bytes   | 20
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stun_wire {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingIndication = 0x0011;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kAllocateRequest = 0x0003;  // TURN's

constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kResponseAddress = 0x0002;
constexpr uint16_t kChangeRequest = 0x0003;
constexpr uint16_t kSourceAddress = 0x0004;
constexpr uint16_t kChangedAddress = 0x0005;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPadding = 0x0026;
constexpr uint16_t kResponsePort = 0x0027;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kResponseOrigin = 0x802B;
constexpr uint16_t kOtherAddress = 0x802C;

struct Attribute {
    uint16_t type;
    Bytes value;
};

// The 16 bytes behind the length: the cookie and a 96-bit ID made from seed,
// or (classic, as RFC 3489 clients send) 128 bits of ID without the cookie.
Bytes Transaction(uint8_t seed, bool classic = false);
// A message of type with transaction and attributes, each padded with
// zeros; with fingerprint, FINGERPRINT last (the CRC-32 of what precedes it,
// XORed with 0x5354554E).
Bytes Message(uint16_t type, const Bytes& transaction, const std::vector<Attribute>& attributes,
              bool fingerprint = false);
// A Binding request with attributes, a transaction from seed.
Bytes BindingRequest(uint8_t seed, const std::vector<Attribute>& attributes = {},
                     bool fingerprint = false, bool classic = false);
// The values of CHANGE-REQUEST (flags 0x04 change IP, 0x02 change port) and
// of RESPONSE-PORT (a port and 2 bytes of padding).
Bytes ChangeFlags(uint32_t flags);
Bytes PortValue(uint16_t port);
// CRC-32 (reflected 0xEDB88320), bit by bit.
uint32_t Crc32(const uint8_t* data, std::size_t length);

// A message as read back: its type, transaction and attributes; ok is false
// when it is no well-formed STUN message.
struct Parsed {
    bool ok = false;
    uint16_t type = 0;
    Bytes transaction;
    std::vector<Attribute> attributes;
    bool fingerprintValid = false;  // a FINGERPRINT last, with the CRC of what precedes it
};
Parsed Parse(const Bytes& message);
// The first attribute of type; null when there is none.
const Attribute* Find(const Parsed& parsed, uint16_t type);
// The types of the attributes, in order.
std::vector<uint16_t> TypesOf(const Parsed& parsed);

// An address attribute read back, XOR-MAPPED-ADDRESS XORed back with the
// transaction: "127.0.0.1:3478" or "[::1]:3478"; "" when malformed.
std::string AddressText(const Attribute& attribute, const Bytes& transaction);

}  // namespace stun_wire
