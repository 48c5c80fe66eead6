// The mutex on POSIX: a pthread mutex.
#include "osal.h"

OSAL_Mutex::OSAL_Mutex()
{
    pthread_mutex_init(&native_, nullptr);
}

OSAL_Mutex::~OSAL_Mutex()
{
    pthread_mutex_destroy(&native_);
}

int OSAL_Mutex::Lock()
{
    return pthread_mutex_lock(&native_) == 0 ? 0 : -1;
}

int OSAL_Mutex::Unlock()
{
    return pthread_mutex_unlock(&native_) == 0 ? 0 : -1;
}
