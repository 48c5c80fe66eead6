// What the POSIX backend's files share: descriptors and failures reported
// through errno. The record's socket address is osal_record.h's.
#pragma once

#include <cerrno>
#include <climits>

#include "common/backend.h"
#include "osal.h"
#include "osal_record.h"

namespace osal_backend {

inline int Fail(int error)
{
    errno = error;
    return -1;
}

// A handle as the system calls take it; -1 for anything that is no descriptor.
inline int ToNative(OSAL_Socket socket)
{
    return socket < 0 || socket > INT_MAX ? -1 : static_cast<int>(socket);
}

// What the shared files (common/) name by the same words on every platform.
constexpr int kInvalidArgument = EINVAL;
constexpr int kFamilyNotSupported = EAFNOSUPPORT;

}  // namespace osal_backend
