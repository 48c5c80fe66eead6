// The XML body of an answer: Response/Client with the public Address and Port
// as attributes. Read by the client, written by the server.
#include "protocol/response_body.h"

#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <utility>

#include "osal.h"
#include "protocol/body_documents.h"
#include "protocol/framing.h"

namespace {

constexpr uint32_t kMaxUnsigned32 = 0xFFFFFFFFu;

// A server writes addresses in their plain forms (inet_ntop's); any other
// text, however it got into the answer, never reaches the application as a
// public address.
bool IsAddressText(const char* text)
{
    unsigned char address[16];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

// Leading white space as the C locale's isspace knows it.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value strtoul(text, nullptr, 10) has where unsigned long is 32 bits
// wide (as on Windows): white space, an optional sign, decimal digits up to
// the first other character. A magnitude beyond 32 bits gives the maximum
// whatever the sign; "-" negates modulo 2^32; no digits give 0. Written out
// because unsigned long is 64 bits wide on other platforms.
uint32_t ParseUnsigned32(const char* text)
{
    while (IsSpace(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*text - '0');
        if (magnitude > kMaxUnsigned32) {
            return kMaxUnsigned32;
        }
    }
    const uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

// Loads the answer text. pugixml reports a text without any element (empty,
// white space, the bare trailer, only comments) as status_no_document_element;
// that is a loaded, empty document here, and the lookup of Response reports it.
bool LoadAnswer(pugi::xml_document& document, const char* answerText)
{
    const pugi::xml_parse_result result = document.load_buffer(
        answerText, std::strlen(answerText), pugi::parse_default, pugi::encoding_utf8);
    return result.status == pugi::status_ok || result.status == pugi::status_no_document_element;
}

// The first Client of the first top-level Response, or an empty node with
// the debug line written.
pugi::xml_node FindClient(const pugi::xml_document& document)
{
    const pugi::xml_node response = document.child("Response");
    if (!response) {
        OSAL_OutputDebugString("PaserNatRsp find Response node failed");
        return pugi::xml_node();
    }
    const pugi::xml_node client = response.child("Client");
    if (!client) {
        OSAL_OutputDebugString("PaserNatRsp find Client node failed");
    }
    return client;
}

// Collects what pugixml writes straight into the caller's buffer: no stream,
// no allocation; anything past the capacity marks the body as not fitting.
struct BoundedWriter : pugi::xml_writer {
    BoundedWriter(char* destination, std::size_t room) : out(destination), capacity(room) {}

    void write(const void* data, std::size_t size) override
    {
        if (overflowed || size > capacity - length) {
            overflowed = true;
            return;
        }
        std::memcpy(out + length, data, size);
        length += size;
    }

    char* out;
    std::size_t capacity;
    std::size_t length = 0;
    bool overflowed = false;
};

// The answer as every natwick-server writes it, around the address and port:
// <Response><Client Address="ADDRESS" Port="PORT"/></Response>
constexpr char kAnswerStart[] = "<Response><Client Address=\"";
constexpr char kAnswerMiddle[] = "\" Port=\"";
constexpr char kAnswerEnd[] = "\"/></Response>";
constexpr std::size_t kAnswerStartLength = sizeof kAnswerStart - 1;
constexpr std::size_t kAnswerMiddleLength = sizeof kAnswerMiddle - 1;
constexpr std::size_t kAnswerEndLength = sizeof kAnswerEnd - 1;
constexpr std::size_t kLongestPortText = 5;  // "65535"

// The characters of the plain IPv4 and IPv6 texts (inet_ntop's): none of
// them is escaped when written, or changed when read, as an attribute value.
bool IsPlainAddressCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
           c == ':';
}

// The length of a text made of plain address characters only, or
// SIZE_MAX when it holds any other, or is longer than limit.
std::size_t PlainAddressLength(const char* text, std::size_t limit)
{
    std::size_t length = 0;
    for (; text[length] != '\0' && text[length] != '"'; ++length) {
        if (length == limit || !IsPlainAddressCharacter(text[length])) {
            return SIZE_MAX;
        }
    }
    return length;
}

// Reads an answer in the server's own form, followed by text without markup
// (its trailer), as the document would read it: false, with nothing written,
// for any other text, which the document then reads.
bool ReadServerAnswer(const char* text, NatMappedAddress* mapping)
{
    if (std::strncmp(text, kAnswerStart, kAnswerStartLength) != 0) {
        return false;
    }
    const char* addressText = text + kAnswerStartLength;
    const std::size_t addressLength = PlainAddressLength(addressText, sizeof mapping->address - 1);
    if (addressLength == SIZE_MAX ||
        std::strncmp(addressText + addressLength, kAnswerMiddle, kAnswerMiddleLength) != 0) {
        return false;
    }
    const char* portText = addressText + addressLength + kAnswerMiddleLength;
    std::size_t portLength = 0;
    while (portText[portLength] >= '0' && portText[portLength] <= '9') {
        ++portLength;
    }
    const char* rest = portText + portLength;
    // Top-level text behind the root is skipped up to the next "<": only a
    // rest without markup leaves the document as it stands.
    if (std::strncmp(rest, kAnswerEnd, kAnswerEndLength) != 0 ||
        std::strchr(rest + kAnswerEndLength, '<') != nullptr) {
        return false;
    }
    std::memcpy(mapping->address, addressText, addressLength);
    mapping->address[addressLength] = '\0';
    mapping->port = static_cast<uint16_t>(ParseUnsigned32(portText) & 0xFFFFu);
    return true;
}

// Writes the decimal digits of port at out; gives their count.
std::size_t WritePortDigits(uint16_t port, char* out)
{
    char reversed[kLongestPortText];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + port % 10);
        port = static_cast<uint16_t>(port / 10);
    } while (port != 0);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = reversed[count - 1 - i];
    }
    return count;
}

