// What the Windows backend's files share: handles and failures reported
// through the thread's Winsock error. The record's socket address is
// osal_record.h's.
#pragma once

#include "common/backend.h"
#include "osal.h"
#include "osal_record.h"

// The exported assignment operators copy the records whole, so their sizes
// are part of the interface.
static_assert(sizeof(OSAL_Inet_Addr) == 28, "an address record is 28 bytes");
static_assert(sizeof(void*) != 4 || sizeof(OSAL_Mutex) == 24,
              "on 32-bit Windows a mutex is six words: one critical section");

namespace osal_backend {

inline int Fail(int error)
{
    WSASetLastError(error);
    return -1;
}

// A handle as Winsock takes it; INVALID_SOCKET for anything negative.
inline SOCKET ToNative(OSAL_Socket socket)
{
    return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}

// What the shared files (common/) name by the same words on every platform.
constexpr int kInvalidArgument = WSAEINVAL;
constexpr int kFamilyNotSupported = WSAEAFNOSUPPORT;

}  // namespace osal_backend
