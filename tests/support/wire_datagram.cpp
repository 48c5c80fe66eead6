/*
 * Turns a Header and a body text into the bytes of one datagram, and reads words back out of such
 * bytes. Framed joins what HeaderBytes writes, the body and the text from DigestHex; AnswerBody
 * and ClientRequestBody supply bodies. The digest covers the body alone, so a changed header field
 * leaves the trailer matching.
 */
#include "support/wire_datagram.h"

#include "protocol/md5.h"

namespace wire {

namespace {

void AppendWord(Bytes* bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes->push_back(static_cast<uint8_t>(value >> shift));
    }
}

// The characters that an attribute value in double quotes cannot hold as
// they are, and the control characters, as character references.
std::string EscapedAttribute(const std::string& value)
{
    std::string escaped;
    for (const char c : value) {
        // Where char is signed, a UTF-8 byte from 0x80 up is negative and would pass for a control
        // character below.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '&') {
            escaped += "&amp;";
        } else if (c == '<') {
            escaped += "&lt;";
        } else if (c == '>') {
            escaped += "&gt;";
        } else if (c == '"') {
            escaped += "&quot;";
        } else if (byte < 0x20) {
            escaped += "&#" + std::to_string(byte) + ";";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

Bytes HeaderBytes(const Header& header, std::size_t bodyLength)
{
    Bytes bytes;
    AppendWord(&bytes, header.magic);
    AppendWord(&bytes, header.version);
    AppendWord(&bytes, header.sequence);
    AppendWord(&bytes, 0);
    AppendWord(&bytes, header.command);
    AppendWord(&bytes, 0);
    // Summed in 64 bits, then cut to 32, so a skew past zero wraps: a 10-byte body with a skew of
    // -11 is announced as 0xFFFFFFFF.
    AppendWord(&bytes, static_cast<uint32_t>(static_cast<int64_t>(bodyLength) +
                                             static_cast<int64_t>(header.bodyLengthSkew)));
    AppendWord(&bytes, 0);
    return bytes;
}

Bytes Framed(const Header& header, const std::string& body)
{
    Bytes datagram = HeaderBytes(header, body.size());
    datagram.insert(datagram.end(), body.begin(), body.end());
    const std::string digest = DigestHex(body);
    datagram.insert(datagram.end(), digest.begin(), digest.end());
    return datagram;
}

// The digest itself is the library's MD5, which its unit tests hold against
// the test suite of RFC 1321; the hexadecimal text is written here.
std::string DigestHex(const std::string& body)
{
    uint8_t digest[Md5::kDigestSize];
    Md5::Digest(body.data(), body.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : digest) {
        // The high half goes first and a zero half is written too, so 0x0A gives "0a" and the text
        // keeps its 32 characters.
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0F];
    }
    return hex;
}

std::string AnswerBody(const std::string& address, uint16_t port)
{
    return "<Response><Client Address=\"" + EscapedAttribute(address) + "\" Port=\"" +
           std::to_string(port) + "\"/></Response>";
}

std::string ClientRequestBody()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Request>\n"
           "\t<DevSerial></DevSerial>\n"
           "</Request>\n";
}

uint32_t WordAt(const Bytes& bytes, std::size_t offset)
{
    // The casts come before the shifts because a promoted int cannot hold 0x9E << 24. An offset
    // too near the end makes at() throw std::out_of_range.
    return static_cast<uint32_t>(bytes.at(offset)) << 24 |
           static_cast<uint32_t>(bytes.at(offset + 1)) << 16 |
           static_cast<uint32_t>(bytes.at(offset + 2)) << 8 | bytes.at(offset + 3);
}

uint32_t WordOrZero(const Bytes& bytes, std::size_t offset)
{
    // The size is tested first, since size() - 4 would wrap for fewer than four bytes. Of 32
    // bytes, offset 28 is the last one read and 29 gives 0.
    return bytes.size() >= 4 && offset <= bytes.size() - 4 ? WordAt(bytes, offset) : 0;
}

}  // namespace wire
