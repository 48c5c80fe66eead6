// The XML body of an answer: the public address and port it reports.
#pragma once

#include <cstddef>
#include <cstdint>

struct NatMappedAddress {
    char address[64];  // NUL-terminated, at most 63 characters
    uint16_t port;     // host order
};

// Reads Response/Client@Address and @Port from a NUL-terminated answer text.
// Gives 1 when both were read, 0 otherwise.
// An answer in the server's own form (a plain address text, decimal digits,
// then text without markup) is read without a document; any other goes
// through a pugixml document (body_documents.h), and both give the same for
// every text.
int32_t PaserNatRsp(const char* answerText, NatMappedAddress* mapping);

// Reads the mapping from the body of a received answer datagram: received
// bytes of a NAT_MSG_BUFFER_SIZE-byte buffer (more than that counts as the
// whole buffer), the body from NAT_MSG_HEADER_SIZE on. Only the received body
// bytes reach the parser, whatever an earlier datagram left in the buffer.
// Gives 1 when PaserNatRsp read both address and port and the address is a
// plain IPv4 or IPv6 text (as inet_pton reads them), 0 otherwise; mapping
// holds whatever PaserNatRsp wrote either way.
int32_t ReadAnswerMapping(const uint8_t* answer, int32_t received, NatMappedAddress* mapping);

// Writes the compact answer body <Response><Client Address=".." Port=".."/></Response>
// into out (no NUL). Returns its length, or 0 when it does not fit capacity.
// A plain address text (digits, hex letters, dots and colons, as inet_ntop
// writes them) fills a template; any other is written through a pugixml
// document. Either way the bytes are what pugixml writes for the document
// with format_raw | format_no_declaration.
std::size_t BuildNatRsp(const char* address, uint16_t port, char* out, std::size_t capacity);
