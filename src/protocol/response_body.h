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
int32_t PaserNatRsp(const char* answerText, NatMappedAddress* mapping);

// Writes the compact answer body <Response><Client Address=".." Port=".."/></Response>
// into out (no NUL). Returns its length, or 0 when it does not fit capacity.
std::size_t BuildNatRsp(const char* address, uint16_t port, char* out, std::size_t capacity);
