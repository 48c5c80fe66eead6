// Control of the fake runtime that tests link in place of the real one. Every
// operation is counted and, unless a failure is armed for it, forwarded to the
// real backend. The fake is a runtime library of its own: it exports these
// functions the way the runtime exports its operations (OSAL_API).
#pragma once

#include <vector>

#include "osal.h"

namespace fake_osal {

enum class Op { InitEx, FiniEx, CreateSocket, CloseSocket, Bind, SendTo, RecvFrom, Select, kCount };

// Clears every count and every armed failure.
OSAL_API void Reset();

// Calls of op since the last Reset (including failed ones).
OSAL_API int CallCount(Op op);

// The next `times` calls of op (-1: every call from now on) return result
// without reaching the real runtime. For CreateSocket the result is the handle.
OSAL_API void FailWith(Op op, int result, int times = -1);

// The value OSAL_GetLastSocketError gives while set (reset by Reset()).
OSAL_API void SetLastSocketError(int error);

// What one OSAL_Select call was given, failed calls included.
struct SelectCall {
    int count;
    std::vector<OSAL_Socket> readSockets;  // empty for a null read set
    bool readSetNull;
    bool writeSetNull;
    bool errorSetNull;
    bool timeoutNull;
    OSAL_TimeVal timeout;  // {0, 0} for a null time limit
};

// The OSAL_Select calls since the last Reset, in order.
OSAL_API std::vector<SelectCall> SelectCalls();

}  // namespace fake_osal
