// STUN messages on the wire: RFC 8489, the attributes that RFC 5780 adds for
// NAT behaviour discovery, and the classic form of RFC 3489 that older
// clients still send. The header, a cursor over the attributes, the address
// attributes and the few others a Binding exchange carries, and a writer that
// frames a message attribute by attribute. Pure: bytes in, bytes out; no
// sockets, no clock. The server's STUN step answers with it; a client frames
// its requests and reads the answers with the same code.
//
// The header (RFC 8489 §5), 20 bytes, every field in network byte order:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |0 0|     STUN Message Type     |         Message Length        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  Magic Cookie (0x2112A442)                    |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                                                               |
//   |                     Transaction ID (96 bits)                  |
//   |                                                               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The message length counts the attributes behind the header: each a 16-bit
// type, a 16-bit length and its value, padded to a multiple of 4 bytes. An
// RFC 3489 client sends no cookie: its transaction ID is all 128 bits from
// byte 4 on, and an answer echoes them whole. So this code keeps bytes 4 to
// 19 as one 16-byte transaction, the cookie's word included; it is also the
// key that XOR-MAPPED-ADDRESS is XORed with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace stun {

constexpr uint32_t kMagicCookie = 0x2112A442u;
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kTransactionSize = 16;
constexpr std::size_t kAttributeHeaderSize = 4;
// FINGERPRINT is the CRC-32 of the message before it, XORed with this ("STUN").
constexpr uint32_t kFingerprintXor = 0x5354554Eu;

using Transaction = std::array<uint8_t, kTransactionSize>;

// The message type: a method, and a class in two bits spread among the
// method's (RFC 8489 §5).
enum class MessageClass : uint8_t { kRequest, kIndication, kSuccessResponse, kErrorResponse };
constexpr uint16_t kMethodBinding = 0x001;

uint16_t MessageType(uint16_t method, MessageClass messageClass);
MessageClass ClassOf(uint16_t type);
uint16_t MethodOf(uint16_t type);

// Attribute types. Below 0x8000 an agent must understand an attribute to
// take the message (comprehension-required); from 0x8000 on it may skip it.
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kResponseAddress = 0x0002;  // RFC 3489 only; RFC 8489 dropped it
constexpr uint16_t kChangeRequest = 0x0003;    // RFC 5780 (RFC 3489 before it)
constexpr uint16_t kSourceAddress = 0x0004;    // RFC 3489 only
constexpr uint16_t kChangedAddress = 0x0005;   // RFC 3489 only
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kRealm = 0x0014;
constexpr uint16_t kNonce = 0x0015;
constexpr uint16_t kMessageIntegritySha256 = 0x001C;
constexpr uint16_t kPasswordAlgorithm = 0x001D;
constexpr uint16_t kUserhash = 0x001E;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPadding = 0x0026;       // RFC 5780
constexpr uint16_t kResponsePort = 0x0027;  // RFC 5780
constexpr uint16_t kPasswordAlgorithms = 0x8002;
constexpr uint16_t kAlternateDomain = 0x8003;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kAlternateServer = 0x8023;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kResponseOrigin = 0x802B;  // RFC 5780
constexpr uint16_t kOtherAddress = 0x802C;    // RFC 5780

inline bool ComprehensionRequired(uint16_t type)
{
    return type < 0x8000;
}

// CHANGE-REQUEST's flags (RFC 5780 §7.2).
constexpr uint32_t kChangeIp = 0x04;
constexpr uint32_t kChangePort = 0x02;

// ERROR-CODE's codes that a Binding server sends.
constexpr uint16_t kBadRequest = 400;
constexpr uint16_t kUnknownAttribute = 420;

struct Header {
    uint16_t type = 0;
    uint16_t length = 0;        // the bytes of attributes behind the header
    Transaction transaction{};  // bytes 4 to 19: the cookie and the ID

    bool HasCookie() const;
};

enum class Framing {
    kMessage,  // a STUN message: its header and exactly length bytes of attributes
    kShort,    // fewer bytes than a header
    kNotStun,  // the first two bits are not zero
    kLength,   // a length that is not a multiple of 4, or not what follows the header
};

// Reads the header of a datagram of size bytes. Fills header whenever the
// datagram holds one (kMessage and kLength), so that a caller can tell a
// message with a wrong length that carries the cookie from anything else.
Framing ReadHeader(const uint8_t* datagram, std::size_t size, Header* header);

struct Attribute {
    uint16_t type = 0;
    uint16_t length = 0;
    const uint8_t* value = nullptr;
    std::size_t offset = 0;  // where its type lies in the message
};

