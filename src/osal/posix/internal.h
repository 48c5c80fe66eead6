// What the POSIX backend's files share: the record's socket address, and
// failures reported through errno.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "osal.h"

static_assert(sizeof(sockaddr_in6) <= OSAL_Inet_Addr::kSize,
              "an address record must hold an IPv6 socket address");
static_assert(sizeof(sockaddr_in) <= OSAL_Inet_Addr::kSize,
              "an address record must hold an IPv4 socket address");
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port),
              "both families keep the port in the same place");

namespace osal_posix {

inline int FamilyOf(const OSAL_Inet_Addr* address)
{
    sockaddr header{};
    std::memcpy(&header, address->Data(), sizeof header);
    return header.sa_family;
}

// The length of the socket address in a record, 0 for an unknown family.
inline socklen_t LengthOf(const OSAL_Inet_Addr* address)
{
    switch (FamilyOf(address)) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

inline const sockaddr* SocketAddressOf(const OSAL_Inet_Addr* address)
{
    return static_cast<const sockaddr*>(address->Data());
}

// Stores what the system wrote into a sockaddr_storage into a record.
inline void StoreAddress(const sockaddr_storage& system, socklen_t length, OSAL_Inet_Addr* address)
{
    std::memset(address->Data(), 0, OSAL_Inet_Addr::kSize);
    std::size_t copied = length < OSAL_Inet_Addr::kSize ? length : OSAL_Inet_Addr::kSize;
    std::memcpy(address->Data(), &system, copied);
}

inline int Fail(int error)
{
    errno = error;
    return -1;
}

inline int ToDescriptor(OSAL_Socket socket)
{
    return socket < 0 || socket > INT_MAX ? -1 : static_cast<int>(socket);
}

// What the shared files (common/) name by the same words on every platform.
using SocketLength = socklen_t;
constexpr int kInvalidArgument = EINVAL;
constexpr int kFamilyNotSupported = EAFNOSUPPORT;

// The default debug output, where texts go while no sink is set.
void WriteDefaultDebugOutput(const char* text);

}  // namespace osal_posix

// The backend that this build uses, for the shared files.
namespace osal_backend = osal_posix;
