// Readiness waits on Windows: Winsock's select(), whose fd_set already has
// the runtime set's shape (a count and 64 handles). The caller's sets are
// copied for every call, since select() rewrites what it is given.
#include "common/wait_limit.h"
#include "osal.h"
#include "win32/internal.h"

using osal_backend::Fail;
using osal_backend::ToNative;
using osal_wait::DeadlineAfter;

namespace {

static_assert(FD_SETSIZE >= OSAL_SOCKET_SET_CAPACITY, "an fd_set holds every member of a set");

// The caller's three sets as Winsock takes them; a null or empty set stays
// out of the wait.
struct WaitSets {
    fd_set sets[3];
    bool used[3] = {false, false, false};
    uint32_t members = 0;

    bool Add(int index, const OSAL_SocketSet* set)
    {
        FD_ZERO(&sets[index]);
        if (set == nullptr) {
            return true;
        }
        if (set->count > OSAL_SOCKET_SET_CAPACITY) {
            return false;
        }
        for (uint32_t i = 0; i < set->count; ++i) {
            if (set->sockets[i] < 0) {
                return false;
            }
            sets[index].fd_array[i] = ToNative(set->sockets[i]);
        }
        sets[index].fd_count = set->count;
        used[index] = set->count > 0;
        members += set->count;
        return true;
    }
};

timeval Remaining(uint64_t deadline, uint64_t now)
{
    const uint64_t left = now >= deadline ? 0 : deadline - now;
    timeval remaining{};
    remaining.tv_sec = static_cast<long>(left / 1000000u);
    remaining.tv_usec = static_cast<long>(left % 1000000u);
    return remaining;
}

// select() refuses a wait without sockets; such a wait only lets time pass.
int SleepUntil(bool hasDeadline, uint64_t deadline)
{
    for (;;) {
        if (!hasDeadline) {
            Sleep(INFINITE);
            continue;
        }
        const uint64_t now = OSAL_GetMonotonicMicros();
        if (now >= deadline) {
            return 0;
        }
        // Rounded up, so that it never wakes before the deadline.
        Sleep(static_cast<DWORD>((deadline - now + 999) / 1000));
    }
}

// select() on fresh copies of the sets until something is ready, the
// deadline passes (0) or it fails (-1). A select() that comes back empty
// before the deadline waits on for the time that is left.
int SelectUntil(const WaitSets& wanted, bool hasDeadline, uint64_t deadline)
{
    for (;;) {
        WaitSets copy = wanted;
        fd_set* read = copy.used[0] ? &copy.sets[0] : nullptr;
        fd_set* write = copy.used[1] ? &copy.sets[1] : nullptr;
        fd_set* error = copy.used[2] ? &copy.sets[2] : nullptr;
        const uint64_t now = OSAL_GetMonotonicMicros();
        timeval remaining = Remaining(deadline, now);
        const int ready = select(0, read, write, error, hasDeadline ? &remaining : nullptr);
        if (ready == SOCKET_ERROR) {
            return -1;
        }
        if (ready > 0) {
            return ready;
        }
        if (hasDeadline && OSAL_GetMonotonicMicros() >= deadline) {
            return 0;
        }
    }
}

}  // namespace

int osal_backend::WaitForSets(const OSAL_SocketSet* readSet, const OSAL_SocketSet* writeSet,
                              const OSAL_SocketSet* errorSet, const OSAL_TimeVal* timeout)
{
    WaitSets wanted;
    if (!wanted.Add(0, readSet) || !wanted.Add(1, writeSet) || !wanted.Add(2, errorSet)) {
        return Fail(WSAEINVAL);
    }
    const bool hasDeadline = timeout != nullptr;
    uint64_t deadline = 0;
    if (hasDeadline) {
        deadline = DeadlineAfter(*timeout);
    }
    if (wanted.members == 0) {
        return SleepUntil(hasDeadline, deadline);
    }
    return SelectUntil(wanted, hasDeadline, deadline);
}
