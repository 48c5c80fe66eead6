// The supported face of an address record, beside osal.h: what the runtime's
// backends, the libraries and the programs (the report, the socket layer, the
// server, the CLI, the tests) include to reach the system's socket address
// inside a record, for the system calls that fill or read one in place
// (recvmmsg, a probe's connect), and to make a record from a numeric text of
// either family. Inline over osal.h's calls, so the runtime exports nothing
// more for it.
#pragma once

#include <cstddef>
#include <cstring>

#include "osal.h"

static_assert(sizeof(sockaddr_in6) <= OSAL_Inet_Addr::kSize,
              "an address record must hold an IPv6 socket address");
static_assert(sizeof(sockaddr_in) <= OSAL_Inet_Addr::kSize,
              "an address record must hold an IPv4 socket address");
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port),
              "both families keep the port in the same place");

namespace osal_record {

inline int FamilyOf(const OSAL_Inet_Addr* address)
{
    sockaddr header{};
    std::memcpy(&header, address->Data(), sizeof header);
    return header.sa_family;
}

// The length of the socket address in a record, 0 for an unknown family and
// for no record at all.
inline socklen_t LengthOf(const OSAL_Inet_Addr* address)
{
    if (address == nullptr) {
        return 0;
    }
    switch (FamilyOf(address)) {
        case AF_INET:
            return static_cast<socklen_t>(sizeof(sockaddr_in));
        case AF_INET6:
            return static_cast<socklen_t>(sizeof(sockaddr_in6));
        default:
            return 0;
    }
}

// The socket address in a record; null for no record.
inline const sockaddr* SocketAddressOf(const OSAL_Inet_Addr* address)
{
    return address == nullptr ? nullptr : static_cast<const sockaddr*>(address->Data());
}

inline sockaddr* SocketAddressOf(OSAL_Inet_Addr* address)
{
    return static_cast<sockaddr*>(address->Data());
}

// Stores the first length bytes of what the system wrote into a
// sockaddr_storage into a record; a negative length stores nothing.
inline void StoreAddress(const sockaddr_storage& system, socklen_t length, OSAL_Inet_Addr* address)
{
    std::memset(address->Data(), 0, OSAL_Inet_Addr::kSize);
    const long long given = static_cast<long long>(length);
    std::size_t copied = given <= 0 ? 0 : static_cast<std::size_t>(given);
    copied = copied < OSAL_Inet_Addr::kSize ? copied : OSAL_Inet_Addr::kSize;
    std::memcpy(address->Data(), &system, copied);
}

// Fills address from a numeric IPv4 or IPv6 text and a host-order port, the
// text saying its family, and stores that family (AF_INET or AF_INET6) in
// family unless it is null. False, with family 0, for a text that is an
// address of neither family.
inline bool MakeNumericAddress(const char* text, int port, OSAL_Inet_Addr* address, int* family)
{
    int found = 0;
    if (OSAL_MakeAddrByString(AF_INET, text, port, address) == 0) {
        found = AF_INET;
    } else if (OSAL_MakeAddrByString(AF_INET6, text, port, address) == 0) {
        found = AF_INET6;
    }
    if (family != nullptr) {
        *family = found;
    }
    return found != 0;
}

}  // namespace osal_record
