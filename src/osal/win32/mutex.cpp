// The mutex on Windows: a critical section.
#include "osal.h"
#include "win32/internal.h"

OSAL_Mutex::OSAL_Mutex()
{
    InitializeCriticalSection(&native_);
}

OSAL_Mutex::~OSAL_Mutex()
{
    DeleteCriticalSection(&native_);
}

int OSAL_Mutex::Lock()
{
    EnterCriticalSection(&native_);
    return 0;
}

int OSAL_Mutex::Unlock()
{
    LeaveCriticalSection(&native_);
    return 0;
}
