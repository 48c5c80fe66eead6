// The reference-counted start and stop of the runtime, and the public
// address text that detection leaves behind.
#include "api/lifecycle.h"

#include "natwick.h"

int32_t g_initCount = 0;
OSAL_Mutex g_initLock;
char g_natIp[64] = {};

int32_t Stun_Init(void)
{
    OSAL_Guard guard(&g_initLock);
    if (g_initCount > 0) {
        ++g_initCount;
        return 1;
    }
    if (OSAL_InitEx() != 0) {
        // The count stays as it was, so the next call tries to start again.
        OSAL_OutputDebugString("vela: OSAL Init Faile");
        return 0;
    }
    g_initCount = 1;
    OSAL_OutputDebugString("vela: Natwick Init Success");
    return 1;
}

int32_t Stun_Finit(void)
{
    OSAL_Guard guard(&g_initLock);
    // A Finit without a matching Init drives the count below zero and stops
    // nothing; the next Init still starts the runtime.
    --g_initCount;
    if (g_initCount == 0) {
        OSAL_FiniEx();
    }
    return 1;
}

int32_t Stun_GetNATIP(char** natIp)
{
    if (natIp == nullptr) {
        return 1;
    }
    *natIp = g_natIp;
    return 1;
}
