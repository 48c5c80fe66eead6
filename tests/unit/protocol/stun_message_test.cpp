// The STUN codec: RFC 5769's test vectors for what they can show (the
// XOR-MAPPED-ADDRESS of its IPv4 and IPv6 responses, and the FINGERPRINT of
// its request and both responses; its SOFTWARE and password-keyed
// MESSAGE-INTEGRITY are only carried), the CRC-32 check value, the message
// type's bit layout, the header's framing, the attribute cursor's bounds, and
// golden bytes of messages that the writer frames, commented field by field.
#include "protocol/stun_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/crc32.h"

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5769 §2.1: a Binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED,
// USERNAME, MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58,                                      // Binding request, length 88
    0x21, 0x12, 0xa4, 0x42,                                      // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,              // transaction ID
    0xfa, 0x87, 0xdf, 0xae,                                      //
    0x80, 0x22, 0x00, 0x10,                                      // SOFTWARE, 16 bytes
    0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,              // "STUN tes"
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74,              // "t client"
    0x00, 0x24, 0x00, 0x04,                                      // PRIORITY
    0x6e, 0x00, 0x01, 0xff,                                      //
    0x80, 0x29, 0x00, 0x08,                                      // ICE-CONTROLLED
    0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,              // tie breaker
    0x00, 0x06, 0x00, 0x09,                                      // USERNAME, 9 bytes
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,              // "evtj:h6v"
    0x59, 0x20, 0x20, 0x20,                                      // "Y" and padding
    0x00, 0x08, 0x00, 0x14,                                      // MESSAGE-INTEGRITY
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,  //
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2,  //
    0x80, 0x28, 0x00, 0x04,                                      // FINGERPRINT
    0xe5, 0x7a, 0x3b, 0xcf,                                      // CRC-32 XOR 0x5354554e
};

// RFC 5769 §2.2: the IPv4 response, mapped address 192.0.2.1 port 32853.
const Bytes kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c,                                      // Binding success, length 60
    0x21, 0x12, 0xa4, 0x42,                                      // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,              // transaction ID
    0xfa, 0x87, 0xdf, 0xae,                                      //
    0x80, 0x22, 0x00, 0x0b,                                      // SOFTWARE, 11 bytes
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,              // "test vec"
    0x74, 0x6f, 0x72, 0x20,                                      // "tor" and padding
    0x00, 0x20, 0x00, 0x08,                                      // XOR-MAPPED-ADDRESS
    0x00, 0x01, 0xa1, 0x47,                                      // IPv4, port XOR 0x2112
    0xe1, 0x12, 0xa6, 0x43,                                      // address XOR the cookie
    0x00, 0x08, 0x00, 0x14,                                      // MESSAGE-INTEGRITY
    0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74,  //
    0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,  //
    0x80, 0x28, 0x00, 0x04,                                      // FINGERPRINT
    0xc0, 0x7d, 0x4c, 0x96,                                      //
};

// RFC 5769 §2.3: the IPv6 response, mapped address
// 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48,                                      // Binding success, length 72
    0x21, 0x12, 0xa4, 0x42,                                      // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,              // transaction ID
    0xfa, 0x87, 0xdf, 0xae,                                      //
    0x80, 0x22, 0x00, 0x0b,                                      // SOFTWARE, 11 bytes
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,              // "test vec"
    0x74, 0x6f, 0x72, 0x20,                                      // "tor" and padding
    0x00, 0x20, 0x00, 0x14,                                      // XOR-MAPPED-ADDRESS
    0x00, 0x02, 0xa1, 0x47,                                      // IPv6, port XOR 0x2112
    0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,              // address XOR cookie and ID
    0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9,              //
    0x00, 0x08, 0x00, 0x14,                                      // MESSAGE-INTEGRITY
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84,  //
    0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,  //
    0x80, 0x28, 0x00, 0x04,                                      // FINGERPRINT
    0xc8, 0xfb, 0x0b, 0x4c,                                      //
};

