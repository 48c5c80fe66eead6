// Readiness waits, on every platform: the time limit is checked here, and
// the wait itself is the backend's (wait.cpp of each platform).
#include "common/wait_limit.h"
#include "internal.h"
#include "osal.h"

extern "C" {

int OSAL_Select(int /*count*/, const OSAL_SocketSet* readSet, const OSAL_SocketSet* writeSet,
                const OSAL_SocketSet* errorSet, const OSAL_TimeVal* timeout)
{
    if (!osal_wait::IsValidLimit(timeout)) {
        return osal_backend::Fail(osal_backend::kInvalidArgument);
    }
    return osal_backend::WaitForSets(readSet, writeSet, errorSet, timeout);
}

}  // extern "C"
