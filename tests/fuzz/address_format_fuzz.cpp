// The address formatter beside the C library's inet_ntop on any bytes: the
// first byte picks the family, the next 4 or 16 are the address (missing
// bytes are zero). Checks: the same text, and its length as given.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/address_format.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool ipv6 = (data[0] & 1) != 0;
    uint8_t bytes[16] = {};
    const std::size_t length = ipv6 ? 16 : 4;
    std::memcpy(bytes, data + 1, size - 1 < length ? size - 1 : length);
    char expected[INET6_ADDRSTRLEN];
    FUZZ_CHECK(inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, expected, sizeof expected) != nullptr);
    char text[osal_address_format::kTextCapacity];
    const std::size_t written = ipv6 ? osal_address_format::FormatIpv6(bytes, text)
                                     : osal_address_format::FormatIpv4(bytes, text);
    FUZZ_CHECK(std::strcmp(text, expected) == 0);
    FUZZ_CHECK(written == std::strlen(expected));
    return 0;
}