// Builds an address in the codec's own terms: the port as a plain number, the bytes in the order
// in which the address is written.
stun::Address Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    stun::Address address;
    address.family = stun::kFamilyIpv4;
    address.port = port;
    // Fills the first four of the 16 bytes; the list leaves the other twelve zero, so no leftovers
    // can enter a comparison of addresses.
    address.bytes = {a, b, c, d};
    return address;
}

// Takes the 16 bytes in network order, as the groups of the textual address give them.
stun::Address Ipv6(const std::array<uint8_t, 16>& bytes, uint16_t port)
{
    stun::Address address;
    address.family = stun::kFamilyIpv6;
    address.port = port;
    address.bytes = bytes;
    return address;
}

// On the wire, port 32853 is 0x8055, and XOR 0x2112 gives a1 47. The address c0 00 02 01 XOR the
// cookie 21 12 a4 42 gives e1 12 a6 43, as in the IPv4 sample.
const stun::Address kVectorIpv4 = Ipv4(192, 0, 2, 1, 32853);
// The first four bytes are XORed with the cookie and the other twelve with the transaction ID: 20
// 01 0d b8 becomes 01 13 a9 fa, and the next byte, 0x12 XOR 0xb7, becomes a5.
const stun::Address kVectorIpv6 = Ipv6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11,
                                        0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                                       32853);

// Every attribute of a framed message, in order; fails the test on an overrun.
std::vector<stun::Attribute> AttributesOf(const Bytes& message)
{
    std::vector<stun::Attribute> attributes;
    // The reader gets the whole message and skips the header itself, so offsets count from the
    // start of the message.
    stun::AttributeReader reader(message.data(), message.size());
    stun::Attribute attribute;
    stun::AttributeReader::Step step;
    // The loop ends on the clean end and on an overrun alike, so the step is kept and checked
    // afterwards.
    while ((step = reader.Next(&attribute)) == stun::AttributeReader::Step::kAttribute) {
        // The copied attribute still points into the message for its value. The message has to
        // outlive the returned vector.
        attributes.push_back(attribute);
    }
    EXPECT_EQ(step, stun::AttributeReader::Step::kEnd);
    return attributes;
}

// Gives the first attribute of the type in message order, or null when there is none. The pointer
// goes into the caller's vector and holds as long as that vector is neither changed nor destroyed.
const stun::Attribute* Find(const std::vector<stun::Attribute>& attributes, uint16_t type)
{
    for (const stun::Attribute& attribute : attributes) {
        if (attribute.type == type) {
            return &attribute;
        }
    }
    return nullptr;
}

