// Whether a runtime mutex is held, asked from another thread through the
// native mutex that OSAL_Mutex is and nothing else. posix/ and win32/ hold
// the two sides; the build picks one.
#pragma once

#include "osal.h"

namespace test_support {

// True when some thread holds mutex; the probe itself leaves it as it was.
// The probing thread is never the caller, so a mutex that the caller holds
// counts as held, also where the native mutex is recursive.
bool IsHeldByAnyThread(OSAL_Mutex* mutex);

}  // namespace test_support
