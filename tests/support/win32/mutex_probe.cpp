// The mutex probe on Windows: TryEnterCriticalSection from a thread of its
// own (a critical section lets its owner enter again).
#include "support/mutex_probe.h"

#include <thread>

namespace test_support {

bool IsHeldByAnyThread(OSAL_Mutex* mutex)
{
    CRITICAL_SECTION* native = reinterpret_cast<CRITICAL_SECTION*>(mutex);
    bool held = false;
    std::thread probe([native, &held] {
        if (!TryEnterCriticalSection(native)) {
            held = true;
            return;
        }
        LeaveCriticalSection(native);
    });
    probe.join();
    return held;
}

}  // namespace test_support