// Turns bytes into text so that a failed comparison prints both sides as hex. An empty range gives
// an empty string.
std::string Hex(const uint8_t* bytes, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xa1 becomes "a1".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

TEST(StunCrc32, GivesTheCheckValueOfItsStandard)
{
    const char check[] = "123456789";
    // The literal has a tenth byte, its NUL, so the length of nine is given explicitly.
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    // With no bytes to process, the starting value of all ones meets the final XOR with all ones
    // and gives 0. The null pointer goes with a size of zero.
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

// Points at one of the sample messages instead of copying it; those are constants that live as
// long as the program.
struct VectorCase {
    const char* name;
    const Bytes* message;
};

// Supplies the parameter for the tests that run on all three samples. The plain TESTs named
// StunVector below are registered apart from it, because the instantiated suite carries the prefix
// Rfc5769.
class StunVector : public ::testing::TestWithParam<VectorCase> {};

TEST_P(StunVector, FramesAndCarriesItsFingerprint)
{
    const Bytes& message = *GetParam().message;
    stun::Header header;
    // Stops here on failure, since the header's fields are used from now on.
    ASSERT_EQ(stun::ReadHeader(message.data(), message.size(), &header), stun::Framing::kMessage);
    EXPECT_TRUE(header.HasCookie());
    EXPECT_EQ(stun::MethodOf(header.type), stun::kMethodBinding);
    const std::vector<stun::Attribute> attributes = AttributesOf(message);
    ASSERT_FALSE(attributes.empty());
    // FINGERPRINT has to close the message: its checksum covers the bytes before it, and nothing
    // may follow.
    const stun::Attribute& last = attributes.back();
    ASSERT_EQ(last.type, stun::kFingerprint);
    // Eight bytes from the end: four of attribute header and four of checksum. In the 108-byte
    // request that is offset 100.
    EXPECT_EQ(last.offset, message.size() - 8);
    EXPECT_TRUE(stun::FingerprintMatches(message.data(), last));
    // One bit anywhere before it breaks the fingerprint.
    for (std::size_t i = 0; i < last.offset; i += 7) {
        // The step of 7 shares no factor with 4, so the flipped bytes fall on every place within a
        // 32-bit word. In the request they are 0, 7 and so on up to 98, fifteen in all, across
        // header and attributes.
        Bytes changed = message;
        // Flips a single bit, a change that a CRC-32 is certain to detect.
        changed[i] ^= 0x10;
        stun::Attribute moved = last;
        // Moves the value pointer to the same distance inside the copy, so that the message and
        // its attribute again belong to one buffer. The stored checksum itself is unchanged,
        // because the flipped byte lies before it.
        moved.value = changed.data() + (last.value - message.data());
        EXPECT_FALSE(stun::FingerprintMatches(changed.data(), moved)) << "byte " << i;
    }
}

// The names become the last part of the test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rfc5769, StunVector,
                         ::testing::Values(VectorCase{"Request", &kSampleRequest},
                                           VectorCase{"Ipv4Response", &kSampleIpv4Response},
                                           VectorCase{"Ipv6Response", &kSampleIpv6Response}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Checks both directions of the XOR on the same vectors: decoding must give the known address, and
// encoding that address must give the vector's bytes.
TEST(StunVector, ResponsesClassAndMappedAddresses)
{
    struct Case {
        const Bytes* message;
        stun::Address mapped;
    };
    for (const Case& c :
         {Case{&kSampleIpv4Response, kVectorIpv4}, Case{&kSampleIpv6Response, kVectorIpv6}}) {
        stun::Header header;
        ASSERT_EQ(stun::ReadHeader(c.message->data(), c.message->size(), &header),
                  stun::Framing::kMessage);
        EXPECT_EQ(stun::ClassOf(header.type), stun::MessageClass::kSuccessResponse);
        const std::vector<stun::Attribute> attributes = AttributesOf(*c.message);
        const stun::Attribute* xorMapped = Find(attributes, stun::kXorMappedAddress);
        // The pointer is dereferenced below, so a missing attribute has to end the test here.
        ASSERT_NE(xorMapped, nullptr);
        stun::Address mapped;
        // The transaction passed here is 16 bytes long, cookie first and ID after it. An IPv4
        // address needs just its first four bytes, an IPv6 address all of them.
        ASSERT_TRUE(stun::DecodeXorAddress(*xorMapped, header.transaction, &mapped));
        EXPECT_TRUE(mapped == c.mapped);
        // The writer XORs the same address to the vector's very bytes.
        uint8_t written[64];
        stun::Writer writer(written, sizeof written);
        writer.Begin(header.type, header.transaction);
        writer.AddXorAddress(stun::kXorMappedAddress, c.mapped);
        // The header and one attribute: 20 + 4 + 8 = 32 bytes for IPv4 and 20 + 4 + 20 = 44 for
        // IPv6, both within the 64 of the buffer.
        ASSERT_EQ(writer.Size(), stun::kHeaderSize + 4 + xorMapped->length);
        // Starts behind the header, because the new message holds a single attribute and so has a
        // different length field. The 4 takes in the attribute's type and length as well as its
        // value.
        EXPECT_EQ(Hex(written + stun::kHeaderSize, writer.Size() - stun::kHeaderSize),
                  Hex(c.message->data() + xorMapped->offset, 4 + xorMapped->length));
    }
}

TEST(StunVector, RequestIsARequestWhoseAttributesLieWhereTheRfcDrawsThem)
{
    stun::Header header;
    ASSERT_EQ(stun::ReadHeader(kSampleRequest.data(), kSampleRequest.size(), &header),
              stun::Framing::kMessage);
    EXPECT_EQ(stun::ClassOf(header.type), stun::MessageClass::kRequest);
    const std::vector<stun::Attribute> attributes = AttributesOf(kSampleRequest);
    // Types in message order. 0x0024 is PRIORITY and 0x8029 is ICE-CONTROLLED.
    const uint16_t expectedTypes[] = {
        stun::kSoftware,   0x0024, 0x8029, stun::kUsername, stun::kMessageIntegrity,
        stun::kFingerprint};
    // Each offset is the one before plus a 4-byte header and the padded value: 20 + 4 + 16 = 40,
    // then 48 and 60. The 9 bytes of USERNAME take 12, which gives 76, and the 20 of
    // MESSAGE-INTEGRITY lead to 100.
    const std::size_t expectedOffsets[] = {20, 40, 48, 60, 76, 100};
    // Must hold before the loop, which uses the attribute index on both six-element tables.
    ASSERT_EQ(attributes.size(), 6u);
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        EXPECT_EQ(attributes[i].type, expectedTypes[i]) << i;
        EXPECT_EQ(attributes[i].offset, expectedOffsets[i]) << i;
    }
    // The reader reports the length without padding, although it steps over the padding to reach
    // the next attribute.
    EXPECT_EQ(attributes[3].length, 9u);  // USERNAME, padded to 12
    // The value carries no terminator, so the text is made with its length of 16.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(attributes[0].value), 16),
              "STUN test client");
}

// A type has 14 bits: the class takes bits 4 and 8, and the 12 method bits fill the rest in order.
// Each row is checked as an encoding and as a decoding of both parts.
TEST(StunMessageType, SpreadsTheClassBitsAmongTheMethodBits)
{
    struct Case {
        uint16_t method;
        stun::MessageClass messageClass;
        uint16_t type;
    };
    // With all method bits set, a request leaves the two class bits clear: 0x3FFF less 0x0110 is
    // 0x3EEF. Method 0x080 has its one bit moved up two places, past both class bits, to 0x0200,
    // and the indication adds 0x0010, giving 0x0210.
    const Case cases[] = {
        {0x001, stun::MessageClass::kRequest, 0x0001},
        {0x001, stun::MessageClass::kIndication, 0x0011},
        {0x001, stun::MessageClass::kSuccessResponse, 0x0101},
        {0x001, stun::MessageClass::kErrorResponse, 0x0111},
        {0x003, stun::MessageClass::kRequest, 0x0003},  // TURN Allocate
        {0xFFF, stun::MessageClass::kRequest, 0x3EEF},
        {0xFFF, stun::MessageClass::kErrorResponse, 0x3FFF},
        {0x080, stun::MessageClass::kIndication, 0x0210},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stun::MessageType(c.method, c.messageClass), c.type) << std::hex << c.type;
        EXPECT_EQ(stun::MethodOf(c.type), c.method) << std::hex << c.type;
        EXPECT_EQ(stun::ClassOf(c.type), c.messageClass) << std::hex << c.type;
    }
}

