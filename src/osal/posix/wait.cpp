// Readiness waits on POSIX: poll() behind select()'s interface, so a set
// holds any descriptor, however large.
#include <poll.h>

#include <array>

#include "common/wait_limit.h"
#include "osal.h"
#include "posix/internal.h"

using osal_backend::Fail;
using osal_backend::ToNative;
using osal_wait::DeadlineAfter;

namespace {

// The sockets of one wait: read, write and error sets merged per descriptor.
constexpr std::size_t kMaxPollEntries = std::size_t{3} * OSAL_SOCKET_SET_CAPACITY;

// Which poll results make a socket ready for each set, as select() on Linux
// reports them: a pending error or a hang-up also wakes a reader; the error
// set asks for urgent data only.
constexpr short kReadyForRead = POLLIN | POLLHUP | POLLERR;
constexpr short kReadyForWrite = POLLOUT | POLLERR;
constexpr short kReadyForError = POLLPRI;

// One entry per descriptor; the sets' wishes are merged into its events.
struct PollList {
    std::array<pollfd, kMaxPollEntries> entries{};
    // Each entry's descriptor, kept also while the entry is muted.
    std::array<int, kMaxPollEntries> descriptors{};
    nfds_t used = 0;

    pollfd* Find(int descriptor)
    {
        for (nfds_t i = 0; i < used; ++i) {
            if (descriptors[i] == descriptor) {
                return &entries[i];
            }
        }
        return nullptr;
    }

    bool Add(const OSAL_SocketSet* set, short events)
    {
        if (set == nullptr) {
            return true;
        }
        if (set->count > OSAL_SOCKET_SET_CAPACITY) {
            return false;
        }
        for (uint32_t i = 0; i < set->count; ++i) {
            int descriptor = ToNative(set->sockets[i]);
            if (descriptor < 0) {
                return false;
            }
            pollfd* entry = Find(descriptor);
            if (entry == nullptr) {
                descriptors[used] = descriptor;
                entry = &entries[used++];
                entry->fd = descriptor;
            }
            entry->events = static_cast<short>(entry->events | events);
        }
        return true;
    }

    // How many members of set are ready for what `ready` names.
    int CountReady(const OSAL_SocketSet* set, short ready)
    {
        if (set == nullptr) {
            return 0;
        }
        int count = 0;
        for (uint32_t i = 0; i < set->count; ++i) {
            const pollfd* entry = Find(ToNative(set->sockets[i]));
            if ((entry->revents & ready) != 0) {
                ++count;
            }
        }
        return count;
    }

    bool AnyInvalid() const
    {
        for (nfds_t i = 0; i < used; ++i) {
            if ((entries[i].revents & POLLNVAL) != 0) {
                return true;
            }
        }
        return false;
    }

    // poll() reports a hang-up or an error whether it was asked for or not.
    // An entry that woke for none of its sets' conditions is muted for the
    // rest of the wait (poll() skips a negative descriptor), as select()
    // would sleep on; returns whether any entry is ready for its sets.
    bool MuteUnwanted()
    {
        bool anyReady = false;
        for (nfds_t i = 0; i < used; ++i) {
            pollfd& entry = entries[i];
            if (entry.revents == 0) {
                continue;
            }
            if ((entry.revents & WantedBy(entry.events)) != 0) {
                anyReady = true;
            } else {
                entry.fd = -1;
            }
        }
        return anyReady;
    }

    static short WantedBy(short events)
    {
        short wanted = 0;
        wanted = static_cast<short>(wanted | ((events & POLLIN) != 0 ? kReadyForRead : 0));
        wanted = static_cast<short>(wanted | ((events & POLLOUT) != 0 ? kReadyForWrite : 0));
        wanted = static_cast<short>(wanted | ((events & POLLPRI) != 0 ? kReadyForError : 0));
        return wanted;
    }
};

// Milliseconds for poll(), rounded up so that it never wakes before the
// deadline; -1 (forever) without a deadline.
int PollMillisUntil(bool hasDeadline, uint64_t deadline, uint64_t now)
{
    if (!hasDeadline) {
        return -1;
    }
    if (now >= deadline) {
        return 0;
    }
    uint64_t millis = (deadline - now + 999) / 1000;
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

// poll() until something is ready, the deadline passes (0) or it fails (-1);
// an interrupted poll() waits on for the time that is left.
int PollUntil(PollList* list, const OSAL_TimeVal* timeout)
{
    bool hasDeadline = timeout != nullptr;
    uint64_t deadline = 0;
    if (hasDeadline) {
        deadline = DeadlineAfter(*timeout);
    }
    for (;;) {
        uint64_t now = OSAL_GetMonotonicMicros();
        int millis = PollMillisUntil(hasDeadline, deadline, now);
        int ready = poll(list->entries.data(), list->used, millis);
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        if (ready > 0 && (list->AnyInvalid() || list->MuteUnwanted())) {
            return ready;
        }
        if (ready == 0 && millis == 0) {
            return 0;
        }
    }
}

}  // namespace

int osal_backend::WaitForSets(const OSAL_SocketSet* readSet, const OSAL_SocketSet* writeSet,
                              const OSAL_SocketSet* errorSet, const OSAL_TimeVal* timeout)
{
    PollList list;
    if (!list.Add(readSet, POLLIN) || !list.Add(writeSet, POLLOUT) ||
        !list.Add(errorSet, POLLPRI)) {
        return Fail(EINVAL);
    }
    int ready = PollUntil(&list, timeout);
    if (ready <= 0) {
        return ready;
    }
    if (list.AnyInvalid()) {
        return Fail(EBADF);
    }
    return list.CountReady(readSet, kReadyForRead) + list.CountReady(writeSet, kReadyForWrite) +
           list.CountReady(errorSet, kReadyForError);
}
