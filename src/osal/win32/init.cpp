// Starting and stopping the runtime on Windows: Winsock 2.2. Winsock counts
// its starts itself, so nested starts are safe as long as every OSAL_InitEx
// that returned 0 is matched by one OSAL_FiniEx.
#include "osal.h"

extern "C" {

int OSAL_InitEx(void)
{
    WSADATA details{};
    if (WSAStartup(MAKEWORD(2, 2), &details) != 0) {
        return -1;
    }
    if (LOBYTE(details.wVersion) != 2 || HIBYTE(details.wVersion) != 2) {
        WSACleanup();
        return -1;
    }
    return 0;
}

int OSAL_FiniEx(void)
{
    return WSACleanup() == 0 ? 0 : -1;
}

}  // extern "C"