// Builds a header with a matching length and zeros for the transaction ID and the attribute area.
// The tests below spoil one part of it at a time.
Bytes BindingRequest(std::size_t attributeBytes)
{
    Bytes message(stun::kHeaderSize + attributeBytes, 0);
    message[1] = 0x01;
    // The length is big-endian and counts what follows the 20-byte header, not the header itself.
    message[2] = static_cast<uint8_t>(attributeBytes >> 8);
    message[3] = static_cast<uint8_t>(attributeBytes);
    // The cookie takes bytes 4 to 7, in front of the 12-byte transaction ID.
    message[4] = 0x21;
    message[5] = 0x12;
    message[6] = 0xa4;
    message[7] = 0x42;
    return message;
}

TEST(StunHeader, FramesOnlyWhatItsLengthAndItsFirstBitsAllow)
{
    struct Case {
        const char* name;
        Bytes datagram;
        stun::Framing framing;
    };
    // 21 bytes whose length field says 0: the size of the datagram and the length field have to
    // agree exactly.
    Bytes longer = BindingRequest(0);
    longer.push_back(0);
    // Eight bytes follow the header while the length field says 6. Attributes are padded to 4
    // bytes, so a length outside the multiples of 4 can't be right.
    Bytes odd = BindingRequest(8);
    odd[3] = 6;
    // The two highest bits of a STUN message are zero, which tells it from other protocols on the
    // same port. This datagram sets the first of them, the next one the second.
    Bytes topBit = BindingRequest(0);
    topBit[0] = 0x80;
    Bytes secondBit = BindingRequest(0);
    secondBit[0] = 0x40;
    // Replaces the cookie's first byte. Such a message still frames, because the older form of
    // STUN has no cookie there, and HasCookie tells the two forms apart.
    Bytes noCookie = BindingRequest(4);
    noCookie[4] = 0x55;
    const Case cases[] = {
        {"empty", {}, stun::Framing::kShort},
        {"19 bytes", Bytes(19, 0), stun::Framing::kShort},
        {"header alone", BindingRequest(0), stun::Framing::kMessage},
        {"without the cookie", noCookie, stun::Framing::kMessage},
        {"a byte more than the length", longer, stun::Framing::kLength},
        {"a length not a multiple of 4", odd, stun::Framing::kLength},
        {"top bit set", topBit, stun::Framing::kNotStun},
        {"second bit set", secondBit, stun::Framing::kNotStun},
    };
    for (const Case& c : cases) {
        stun::Header header;
        // For the empty case the data pointer may be null; the size of 0 has to settle the answer.
        // 19 bytes are one short of a header.
        EXPECT_EQ(stun::ReadHeader(c.datagram.data(), c.datagram.size(), &header), c.framing)
            << c.name;
    }
    stun::Header header;
    ASSERT_EQ(stun::ReadHeader(noCookie.data(), noCookie.size(), &header), stun::Framing::kMessage);
    EXPECT_FALSE(header.HasCookie());
    // The transaction begins at byte 4 of the datagram and so includes the place of the cookie. A
    // response can then return all 16 bytes to a client that sent none.
    EXPECT_EQ(header.transaction[0], 0x55);
}

