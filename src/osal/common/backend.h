// What the files in common/ take from the backend of the build (posix/ or
// win32/): each backend's internal.h gives Fail, ToNative, kInvalidArgument
// and kFamilyNotSupported, and its files define these, all in osal_backend.
#pragma once

#include "osal.h"

namespace osal_backend {

// The default debug output, where texts go while no sink is set.
void WriteDefaultDebugOutput(const char* text);

// OSAL_Select once its time limit is checked: waits for the sets (any may be
// null) until the limit passes (none: no limit).
int WaitForSets(const OSAL_SocketSet* readSet, const OSAL_SocketSet* writeSet,
                const OSAL_SocketSet* errorSet, const OSAL_TimeVal* timeout);

// OSAL_SendTo and OSAL_RecvFrom once their arguments are checked: the
// destination as the system takes it (null and 0 for a connected socket's
// peer), the source stored unless null.
int SendDatagram(OSAL_Socket socket, const void* data, int length, const sockaddr* target,
                 socklen_t targetLength);
int ReceiveDatagram(OSAL_Socket socket, void* data, int size, OSAL_Inet_Addr* source);

}  // namespace osal_backend
