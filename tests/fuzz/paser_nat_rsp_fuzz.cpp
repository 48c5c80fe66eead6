// PaserNatRsp over any bytes, handed over as the client hands an answer body:
// a NUL-terminated text (bytes behind an embedded NUL are not part of it).
//
// Checks: the result is 0 or 1; a success writes a NUL-terminated address and
// no debug line; a failure writes exactly one known line and leaves the record
// as it was, except that a missing Port leaves the address written; whatever
// was read goes through BuildNatRsp and PackNatRsp and reads back the same.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"

namespace {

constexpr unsigned char kAddressFill = 0x5A;
constexpr uint16_t kPortFill = 0xA5A5;

bool AddressUntouched(const NatMappedAddress& mapping)
{
    return std::all_of(std::begin(mapping.address), std::end(mapping.address),
                       [](char c) { return static_cast<unsigned char>(c) == kAddressFill; });
}

bool IsFailureLineBeforeTheAddress(const std::string& line)
{
    return line == "PaserNatRsp load string failed" ||
           line == "PaserNatRsp find Response node failed" ||
           line == "PaserNatRsp find Client node failed" ||
           line == "PaserNatRsp find Address node failed" || line == "PaserNatRsp Address too long";
}

// The server's answer for what was read, framed, then read as the client does.
void CheckRoundTrip(const NatMappedAddress& mapping)
{
    uint8_t datagram[NAT_MSG_BUFFER_SIZE + 1];
    char* body = reinterpret_cast<char*>(datagram + NAT_MSG_HEADER_SIZE);
    const std::size_t bodyLength =
        BuildNatRsp(mapping.address, mapping.port, body, NAT_MSG_MAX_BODY);
    FUZZ_CHECK(bodyLength != 0);  // 63 bytes escape to far less than 960
    const std::size_t length = PackNatRsp(2, body, bodyLength, datagram, NAT_MSG_BUFFER_SIZE);
    FUZZ_CHECK(length == bodyLength + NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE);
    datagram[length] = 0;

    NatMappedAddress reread;
    FUZZ_CHECK(PaserNatRsp(body, &reread) == 1);
    FUZZ_CHECK(std::strcmp(reread.address, mapping.address) == 0);
    FUZZ_CHECK(reread.port == mapping.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    NatMappedAddress mapping;
    std::memset(mapping.address, kAddressFill, sizeof mapping.address);
    mapping.port = kPortFill;
    int32_t result;
    std::string debugLine;
    {
        DebugCapture debug;
        result = PaserNatRsp(text.data(), &mapping);
        debugLine = debug.Text();
    }
    const bool addressEnded = std::memchr(mapping.address, 0, sizeof mapping.address) != nullptr;

    if (result == 1) {
        FUZZ_CHECK(debugLine.empty());
        FUZZ_CHECK(addressEnded);
        CheckRoundTrip(mapping);
        return 0;
    }
    FUZZ_CHECK(result == 0);
    if (debugLine == "PaserNatRsp find Port node failed") {
        FUZZ_CHECK(addressEnded);
    } else {
        FUZZ_CHECK(IsFailureLineBeforeTheAddress(debugLine));
        FUZZ_CHECK(AddressUntouched(mapping));
    }
    FUZZ_CHECK(mapping.port == kPortFill);
    return 0;
}
