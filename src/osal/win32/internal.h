// What the Windows backend's files share: the record's socket address, and
// failures reported through the thread's Winsock error.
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
// The exported assignment operators copy the records whole, so their sizes
// are part of the interface.
static_assert(sizeof(OSAL_Inet_Addr) == 28, "an address record is 28 bytes");
static_assert(sizeof(void*) != 4 || sizeof(OSAL_Mutex) == 24,
              "on 32-bit Windows a mutex is six words: one critical section");

namespace osal_win32 {

inline int FamilyOf(const OSAL_Inet_Addr* address)
{
    sockaddr header{};
    std::memcpy(&header, address->Data(), sizeof header);
    return header.sa_family;
}

// The length of the socket address in a record, 0 for an unknown family.
inline int LengthOf(const OSAL_Inet_Addr* address)
{
    switch (FamilyOf(address)) {
        case AF_INET:
            return static_cast<int>(sizeof(sockaddr_in));
        case AF_INET6:
            return static_cast<int>(sizeof(sockaddr_in6));
        default:
            return 0;
    }
}

inline const sockaddr* SocketAddressOf(const OSAL_Inet_Addr* address)
{
    return static_cast<const sockaddr*>(address->Data());
}

// Stores what the system wrote into a sockaddr_storage into a record.
inline void StoreAddress(const sockaddr_storage& system, int length, OSAL_Inet_Addr* address)
{
    std::memset(address->Data(), 0, OSAL_Inet_Addr::kSize);
    std::size_t copied = length < 0 ? 0 : static_cast<std::size_t>(length);
    copied = copied < OSAL_Inet_Addr::kSize ? copied : OSAL_Inet_Addr::kSize;
    std::memcpy(address->Data(), &system, copied);
}

inline int Fail(int error)
{
    WSASetLastError(error);
    return -1;
}

// A handle as Winsock takes it; INVALID_SOCKET for anything negative.
inline SOCKET ToSocket(OSAL_Socket socket)
{
    return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}

// What the shared files (common/) name by the same words on every platform.
using SocketLength = int;
constexpr int kInvalidArgument = WSAEINVAL;
constexpr int kFamilyNotSupported = WSAEAFNOSUPPORT;

// The default debug output, where texts go while no sink is set.
void WriteDefaultDebugOutput(const char* text);

}  // namespace osal_win32

// The backend that this build uses, for the shared files.
namespace osal_backend = osal_win32;
