// What an address record holds on every platform: the system's own socket
// address of its family, copied in whole. The backends fill and read records
// through these, and so do the programs that hand a record to a system call
// in place (recvmmsg, a probe's connect).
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

}  // namespace osal_record
