// The monotonic clock on Windows: the performance counter.
#include "osal.h"

extern "C" {

uint64_t OSAL_GetMonotonicMicros(void)
{
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const uint64_t ticksPerSecond = static_cast<uint64_t>(frequency.QuadPart);
    const uint64_t ticks = static_cast<uint64_t>(counter.QuadPart);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return ticks / ticksPerSecond * 1000000u + ticks % ticksPerSecond * 1000000u / ticksPerSecond;
}

}  // extern "C"
