// Control of the fake runtime that tests link in place of the real one. Every
// operation is counted and, unless a failure is armed for it, forwarded to the
// real POSIX backend.
#pragma once

#include "osal/osal.h"

namespace fake_osal {

enum class Op {
    InitEx,
    FiniEx,
    CreateSocket,
    CloseSocket,
    Bind,
    SendTo,
    RecvFrom,
    Select,
    kCount
};

// Clears every count and every armed failure.
void Reset();

// Calls of op since the last Reset (including failed ones).
int CallCount(Op op);

// The next `times` calls of op (-1: every call from now on) return result
// without reaching the real runtime. For CreateSocket the result is the handle.
void FailWith(Op op, int result, int times = -1);

// The value OSAL_GetLastSocketError gives while set (reset by Reset()).
void SetLastSocketError(int error);

}  // namespace fake_osal
