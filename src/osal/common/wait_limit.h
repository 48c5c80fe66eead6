// The time limit of a wait, on every platform.
#pragma once

#include "osal.h"

namespace osal_wait {

// A limit that a wait accepts: none (no time limit), or seconds and
// microseconds that are not negative, the microseconds under a second.
inline bool IsValidLimit(const OSAL_TimeVal* timeout)
{
    return timeout == nullptr ||
           (timeout->tv_sec >= 0 && timeout->tv_usec >= 0 && timeout->tv_usec < 1000000);
}

// The monotonic time at which a wait that starts now reaches its limit.
inline uint64_t DeadlineAfter(const OSAL_TimeVal& timeout)
{
    return OSAL_GetMonotonicMicros() + static_cast<uint64_t>(timeout.tv_sec) * 1000000u +
           static_cast<uint64_t>(timeout.tv_usec);
}

}  // namespace osal_wait
