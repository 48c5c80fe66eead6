// Process-wide state of the library.
#pragma once

#include <cstdint>

#include "osal.h"

// Successful Stun_Init calls not yet matched by Stun_Finit; under g_initLock.
extern int32_t g_initCount;
// Guards g_initCount and the start and stop of the runtime.
extern OSAL_Mutex g_initLock;
// The public address text reported to the last answered first test.
extern char g_natIp[64];
