#include "server/delayed/address_token.h"

#include <netinet/in.h>

#include <cstring>

#include "osal_record.h"

namespace {

// The hashed message: the window index (8 bytes), the family (1), the port
// (2) and the address (4 or 16), each in network order.
constexpr std::size_t kMessageCapacity = 8 + 1 + 2 + 16;

std::size_t PutWord(uint64_t value, int bytes, uint8_t* out)
{
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
    return static_cast<std::size_t>(bytes);
}

// The source's family, port and address bytes at out; their length, 0 for a
// record of neither family.
std::size_t PutSource(const OSAL_Inet_Addr& source, uint8_t* out)
{
    const sockaddr* address = osal_record::SocketAddressOf(&source);
    if (address->sa_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
        out[0] = 6;
        std::memcpy(out + 1, &ipv6->sin6_port, 2);
        std::memcpy(out + 3, &ipv6->sin6_addr, 16);
        return 19;
    }
    if (address->sa_family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
        out[0] = 4;
        std::memcpy(out + 1, &ipv4->sin_port, 2);
        std::memcpy(out + 3, &ipv4->sin_addr, 4);
        return 7;
    }
    return 0;
}

}  // namespace

uint64_t AddressTokens::TokenOf(const OSAL_Inet_Addr& source, uint64_t window) const
{
    uint8_t message[kMessageCapacity] = {};
    std::size_t length = PutWord(window, 8, message);
    length += PutSource(source, message + length);
    return SipHash24(key_, message, length);
}

uint64_t AddressTokens::Issue(const OSAL_Inet_Addr& source, uint64_t nowNs) const
{
    return TokenOf(source, nowNs / kWindowNs);
}

bool AddressTokens::Accepts(uint64_t token, const OSAL_Inet_Addr& source, uint64_t nowNs) const
{
    const uint64_t window = nowNs / kWindowNs;
    if (token == TokenOf(source, window)) {
        return true;
    }
    return window > 0 && token == TokenOf(source, window - 1);
}
