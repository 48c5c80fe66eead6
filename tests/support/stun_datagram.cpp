/*
 * Builds STUN messages into byte vectors and reads them back, without any state shared between
 * calls. Message writes the header with a length of zero, appends the padded attributes and fills
 * in the length at the end, since only then is the size known. BindingRequest is Message with a
 * transaction that Transaction derives from a seed, so equal arguments give equal bytes. Parse
 * undoes this and checks the same CRC that Message writes; Find, TypesOf and AddressText work on
 * its result.
 */
#include "support/stun_datagram.h"

#include <cstdio>
#include <string>

namespace stun_wire {

namespace {

void Put16(Bytes* bytes, uint16_t value)
{
    bytes->push_back(static_cast<uint8_t>(value >> 8));
    bytes->push_back(static_cast<uint8_t>(value));
}

void Put32(Bytes* bytes, uint32_t value)
{
    Put16(bytes, static_cast<uint16_t>(value >> 16));
    Put16(bytes, static_cast<uint16_t>(value));
}

// Does not check the range: the caller makes sure that offset + 1 lies within bytes.
uint16_t Get16(const Bytes& bytes, std::size_t offset)
{
    return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

uint32_t Get32(const Bytes& bytes, std::size_t offset)
{
    return (uint32_t{Get16(bytes, offset)} << 16) | Get16(bytes, offset + 2);
}

// Call it once all attributes are in place; the 20 header bytes do not count, so a message of 28
// bytes gets length 8.
void SetLength(Bytes* message)
{
    const auto length = static_cast<uint16_t>(message->size() - 20);
    (*message)[2] = static_cast<uint8_t>(length >> 8);
    (*message)[3] = static_cast<uint8_t>(length);
}

}  // namespace

Bytes Transaction(uint8_t seed, bool classic)
{
    Bytes transaction;
    if (!classic) {
        Put32(&transaction, 0x2112A442u);
    }
    while (transaction.size() < 16) {
        // The position enters the value, so neighbouring bytes differ. With seed 1 the first ID
        // byte behind the cookie is 1 + 17 * 4 = 69, the next 86; the cast wraps larger sums at
        // 256.
        transaction.push_back(static_cast<uint8_t>(seed + 17 * transaction.size()));
    }
    return transaction;
}

uint32_t Crc32(const uint8_t* data, std::size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is applied only for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

Bytes Message(uint16_t type, const Bytes& transaction, const std::vector<Attribute>& attributes,
              bool fingerprint)
{
    Bytes message;
    Put16(&message, type);
    Put16(&message, 0);
    message.insert(message.end(), transaction.begin(), transaction.end());
    for (const Attribute& attribute : attributes) {
        Put16(&message, attribute.type);
        // The length is that of the bare value: one of 5 bytes is announced as 5 and followed by 3
        // zeros.
        Put16(&message, static_cast<uint16_t>(attribute.value.size()));
        message.insert(message.end(), attribute.value.begin(), attribute.value.end());
        // Aligning the whole message aligns the value too, because the header's 20 bytes and each
        // attribute's 4 are multiples of 4; this relies on a transaction of 16 bytes.
        while (message.size() % 4 != 0) {
            message.push_back(0);
        }
    }
    if (fingerprint) {
        Put16(&message, kFingerprint);
        Put16(&message, 4);
        Put32(&message, 0);
        // The CRC covers the header, so the length must already include the 8 bytes of FINGERPRINT
        // before it is computed.
        SetLength(&message);
        const std::size_t before = message.size() - 8;
        const uint32_t crc = Crc32(message.data(), before) ^ 0x5354554Eu;
        // Drops the four placeholder zeros so that the CRC takes their place and the length stays
        // right.
        message.resize(message.size() - 4);
        Put32(&message, crc);
        return message;
    }
    SetLength(&message);
    return message;
}

Bytes BindingRequest(uint8_t seed, const std::vector<Attribute>& attributes, bool fingerprint,
                     bool classic)
{
    return Message(kBindingRequest, Transaction(seed, classic), attributes, fingerprint);
}

Bytes ChangeFlags(uint32_t flags)
{
    Bytes value;
    Put32(&value, flags);
    return value;
}

Bytes PortValue(uint16_t port)
{
    Bytes value;
    Put16(&value, port);
    Put16(&value, 0);
    return value;
}

Parsed Parse(const Bytes& message)
{
    Parsed parsed;
    // The size test comes first, as the other two read header bytes. The length must match
    // exactly, so trailing bytes are refused as well.
    if (message.size() < 20 || (message[0] & 0xC0) != 0 ||
        Get16(message, 2) != message.size() - 20) {
        return parsed;
    }
    parsed.type = Get16(message, 0);
    parsed.transaction.assign(message.begin() + 4, message.begin() + 20);
    std::size_t offset = 20;
    while (offset + 4 <= message.size()) {
        const uint16_t type = Get16(message, offset);
        const uint16_t length = Get16(message, offset + 2);
        // Checked before the value is copied. On failure ok stays false, but the attributes read
        // so far remain in the result.
        if (offset + 4 + length > message.size()) {
            return parsed;
        }
        parsed.attributes.push_back(
            {type, Bytes(message.begin() + offset + 4, message.begin() + offset + 4 + length)});
        // A bad or misplaced FINGERPRINT leaves only fingerprintValid false; it does not affect
        // ok.
        if (type == kFingerprint && length == 4 && offset + 8 == message.size()) {
            parsed.fingerprintValid =
                Get32(message, offset + 4) == (Crc32(message.data(), offset) ^ 0x5354554Eu);
        }
        // Rounds the value up to 4 bytes: length 5 advances by 4 + 8 = 12.
        offset += 4 + (length + 3) / 4 * 4;
    }
    // Fails when 1 to 3 bytes are left over, or when the last value lacks its padding and offset
    // has passed the end.
    parsed.ok = offset == message.size();
    return parsed;
}

// The pointer leads into parsed, so it must not outlive it.
const Attribute* Find(const Parsed& parsed, uint16_t type)
{
    for (const Attribute& attribute : parsed.attributes) {
        if (attribute.type == type) {
            return &attribute;
        }
    }
    return nullptr;
}

std::vector<uint16_t> TypesOf(const Parsed& parsed)
{
    std::vector<uint16_t> types;
    for (const Attribute& attribute : parsed.attributes) {
        types.push_back(attribute.type);
    }
    return types;
}

std::string AddressText(const Attribute& attribute, const Bytes& transaction)
{
    const Bytes& value = attribute.value;
    const bool xored = attribute.type == kXorMappedAddress;
    // Four bytes (one unused, the family, the port) come before an address of 4 or 16 bytes; the
    // family must then agree with the size.
    if (value.size() != 8 && value.size() != 20) {
        return "";
    }
    const bool ipv6 = value[1] == 0x02;
    if ((ipv6 ? 20u : 8u) != value.size() || (value[1] != 0x01 && !ipv6)) {
        return "";
    }
    uint16_t port = Get16(value, 2);
    Bytes address(value.begin() + 4, value.end());
    if (xored) {
        // Port 3478 (0x0D96) travels as 0x2C84 when the transaction starts with 0x2112. The
        // address is XORed from the transaction's first byte on, so IPv6 needs all 16 of them.
        port = static_cast<uint16_t>(port ^ Get16(transaction, 0));
        for (std::size_t i = 0; i < address.size(); ++i) {
            address[i] = static_cast<uint8_t>(address[i] ^ transaction[i]);
        }
    }
    char text[64];
    if (!ipv6) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address[0], address[1], address[2],
                      address[3], port);
        return text;
    }
    std::string hex = "[";
    for (std::size_t i = 0; i < 16; i += 2) {
        // Each group loses its leading zeros but no run of zero groups is shortened: ::1 gives
        // 0:0:0:0:0:0:0:1.
        std::snprintf(text, sizeof text, "%s%x", i == 0 ? "" : ":",
                      static_cast<unsigned>((address[i] << 8) | address[i + 1]));
        hex += text;
    }
    std::snprintf(text, sizeof text, "]:%u", port);
    return hex + text;
}

}  // namespace stun_wire
