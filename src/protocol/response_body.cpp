// The XML body of an answer: Response/Client with the public Address and Port
// as attributes. Read by the client, written by the server.
#include "protocol/response_body.h"

#include <cstring>
#include <pugixml.hpp>

#include "osal.h"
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

}  // namespace

int32_t PaserNatRsp(const char* answerText, NatMappedAddress* mapping)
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