TEST(StunAttributeReader, StopsAtAnAttributeThatRunsPastTheEnd)
{
    struct Case {
        const char* name;
        Bytes attributes;
        std::size_t read;  // attributes given before the end or the overrun
        stun::AttributeReader::Step last;
    };
    // The overruns differ in where they begin: a value of 5 bytes with 4 left, a second attribute
    // claiming 0xFFFC bytes with none left, and 2 bytes where a header needs 4. Complete
    // attributes before the overrun are still given out.
    const Case cases[] = {
        {"none", {}, 0, stun::AttributeReader::Step::kEnd},
        {"an empty one", {0x80, 0x22, 0x00, 0x00}, 1, stun::AttributeReader::Step::kEnd},
        {"a value of one byte, padded",
         {0x80, 0x22, 0x00, 0x01, 'x', 0, 0, 0},
         1,
         stun::AttributeReader::Step::kEnd},
        {"a value one byte past the end",
         {0x80, 0x22, 0x00, 0x05, 1, 2, 3, 4},
         0,
         stun::AttributeReader::Step::kOverrun},
        {"a second one past the end",
         {0x80, 0x22, 0x00, 0x00, 0x80, 0x23, 0xFF, 0xFC},
         1,
         stun::AttributeReader::Step::kOverrun},
        {"half a header at the end",
         {0x80, 0x22, 0x00, 0x00, 0x80, 0x23},
         1,
         stun::AttributeReader::Step::kOverrun},
    };
    for (const Case& c : cases) {
        // The header is all zeros, its length field included. The reader's bounds therefore come
        // from the size it is given, and callers rely on ReadHeader to check that the length field
        // agrees.
        Bytes message(stun::kHeaderSize, 0);
        message.insert(message.end(), c.attributes.begin(), c.attributes.end());
        stun::AttributeReader reader(message.data(), message.size());
        stun::Attribute attribute;
        std::size_t read = 0;
        stun::AttributeReader::Step step;
        while ((step = reader.Next(&attribute)) == stun::AttributeReader::Step::kAttribute) {
            ++read;
            // Holds for every attribute handed out, even when a later one overruns: header and
            // value lie inside the message.
            EXPECT_LE(attribute.offset + 4 + attribute.length, message.size()) << c.name;
        }
        EXPECT_EQ(read, c.read) << c.name;
        EXPECT_EQ(step, c.last) << c.name;
    }
}

