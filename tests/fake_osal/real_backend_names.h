// Force-included when the POSIX backend is compiled into the fake runtime:
// the operations that the fake counts and can fail keep their real code under
// these names, and the fake defines the public names in front of them.
#pragma once

#define OSAL_InitEx fake_osal_real_OSAL_InitEx
#define OSAL_FiniEx fake_osal_real_OSAL_FiniEx
#define OSAL_CreateSocket fake_osal_real_OSAL_CreateSocket
#define OSAL_CloseSocket fake_osal_real_OSAL_CloseSocket
#define OSAL_Bind fake_osal_real_OSAL_Bind
#define OSAL_SendTo fake_osal_real_OSAL_SendTo
#define OSAL_RecvFrom fake_osal_real_OSAL_RecvFrom
#define OSAL_Select fake_osal_real_OSAL_Select
#define OSAL_GetLastSocketError fake_osal_real_OSAL_GetLastSocketError
