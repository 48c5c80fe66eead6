// The tests' own builders of datagrams against golden bytes, so that the
// scripted responder and the server tests build what the wire formats say
// (natwick's and STUN's).
#include "support/wire_datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/stun_datagram.h"

namespace {

// Only three fields are set, so the magic and msgVersion words pin the defaults of wire::Header.
// As a big-endian word, msgVersion is 0x01000000, not 1.
TEST(WireDatagram, HeaderIsEightBigEndianWordsWithTheReservedOnesZero)
{
    wire::Header header;
    header.sequence = 0x12345678u;
    header.command = wire::kChangeAddressRequest;
    // The skew is added to the length handed to HeaderBytes, so a header can announce a length its
    // body doesn't have; here 85 becomes 84, or 0x54.
    header.bodyLengthSkew = -1;
    const wire::Bytes expected = {0x9E, 0xBA, 0xAC, 0xE9,   // magic
                                  0x01, 0x00, 0x00, 0x00,   // msgVersion
                                  0x12, 0x34, 0x56, 0x78,   // sequence
                                  0x00, 0x00, 0x00, 0x00,   // reserved1
                                  0x00, 0x00, 0x08, 0x13,   // command 2067
                                  0x00, 0x00, 0x00, 0x00,   // reserved2
                                  0x00, 0x00, 0x00, 0x54,   // bodyLength 85 - 1
                                  0x00, 0x00, 0x00, 0x00};  // reserved3
    EXPECT_EQ(wire::HeaderBytes(header, 85), expected);
}

TEST(WireDatagram, FramedDatagramEndsWithTheBodysLowercaseDigest)
{
    const wire::Bytes framed = wire::Framed(wire::Header{}, "abc");
    // This has to be an ASSERT: the checks below index into the datagram and form begin() + 32,
    // which is undefined on a shorter one.
    ASSERT_EQ(framed.size(), wire::kHeaderSize + 3 + wire::kDigestSize);
    EXPECT_EQ(wire::WordAt(framed, wire::kCommandOffset), wire::kAnswer);
    EXPECT_EQ(wire::WordAt(framed, 24), 3u);
    // The literal is the three body bytes followed by 32 hex digits, so the digest covers the body
    // alone and not the header before it.
    EXPECT_EQ(std::string(framed.begin() + 32, framed.end()),
              "abc900150983cd24fb0d6963f7d28e17f72");  // RFC 1321's test suite
    EXPECT_EQ(wire::DigestHex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(WireDatagram, ClientRequestBodyIsTheEightyFiveBytesOfAnEmptySerial)
{
    const std::string body = wire::ClientRequestBody();
    EXPECT_EQ(body.size(), 85u);
    EXPECT_EQ(wire::DigestHex(body), "c2588cf628c2354fc0e2b31794468dde");  // as md5sum gives it
}

TEST(WireDatagram, AnswerBodyEscapesTheAddressAsAnAttributeValue)
{
    EXPECT_EQ(wire::AnswerBody("203.0.113.5", 40000),
              "<Response><Client Address=\"203.0.113.5\" Port=\"40000\"/></Response>");
    // The ampersand must not be escaped after the other characters, or &lt; would turn into
    // &amp;lt;. The newline needs a character reference because an XML parser turns a raw one in
    // an attribute value into a space.
    EXPECT_EQ(wire::AnswerBody("a&b<c>\"\n", 1),
              "<Response><Client Address=\"a&amp;b&lt;c&gt;&quot;&#10;\" Port=\"1\"/></Response>");
}

TEST(WireDatagram, WordOrZeroReadsOnlyWordsInsideTheBytes)
{
    const wire::Bytes bytes = {0, 0, 0, 1, 0, 0, 0, 2, 3};
    EXPECT_EQ(wire::WordOrZero(bytes, 4), 2u);
    // A word at 6 would need bytes 6 to 9, but the last index is 8.
    EXPECT_EQ(wire::WordOrZero(bytes, 6), 0u);
    // With three bytes, an unsigned bound of size() - 4 would wrap round to a huge number and let
    // the read through.
    EXPECT_EQ(wire::WordOrZero(wire::Bytes{1, 2, 3}, 0), 0u);
}

// The STUN builder and reader against RFC 5769's IPv4 response (192.0.2.1
// port 32853), and a request framed with FINGERPRINT, drawn byte by byte.
TEST(StunDatagram, ReadsRfc5769sResponseAndFramesAGoldenRequest)
{
    // The SOFTWARE text is 11 bytes long and padded with 0x20, so a reader must skip padding
    // without expecting zeros.
    const wire::Bytes response = {
        0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
        0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
        0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
        0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
        0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
        0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
    const stun_wire::Parsed parsed = stun_wire::Parse(response);
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.fingerprintValid);
    EXPECT_EQ(parsed.type, stun_wire::kBindingSuccess);
    const stun_wire::Attribute* mapped = stun_wire::Find(parsed, stun_wire::kXorMappedAddress);
    ASSERT_NE(mapped, nullptr);
    // The port is 0xa147 ^ 0x2112 = 0x8055 = 32853, and the address e112a643 ^ 2112a442 =
    // c0000201.
    EXPECT_EQ(stun_wire::AddressText(*mapped, parsed.transaction), "192.0.2.1:32853");
    const char check[] = "123456789";
    EXPECT_EQ(stun_wire::Crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);

    // The sixteen bytes fill the header after the length as given; Message puts no magic cookie
    // among them.
    const wire::Bytes request = stun_wire::Message(
        stun_wire::kBindingRequest, wire::Bytes(16, 0),
        {{stun_wire::kChangeRequest, stun_wire::ChangeFlags(6)}, {stun_wire::kSoftware, {'x'}}},
        true);
    // The header's 24 counts padding and FINGERPRINT (8 + 8 + 8), while SOFTWARE's own length
    // stays 1.
    const wire::Bytes expected = {
        0x00, 0x01, 0x00, 0x18,  // Binding request, 24 bytes of attributes
        0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,     // the transaction, all zero
        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06,  // CHANGE-REQUEST: IP and port
        0x80, 0x22, 0x00, 0x01, 'x',  0x00, 0x00, 0x00,  // SOFTWARE "x", padded
        0x80, 0x28, 0x00, 0x04,                          // FINGERPRINT
    };
    // The expected bytes stop before the four-byte CRC, which the last check covers through Parse.
    // The size must hold first, since std::equal would read past a shorter request.
    ASSERT_EQ(request.size(), expected.size() + 4);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), request.begin()));
    EXPECT_TRUE(stun_wire::Parse(request).fingerprintValid);
}

}  // namespace