// A cursor over the attributes of a message of size bytes, its header
// included: each Next checks that the attribute and its padding lie within
// the message before it gives the attribute.
class AttributeReader {
public:
    AttributeReader(const uint8_t* message, std::size_t size);

    enum class Step {
        kAttribute,  // attribute holds the next one
        kEnd,        // the message ends where the last attribute did
        kOverrun,    // an attribute runs past the end of the message
    };
    Step Next(Attribute* attribute);

private:
    const uint8_t* message_;
    std::size_t size_;
    std::size_t next_ = kHeaderSize;
};

// An address attribute's content: the family (kFamilyIpv4 or kFamilyIpv6),
// the port, and the address bytes in network order (the first 4 for IPv4).
constexpr uint8_t kFamilyIpv4 = 0x01;
constexpr uint8_t kFamilyIpv6 = 0x02;
struct Address {
    uint8_t family = kFamilyIpv4;
    uint16_t port = 0;
    std::array<uint8_t, 16> bytes{};

    std::size_t Size() const { return family == kFamilyIpv6 ? 16 : 4; }
    bool operator==(const Address& other) const;
};

// MAPPED-ADDRESS and the attributes of its form (RESPONSE-ORIGIN,
// OTHER-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS): false unless the value is
// a known family with an address of its size.
bool DecodeAddress(const Attribute& attribute, Address* address);
// XOR-MAPPED-ADDRESS: the port XORed with the cookie's high half, the address
// with the cookie (IPv4) or the cookie and the transaction ID (IPv6).
bool DecodeXorAddress(const Attribute& attribute, const Transaction& transaction, Address* address);
// ERROR-CODE: the code (class times 100 plus number); false unless it lies in 300..699.
bool DecodeErrorCode(const Attribute& attribute, uint16_t* code);
// CHANGE-REQUEST: its 32-bit flags; false unless the value is 4 bytes.
bool DecodeChangeRequest(const Attribute& attribute, uint32_t* flags);
// RESPONSE-PORT: a port and 2 bytes of padding (RFC 5780 §7.5); a value of
// the port's 2 bytes alone is taken too.
bool DecodeResponsePort(const Attribute& attribute, uint16_t* port);
// UNKNOWN-ATTRIBUTES: how many types it lists, and the index-th of them.
std::size_t UnknownAttributeCount(const Attribute& attribute);
uint16_t UnknownAttributeAt(const Attribute& attribute, std::size_t index);

// The FINGERPRINT value of a message whose first length bytes precede the
// attribute (its header's length already counting the attribute's 8 bytes).
uint32_t Fingerprint(const uint8_t* message, std::size_t length);
// Whether fingerprint, read from message, holds the value of the bytes before it.
bool FingerprintMatches(const uint8_t* message, const Attribute& fingerprint);

// Frames a message into a buffer of capacity bytes: Begin, then each
// attribute in its order, FINGERPRINT last; the header's length follows each
// attribute. Once anything does not fit, the writer writes nothing more and
// Size gives 0, so a caller checks once at the end.
class Writer {
public:
    Writer(uint8_t* buffer, std::size_t capacity);

    // The header: type, no attributes yet, and the transaction (cookie and ID).
    void Begin(uint16_t type, const Transaction& transaction);
    void AddAddress(uint16_t type, const Address& address);
    void AddXorAddress(uint16_t type, const Address& address);
    // ERROR-CODE with code (300..699) and a reason phrase of reasonLength bytes.
    void AddErrorCode(uint16_t code, const char* reason, std::size_t reasonLength);
    // UNKNOWN-ATTRIBUTES listing count types, padded with zeros as RFC 8489
    // pads every attribute (RFC 3489 repeated one instead; its clients read both).
    void AddUnknownAttributes(const uint16_t* types, std::size_t count);
    void AddChangeRequest(uint32_t flags);
    void AddResponsePort(uint16_t port);
    // PADDING of length zero bytes.
    void AddPadding(std::size_t length);
    // Any attribute whose value is length bytes as given (SOFTWARE, USERNAME, ...).
    void AddBytes(uint16_t type, const uint8_t* value, std::size_t length);
    void AddFingerprint();

    // The message's bytes so far; 0 once anything did not fit.
    std::size_t Size() const { return failed_ ? 0 : size_; }

private:
    // Room for an attribute of type with a value of length bytes, its padding
    // zeroed and the header's length updated; null when it does not fit.
    uint8_t* Reserve(uint16_t type, std::size_t length);

    uint8_t* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    bool failed_ = false;
};

}  // namespace stun
