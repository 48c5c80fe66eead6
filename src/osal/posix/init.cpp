// Starting and stopping the runtime on POSIX, where sockets need neither.
#include "osal.h"

extern "C" {

int OSAL_InitEx(void)
{
    return 0;
}

int OSAL_FiniEx(void)
{
    return 0;
}

}  // extern "C"
