// The runtime's operations that the fake takes over: the build renames each
// OSAL_X of the real backend to fake_osal_real_OSAL_X (CMakeLists.txt reads
// this list), and the counting front (fake_osal.cpp) declares the renamed
// ones and defines OSAL_X itself. One X(...) a line: the build reads them.
#pragma once

#define FAKE_OSAL_RENAMED_OPERATIONS(X) \
    X(InitEx)                           \
    X(FiniEx)                           \
    X(CreateSocket)                     \
    X(CloseSocket)                      \
    X(Bind)                             \
    X(SendTo)                           \
    X(RecvFrom)                         \
    X(Select)                           \
    X(GetLastSocketError)               \
    X(GetAddrBySockFd)                  \
    X(GetMonotonicMicros)