// The answer body from the template, for a plain address text; SIZE_MAX for
// any other text, which the document then writes.
std::size_t WriteAnswerTemplate(const char* address, uint16_t port, char* out, std::size_t capacity)
{
    const std::size_t addressLength = PlainAddressLength(address, NAT_MSG_MAX_BODY);
    if (addressLength == SIZE_MAX || address[addressLength] != '\0') {
        return SIZE_MAX;
    }
    char portText[kLongestPortText];
    const std::size_t portLength = WritePortDigits(port, portText);
    const std::size_t length =
        kAnswerStartLength + addressLength + kAnswerMiddleLength + portLength + kAnswerEndLength;
    if (length > capacity) {
        return 0;
    }
    char* next = out;
    for (const auto& [part, partLength] :
         {std::pair<const char*, std::size_t>{kAnswerStart, kAnswerStartLength},
          {address, addressLength},
          {kAnswerMiddle, kAnswerMiddleLength},
          {portText, portLength},
          {kAnswerEnd, kAnswerEndLength}}) {
        std::memcpy(next, part, partLength);
        next += partLength;
    }
    return length;
}

}  // namespace

int32_t PaserNatRsp(const char* answerText, NatMappedAddress* mapping)
{
    if (answerText != nullptr && ReadServerAnswer(answerText, mapping)) {
        return 1;
    }
    return ParseNatRspDocument(answerText, mapping);
}

int32_t ParseNatRspDocument(const char* answerText, NatMappedAddress* mapping)
{
    if (answerText == nullptr) {
        OSAL_OutputDebugString("PaserNatRsp param error");
        return 0;
    }
    pugi::xml_document document;
    if (!LoadAnswer(document, answerText)) {
        OSAL_OutputDebugString("PaserNatRsp load string failed");
        return 0;
    }
    const pugi::xml_node client = FindClient(document);
    if (!client) {
        return 0;
    }
    const pugi::xml_attribute address = client.attribute("Address");
    if (!address) {
        OSAL_OutputDebugString("PaserNatRsp find Address node failed");
        return 0;
    }
    const char* addressText = address.value();
    const std::size_t addressLength = std::strlen(addressText);
    // Refused rather than cut: a shortened address would pass for another one.
    if (addressLength >= sizeof mapping->address) {
        OSAL_OutputDebugString("PaserNatRsp Address too long");
        return 0;
    }
    std::memcpy(mapping->address, addressText, addressLength + 1);

    const pugi::xml_attribute port = client.attribute("Port");
    if (!port) {
        OSAL_OutputDebugString("PaserNatRsp find Port node failed");
        return 0;
    }
    mapping->port = static_cast<uint16_t>(ParseUnsigned32(port.value()) & 0xFFFFu);
    return 1;
}

std::size_t BuildNatRsp(const char* address, uint16_t port, char* out, std::size_t capacity)
{
    if (address == nullptr || out == nullptr) {
        return 0;
    }
    const std::size_t length = WriteAnswerTemplate(address, port, out, capacity);
    return length != SIZE_MAX ? length : BuildNatRspDocument(address, port, out, capacity);
}

std::size_t BuildNatRspDocument(const char* address, uint16_t port, char* out, std::size_t capacity)
{
    if (address == nullptr || out == nullptr) {
        return 0;
    }
    pugi::xml_document document;
    pugi::xml_node client = document.append_child("Response").append_child("Client");
    // set_value fails on a node or attribute that could not be appended.
    const bool built = client.append_attribute("Address").set_value(address) &&
                       client.append_attribute("Port").set_value(static_cast<unsigned int>(port));
    if (!built) {
        return 0;
    }
    BoundedWriter writer(out, capacity);
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return writer.overflowed ? 0 : writer.length;
}

int32_t ReadAnswerMapping(const uint8_t* answer, int32_t received, NatMappedAddress* mapping)
{
    char answerText[NAT_MSG_BUFFER_SIZE - NAT_MSG_HEADER_SIZE + 1];
    std::size_t bodyBytes = 0;
    if (received > static_cast<int32_t>(NAT_MSG_HEADER_SIZE)) {
        const std::size_t length = static_cast<std::size_t>(received);
        bodyBytes =
            (length < NAT_MSG_BUFFER_SIZE ? length : NAT_MSG_BUFFER_SIZE) - NAT_MSG_HEADER_SIZE;
    }
    std::memcpy(answerText, answer + NAT_MSG_HEADER_SIZE, bodyBytes);
    answerText[bodyBytes] = '\0';
    return PaserNatRsp(answerText, mapping) == 1 && IsAddressText(mapping->address) ? 1 : 0;
}
