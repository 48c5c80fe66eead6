#include "protocol/stun_message.h"

#include <cstring>

#include "protocol/crc32.h"

namespace stun {

namespace {

constexpr std::size_t kIpv4ValueSize = 8;   // reserved, family, port, 4 address bytes
constexpr std::size_t kIpv6ValueSize = 20;  // reserved, family, port, 16 address bytes
constexpr std::size_t kLargestValue = 0xFFFF;

uint16_t Read16(const uint8_t* bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t Read32(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

void Write16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void Write32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

std::size_t Padded(std::size_t length)
{
    return (length + 3) & ~std::size_t{3};
}

// The family byte and the size of an address value of that family; 0 for
// any other family.
std::size_t AddressValueSize(uint8_t family)
{
    if (family == kFamilyIpv4) {
        return kIpv4ValueSize;
    }
    return family == kFamilyIpv6 ? kIpv6ValueSize : 0;
}

}  // namespace

// The type's bits, from the top (RFC 8489 §5):
// M11 M10 M9 M8 M7 C1 M6 M5 M4 C0 M3 M2 M1 M0, below the two zero bits.
uint16_t MessageType(uint16_t method, MessageClass messageClass)
{
    const auto bits = static_cast<uint16_t>(messageClass);
    return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                 ((method & 0x0F80) << 2) | ((bits & 0x1) << 4) |
                                 ((bits & 0x2) << 7));
}

MessageClass ClassOf(uint16_t type)
{
    return static_cast<MessageClass>(((type >> 4) & 0x1) | ((type >> 7) & 0x2));
}

uint16_t MethodOf(uint16_t type)
{
    return static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
}

bool Header::HasCookie() const
{
    return Read32(transaction.data()) == kMagicCookie;
}

Framing ReadHeader(const uint8_t* datagram, std::size_t size, Header* header)
{
    if (datagram == nullptr || size < kHeaderSize) {
        return Framing::kShort;
    }
    if ((datagram[0] & 0xC0) != 0) {
        return Framing::kNotStun;
    }
    header->type = Read16(datagram);
    header->length = Read16(datagram + 2);
    std::memcpy(header->transaction.data(), datagram + 4, kTransactionSize);
    if (header->length % 4 != 0 || header->length != size - kHeaderSize) {
        return Framing::kLength;
    }
    return Framing::kMessage;
}

AttributeReader::AttributeReader(const uint8_t* message, std::size_t size)
    : message_(message), size_(size)
{
}

AttributeReader::Step AttributeReader::Next(Attribute* attribute)
{
    if (next_ >= size_) {
        return Step::kEnd;
    }
    if (size_ - next_ < kAttributeHeaderSize) {
        return Step::kOverrun;
    }
    const uint8_t* start = message_ + next_;
    const uint16_t length = Read16(start + 2);
    if (Padded(length) > size_ - next_ - kAttributeHeaderSize) {
        return Step::kOverrun;
    }
    attribute->type = Read16(start);
    attribute->length = length;
    attribute->value = start + kAttributeHeaderSize;
    attribute->offset = next_;
    next_ += kAttributeHeaderSize + Padded(length);
    return Step::kAttribute;
}

bool Address::operator==(const Address& other) const
{
    return family == other.family && port == other.port &&
           std::memcmp(bytes.data(), other.bytes.data(), Size()) == 0;
}

bool DecodeAddress(const Attribute& attribute, Address* address)
{
    if (attribute.length < 2) {
        return false;
    }
    const uint8_t family = attribute.value[1];
    const std::size_t size = AddressValueSize(family);
    if (size == 0 || attribute.length != size) {
        return false;
    }
    *address = Address{};
    address->family = family;
    address->port = Read16(attribute.value + 2);
    std::memcpy(address->bytes.data(), attribute.value + 4, size - 4);
    return true;
}

bool DecodeXorAddress(const Attribute& attribute, const Transaction& transaction, Address* address)
{
    if (!DecodeAddress(attribute, address)) {
        return false;
    }
    address->port = static_cast<uint16_t>(address->port ^ Read16(transaction.data()));
    for (std::size_t i = 0; i < address->Size(); ++i) {
        address->bytes[i] = static_cast<uint8_t>(address->bytes[i] ^ transaction[i]);
    }
    return true;
}

bool DecodeErrorCode(const Attribute& attribute, uint16_t* code)
{
    if (attribute.length < 4) {
        return false;
    }
    const unsigned errorClass = attribute.value[2] & 0x07u;
    const unsigned number = attribute.value[3];
    if (errorClass < 3 || errorClass > 6 || number > 99) {
        return false;
    }
    *code = static_cast<uint16_t>(errorClass * 100 + number);
    return true;
}

bool DecodeChangeRequest(const Attribute& attribute, uint32_t* flags)
{
    if (attribute.length != 4) {
        return false;
    }
    *flags = Read32(attribute.value);
    return true;
}

bool DecodeResponsePort(const Attribute& attribute, uint16_t* port)
{
    if (attribute.length != 2 && attribute.length != 4) {
        return false;
    }
    *port = Read16(attribute.value);
    return true;
}

std::size_t UnknownAttributeCount(const Attribute& attribute)
{
    return attribute.length / 2;
}

uint16_t UnknownAttributeAt(const Attribute& attribute, std::size_t index)
{
    return Read16(attribute.value + 2 * index);
}

uint32_t Fingerprint(const uint8_t* message, std::size_t length)
{
    return Crc32(message, length) ^ kFingerprintXor;
}

bool FingerprintMatches(const uint8_t* message, const Attribute& fingerprint)
{
    return fingerprint.length == 4 &&
           Read32(fingerprint.value) == Fingerprint(message, fingerprint.offset);
}

Writer::Writer(uint8_t* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

void Writer::Begin(uint16_t type, const Transaction& transaction)
{
    size_ = 0;
    failed_ = buffer_ == nullptr || capacity_ < kHeaderSize;
    if (failed_) {
        return;
    }
    Write16(buffer_, type);
    Write16(buffer_ + 2, 0);
    std::memcpy(buffer_ + 4, transaction.data(), kTransactionSize);
    size_ = kHeaderSize;
}

uint8_t* Writer::Reserve(uint16_t type, std::size_t length)
{
    const std::size_t room = kAttributeHeaderSize + Padded(length);
    if (failed_ || size_ < kHeaderSize || length > kLargestValue || room > capacity_ - size_ ||
        size_ - kHeaderSize + room > kLargestValue) {
        failed_ = true;
        return nullptr;
    }
    uint8_t* start = buffer_ + size_;
    Write16(start, type);
    Write16(start + 2, static_cast<uint16_t>(length));
    std::memset(start + kAttributeHeaderSize + length, 0, Padded(length) - length);
    size_ += room;
    Write16(buffer_ + 2, static_cast<uint16_t>(size_ - kHeaderSize));
    return start + kAttributeHeaderSize;
}

void Writer::AddAddress(uint16_t type, const Address& address)
{
    const std::size_t size = AddressValueSize(address.family);
    uint8_t* value = size == 0 ? nullptr : Reserve(type, size);
    if (value == nullptr) {
        failed_ = true;
        return;
    }
    value[0] = 0;
    value[1] = address.family;
    Write16(value + 2, address.port);
    std::memcpy(value + 4, address.bytes.data(), size - 4);
}

void Writer::AddXorAddress(uint16_t type, const Address& address)
{
    if (failed_ || size_ < kHeaderSize) {
        failed_ = true;
        return;
    }
    // The key is the header's transaction, as the reader takes it.
    Address xored = address;
    xored.port = static_cast<uint16_t>(address.port ^ Read16(buffer_ + 4));
    for (std::size_t i = 0; i < xored.Size(); ++i) {
        xored.bytes[i] = static_cast<uint8_t>(address.bytes[i] ^ buffer_[4 + i]);
    }
    AddAddress(type, xored);
}

void Writer::AddErrorCode(uint16_t code, const char* reason, std::size_t reasonLength)
{
    if (code < 300 || code > 699) {
        failed_ = true;
        return;
    }
    uint8_t* value = Reserve(kErrorCode, 4 + reasonLength);
    if (value == nullptr) {
        return;
    }
    Write16(value, 0);
    value[2] = static_cast<uint8_t>(code / 100);
    value[3] = static_cast<uint8_t>(code % 100);
    if (reasonLength > 0) {
        std::memcpy(value + 4, reason, reasonLength);
    }
}

void Writer::AddUnknownAttributes(const uint16_t* types, std::size_t count)
{
    uint8_t* value = Reserve(kUnknownAttributes, 2 * count);
    if (value == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        Write16(value + 2 * i, types[i]);
    }
}

void Writer::AddChangeRequest(uint32_t flags)
{
    uint8_t* value = Reserve(kChangeRequest, 4);
    if (value != nullptr) {
        Write32(value, flags);
    }
}

void Writer::AddResponsePort(uint16_t port)
{
    uint8_t* value = Reserve(kResponsePort, 4);
    if (value != nullptr) {
        Write16(value, port);
        Write16(value + 2, 0);
    }
}

void Writer::AddPadding(std::size_t length)
{
    uint8_t* value = Reserve(kPadding, length);
    if (value != nullptr && length > 0) {
        std::memset(value, 0, length);
    }
}

void Writer::AddBytes(uint16_t type, const uint8_t* value, std::size_t length)
{
    uint8_t* destination = Reserve(type, length);
    if (destination != nullptr && length > 0) {
        std::memcpy(destination, value, length);
    }
}

void Writer::AddFingerprint()
{
    // The CRC covers the header with its length already counting FINGERPRINT.
    const std::size_t before = size_;
    uint8_t* value = Reserve(kFingerprint, 4);
    if (value != nullptr) {
        Write32(value, Fingerprint(buffer_, before));
    }
}

}  // namespace stun
