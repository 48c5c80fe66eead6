// The monotonic clock on POSIX.
#include <time.h>

#include "osal.h"

extern "C" {

uint64_t OSAL_GetMonotonicMicros(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // extern "C"