TEST(StunAddress, DecodesOnlyAKnownFamilyOfItsOwnSize)
{
    struct Case {
        const char* name;
        Bytes value;
        bool decoded;
    };
    // A value is a zero byte, the family, a two-byte port and the address: 8 bytes for IPv4 and 20
    // for IPv6. Family and size must fit each other, so two rows swap them; 0x0d96 is port 3478.
    const Case cases[] = {
        {"IPv4", {0, 1, 0x0d, 0x96, 127, 0, 0, 1}, true},
        {"IPv6", {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {"IPv4 family, IPv6 size",
         {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         false},
        {"IPv6 family, IPv4 size", {0, 2, 0x0d, 0x96, 127, 0, 0, 1}, false},
        {"family 3", {0, 3, 0x0d, 0x96, 127, 0, 0, 1}, false},
        {"one byte", {0}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        stun::Attribute attribute;
        // The attribute is put together by hand, without a reader, so its length can be one that
        // contradicts the family.
        attribute.type = stun::kMappedAddress;
        attribute.length = static_cast<uint16_t>(c.value.size());
        attribute.value = c.value.data();
        stun::Address address;
        EXPECT_EQ(stun::DecodeAddress(attribute, &address), c.decoded) << c.name;
    }
}

// A Binding success as the server frames it for 192.0.2.1:32853, every field
// drawn: the writer's header, address attributes, XOR and fingerprint.
TEST(StunWriter, FramesAGoldenBindingSuccess)
{
    // The writer takes all 16 bytes that follow type and length, so the cookie is part of the
    // transaction given here.
    const stun::Transaction transaction = {0x21, 0x12, 0xa4, 0x42, 1, 2,  3,  4,
                                           5,    6,    7,    8,    9, 10, 11, 12};
    uint8_t buffer[128];
    stun::Writer writer(buffer, sizeof buffer);
    writer.Begin(stun::MessageType(stun::kMethodBinding, stun::MessageClass::kSuccessResponse),
                 transaction);
    writer.AddXorAddress(stun::kXorMappedAddress, kVectorIpv4);
    writer.AddAddress(stun::kResponseOrigin, Ipv4(198, 51, 100, 1, 3478));
    writer.AddAddress(stun::kOtherAddress, Ipv4(198, 51, 100, 2, 3479));
    // Has to be the last call, since the checksum covers what was written before it. The message
    // length counts this attribute too: 3 * 12 + 8 = 44.
    writer.AddFingerprint();
    // Ends after the fingerprint's attribute header. The four checksum bytes are not spelled out;
    // they are accounted for in the size and verified further down.
    const Bytes expected = {
        0x01, 0x01, 0x00, 0x2c,                             // Binding success, length 44
        0x21, 0x12, 0xa4, 0x42,                             // magic cookie
        1,    2,    3,    4,    5, 6, 7, 8, 9, 10, 11, 12,  // transaction ID
        0x00, 0x20, 0x00, 0x08,                             // XOR-MAPPED-ADDRESS
        0x00, 0x01, 0xa1, 0x47,                             // IPv4, 32853 XOR 0x2112
        0xe1, 0x12, 0xa6, 0x43,                             // 192.0.2.1 XOR the cookie
        0x80, 0x2b, 0x00, 0x08,                             // RESPONSE-ORIGIN
        0x00, 0x01, 0x0d, 0x96,                             // IPv4, 3478
        198,  51,   100,  1,                                //
        0x80, 0x2c, 0x00, 0x08,                             // OTHER-ADDRESS
        0x00, 0x01, 0x0d, 0x97,                             // IPv4, 3479
        198,  51,   100,  2,                                //
        0x80, 0x28, 0x00, 0x04,                             // FINGERPRINT
    };
    ASSERT_EQ(writer.Size(), expected.size() + 4);
    EXPECT_EQ(Hex(buffer, expected.size()), Hex(expected.data(), expected.size()));
    const Bytes message(buffer, buffer + writer.Size());
    const std::vector<stun::Attribute> attributes = AttributesOf(message);
    ASSERT_EQ(attributes.size(), 4u);
    // Computes the checksum again over the finished message, which also proves that the length
    // field was final when the writer took it.
    EXPECT_TRUE(stun::FingerprintMatches(message.data(), attributes[3]));
    stun::Address other;
    ASSERT_TRUE(stun::DecodeAddress(attributes[2], &other));
    EXPECT_TRUE(other == Ipv4(198, 51, 100, 2, 3479));
}

// A 420 as the server frames it: ERROR-CODE without a reason phrase, and
// UNKNOWN-ATTRIBUTES padded with zeros.
TEST(StunWriter, FramesAGoldenErrorResponse)
{
    stun::Transaction transaction{};
    // These bytes do not start with the cookie. The expected message shows that the writer copies
    // the transaction as given and puts no cookie of its own in its place.
    transaction.fill(0xAB);
    uint8_t buffer[64];
    stun::Writer writer(buffer, sizeof buffer);
    writer.Begin(stun::MessageType(stun::kMethodBinding, stun::MessageClass::kErrorResponse),
                 transaction);
    // Without a reason phrase the value is 4 bytes. The code is split into hundreds and rest: 420
    // becomes class 4 and number 20, written 0x04 0x14.
    writer.AddErrorCode(stun::kUnknownAttribute, nullptr, 0);
    const uint16_t unknown[] = {0x0002, 0x0042, 0x7777};
    // Three types of two bytes give a length of 6, and two zero bytes fill up to 8. With the 8
    // bytes of ERROR-CODE the message length is 8 + 12 = 20.
    writer.AddUnknownAttributes(unknown, 3);
    const Bytes expected = {
        0x01, 0x11, 0x00, 0x14,  // Binding error response, length 20
        0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
        0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,  // the transaction, as the request carried it
        0x00, 0x09, 0x00, 0x04,                    // ERROR-CODE, 4 bytes
        0x00, 0x00, 0x04, 0x14,                    // class 4, number 20
        0x00, 0x0a, 0x00, 0x06,                    // UNKNOWN-ATTRIBUTES, 6 bytes
        0x00, 0x02, 0x00, 0x42,                    // RESPONSE-ADDRESS, 0x0042
        0x77, 0x77, 0x00, 0x00,                    // 0x7777, padding
    };
    ASSERT_EQ(writer.Size(), expected.size());
    EXPECT_EQ(Hex(buffer, expected.size()), Hex(expected.data(), expected.size()));
    const Bytes message(buffer, buffer + writer.Size());
    const std::vector<stun::Attribute> attributes = AttributesOf(message);
    ASSERT_EQ(attributes.size(), 2u);
    uint16_t code = 0;
    ASSERT_TRUE(stun::DecodeErrorCode(attributes[0], &code));
    EXPECT_EQ(code, 420);
    // The count follows from the unpadded length, 6 / 2 = 3, so the padding is not taken for a
    // fourth type 0x0000.
    ASSERT_EQ(stun::UnknownAttributeCount(attributes[1]), 3u);
    // Indexes start at 0, so 2 is the last of the three.
    EXPECT_EQ(stun::UnknownAttributeAt(attributes[1], 2), 0x7777);
}

// The attributes of a client's request read back as written.
TEST(StunWriter, RequestAttributesReadBack)
{
    stun::Transaction transaction{};
    uint8_t buffer[64];
    stun::Writer writer(buffer, sizeof buffer);
    writer.Begin(stun::MessageType(stun::kMethodBinding, stun::MessageClass::kRequest),
                 transaction);
    writer.AddChangeRequest(stun::kChangeIp | stun::kChangePort);
    writer.AddResponsePort(40001);
    writer.AddPadding(6);
    // The header, then 8 bytes for each of the first two attributes, then 4 + 6 + 2 bytes of
    // padding to the next multiple of 4: 48 in all.
    ASSERT_EQ(writer.Size(), 20u + 8 + 8 + 12);
    const Bytes message(buffer, buffer + writer.Size());
    stun::Header header;
    ASSERT_EQ(stun::ReadHeader(message.data(), message.size(), &header), stun::Framing::kMessage);
    const std::vector<stun::Attribute> attributes = AttributesOf(message);
    ASSERT_EQ(attributes.size(), 3u);
    uint32_t flags = 0;
    ASSERT_TRUE(stun::DecodeChangeRequest(attributes[0], &flags));
    // Both flags together, 0x04 and 0x02, come back as one value.
    EXPECT_EQ(flags, 0x06u);
    uint16_t port = 0;
    ASSERT_TRUE(stun::DecodeResponsePort(attributes[1], &port));
    EXPECT_EQ(port, 40001);
    EXPECT_EQ(attributes[2].type, stun::kPadding);
    // The length is the one asked for, 6, and not the 8 bytes that the value takes up in the
    // message.
    EXPECT_EQ(attributes[2].length, 6u);
}

TEST(StunWriter, WritesNothingPastItsCapacity)
{
    stun::Transaction transaction{};
    // Every capacity from nothing to a few bytes more than the 52 needed, so the space runs out
    // once at each byte of the header and of both attributes.
    for (std::size_t capacity = 0; capacity <= 56; ++capacity) {
        uint8_t buffer[64];
        // A known fill makes any write behind the capacity visible. The buffer stays larger than
        // the greatest capacity tried, so there are always bytes to watch.
        std::memset(buffer, 0xCC, sizeof buffer);
        stun::Writer writer(buffer, capacity);
        writer.Begin(0x0101, transaction);
        writer.AddXorAddress(stun::kXorMappedAddress, kVectorIpv6);  // 24 bytes
        writer.AddFingerprint();                                     // 8 more
        // It is all or nothing: 20 + 24 + 8 = 52 bytes or a size of 0. With a capacity of 44 the
        // header and the address fit, but the fingerprint doesn't, and the size is 0 and not 44.
        EXPECT_EQ(writer.Size(), capacity >= 52 ? 52u : 0u) << capacity;
        for (std::size_t i = capacity; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 0xCC) << "capacity " << capacity << ", byte " << i;
        }
    }
    uint8_t buffer[64];
    stun::Writer unknownFamily(buffer, sizeof buffer);
    unknownFamily.Begin(0x0101, transaction);
    stun::Address address = kVectorIpv4;
    // A family that the writer can't encode fails the message in the same way as a lack of space,
    // although the buffer has plenty of room and the header was already begun.
    address.family = 7;
    unknownFamily.AddAddress(stun::kMappedAddress, address);
    EXPECT_EQ(unknownFamily.Size(), 0u);
}

}  // namespace
