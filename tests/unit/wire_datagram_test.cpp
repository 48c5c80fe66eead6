// The tests' own builder of datagrams against golden bytes, so that the
// scripted responder and the server tests build what the wire format says.
#include "support/wire_datagram.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WireDatagram, HeaderIsEightBigEndianWordsWithTheReservedOnesZero)
{
    wire::Header header;
    // Four different bytes, so a swapped or little-endian write of the word cannot pass.
    header.sequence = 0x12345678u;
    header.command = wire::kChangeAddressRequest;
    // The skew is added to the length passed to HeaderBytes, so 85 goes out as 84 (0x54) and a
    // header can disagree with its body on purpose.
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
    // Fatal on mismatch, because the checks below index and slice at fixed offsets: 32 + 3 + 32 =
    // 67 bytes.
    ASSERT_EQ(framed.size(), wire::kHeaderSize + 3 + wire::kDigestSize);
    EXPECT_EQ(wire::WordAt(framed, wire::kCommandOffset), wire::kAnswer);
    // Offset 24 is the seventh word, bodyLength; a default header leaves it at the true length, 3.
    EXPECT_EQ(wire::WordAt(framed, 24), 3u);
    // The digest covers the body alone, without the header, and is appended as 32 hex characters.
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
    // The newline must become a character reference, since an XML parser normalizes a raw one in
    // an attribute to a space.
    EXPECT_EQ(wire::AnswerBody("a&b<c>\"\n", 1),
              "<Response><Client Address=\"a&amp;b&lt;c&gt;&quot;&#10;\" Port=\"1\"/></Response>");
}

TEST(WireDatagram, WordOrZeroReadsOnlyWordsInsideTheBytes)
{
    const wire::Bytes bytes = {0, 0, 0, 1, 0, 0, 0, 2, 3};
    EXPECT_EQ(wire::WordOrZero(bytes, 4), 2u);
    // A word at 6 needs bytes 6 to 9, but the last index is 8; the bytes there are not all zero,
    // so a partial read would show.
    EXPECT_EQ(wire::WordOrZero(bytes, 6), 0u);
    // Shorter than one word: a bounds check computing size - 4 unsigned would wrap here and allow
    // the read.
    EXPECT_EQ(wire::WordOrZero(wire::Bytes{1, 2, 3}, 0), 0u);
}

}  // namespace
