// The mutex probe on POSIX: pthread_mutex_trylock from a thread of its own.
#include "support/mutex_probe.h"

#include <pthread.h>

#include <thread>

namespace test_support {

bool IsHeldByAnyThread(OSAL_Mutex* mutex)
{
    pthread_mutex_t* native = reinterpret_cast<pthread_mutex_t*>(mutex);
    bool held = false;
    std::thread probe([native, &held] {
        if (pthread_mutex_trylock(native) != 0) {
            held = true;
            return;
        }
        pthread_mutex_unlock(native);
    });
    probe.join();
    return held;
}

}  // namespace test_support
