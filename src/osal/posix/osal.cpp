// The runtime layer on POSIX: BSD sockets, poll() for readiness waits,
// pthread mutexes and the monotonic clock.
#include "osal/osal.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <mutex>

// OSAL_GetAddrPort and OSAL_GetAddrString copy a whole sockaddr_in6 out of a record, and
// StoreAddress cuts at kSize. With a larger structure the reads would run past the record and the
// stores would lose bytes, so the build stops instead.
static_assert(sizeof(sockaddr_in6) <= OSAL_Inet_Addr::kSize,
              "an address record must hold an IPv6 socket address");
static_assert(sizeof(sockaddr_in) <= OSAL_Inet_Addr::kSize,
              "an address record must hold an IPv4 socket address");
// SetPort writes at sockaddr_in's port offset without looking at the family, which is right for
// IPv6 only while this holds.
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port),
              "both families keep the port in the same place");

namespace {

// The sockets of one wait: read, write and error sets merged per descriptor.
constexpr std::size_t kMaxPollEntries = std::size_t{3} * OSAL_SOCKET_SET_CAPACITY;

// Which poll results make a socket ready for each set, as select() on Linux
// reports them: a pending error or a hang-up also wakes a reader; the error
// set asks for urgent data only.
constexpr short kReadyForRead = POLLIN | POLLHUP | POLLERR;
// A hang-up alone does not make a writer ready, unlike a reader.
constexpr short kReadyForWrite = POLLOUT | POLLERR;
constexpr short kReadyForError = POLLPRI;

#if defined(MSG_NOSIGNAL)
// Sending on a connection whose other end is gone then fails with EPIPE instead of raising
// SIGPIPE, which by default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Copies the header out rather than reading the record's bytes through a sockaddr pointer. A
// zeroed record gives 0, which is how an empty one is recognised.
int FamilyOf(const OSAL_Inet_Addr* address)
{
    sockaddr header{};
    std::memcpy(&header, address->Data(), sizeof header);
    return header.sa_family;
}

// The length of the socket address in a record, 0 for an unknown family.
socklen_t LengthOf(const OSAL_Inet_Addr* address)
{
    // The 0 doubles as the test for an unusable record: bind, connect and send refuse an address
    // whose length is 0.
    switch (FamilyOf(address)) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

const sockaddr* SocketAddressOf(const OSAL_Inet_Addr* address)
{
    return static_cast<const sockaddr*>(address->Data());
}

// Stores what the system wrote into a sockaddr_storage into a record.
void StoreAddress(const sockaddr_storage& system, socklen_t length, OSAL_Inet_Addr* address)
{
    // Clearing first keeps bytes of an earlier, longer address from surviving behind a shorter
    // one.
    std::memset(address->Data(), 0, OSAL_Inet_Addr::kSize);
    // The system reports the address's real length, which may exceed the record for other socket
    // families; the copy is capped at 28 bytes.
    std::size_t copied = length < OSAL_Inet_Addr::kSize ? length : OSAL_Inet_Addr::kSize;
    std::memcpy(address->Data(), &system, copied);
}

// The common written forms, as inet_pton reads them; most texts are these.
bool ParseStrictText(int family, const char* text, sockaddr_storage* system, socklen_t* length)
{
    // The family and length are written even when the text then fails to parse, so the output
    // counts only when this returns true. inet_pton returns 1 for success alone; 0 means a
    // malformed text.
    if (family == AF_INET) {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(system);
        v4->sin_family = AF_INET;
        *length = sizeof *v4;
        return inet_pton(AF_INET, text, &v4->sin_addr) == 1;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(system);
    v6->sin6_family = AF_INET6;
    *length = sizeof *v6;
    return inet_pton(AF_INET6, text, &v6->sin6_addr) == 1;
}

// Every other numeric text that the resolver accepts ("127.1", "0x7f000001",
// an IPv6 address with a scope): read the same way, so a text that resolves
// always gives an address. No name is ever looked up.
bool ParseNumericHost(int family, const char* text, sockaddr_storage* system, socklen_t* length)
{
    addrinfo hints{};
    // Fixing the family makes an IPv6 text fail when IPv4 was asked for. Fixing the socket type
    // avoids one answer per type, since only the first answer is read.
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* answer = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &answer) != 0 || answer == nullptr) {
        return false;
    }
    // The length check bounds the memcpy below to the caller's sockaddr_storage.
    const bool usable = answer->ai_family == family && answer->ai_addr != nullptr &&
                        answer->ai_addrlen <= sizeof *system;
    if (usable) {
        *system = {};
        std::memcpy(system, answer->ai_addr, answer->ai_addrlen);
        *length = static_cast<socklen_t>(answer->ai_addrlen);
    }
    // The answer is the resolver's allocation and is freed whether usable or not; what is needed
    // of it has been copied by now.
    freeaddrinfo(answer);
    return usable;
}

// sin_port and sin6_port share their place in the record.
void SetPort(OSAL_Inet_Addr* address, int port)
{
    // Only the low 16 bits count: 65616 becomes port 80, and -1 becomes 65535.
    const uint16_t networkPort = htons(static_cast<uint16_t>(port & 0xffff));
    std::memcpy(static_cast<unsigned char*>(address->Data()) + offsetof(sockaddr_in, sin_port),
                &networkPort, sizeof networkPort);
}

// Sets errno and gives the -1 that callers return directly; OSAL_GetLastSocketError then reads the
// reason.
int Fail(int error)
{
    errno = error;
    return -1;
}

// A handle can be wider than an int. Without the range check 4294967299 could be cut down to 3 and
// name an unrelated descriptor. The -1 makes the system call fail with EBADF.
int ToDescriptor(OSAL_Socket socket)
{
    return socket < 0 || socket > INT_MAX ? -1 : static_cast<int>(socket);
}

// One entry per descriptor; the sets' wishes are merged into its events.
struct PollList {
    // Three full sets of 64 different sockets fill this exactly, so Add needs no bounds check of
    // its own beyond each set's count. Events start at zero, ready to be merged into.
    std::array<pollfd, kMaxPollEntries> entries{};
    // Each entry's descriptor, kept also while the entry is muted.
    std::array<int, kMaxPollEntries> descriptors{};
    // The first used elements of both arrays are live, and the same index means the same socket in
    // each.
    nfds_t used = 0;

    // Searches descriptors, not the entries' fd, because MuteUnwanted overwrites fd with -1 and
    // CountReady must still find a muted socket.
    pollfd* Find(int descriptor)
    {
        for (nfds_t i = 0; i < used; ++i) {
            if (descriptors[i] == descriptor) {
                return &entries[i];
            }
        }
        return nullptr;
    }

    // Merges one set into the list; a null set adds nothing. On false the list may be partly
    // filled and is not to be polled.
    bool Add(const OSAL_SocketSet* set, short events)
    {
        if (set == nullptr) {
            return true;
        }
        // The set is a plain structure that callers can fill by hand, so its count is checked
        // before it is used as an index limit.
        if (set->count > OSAL_SOCKET_SET_CAPACITY) {
            return false;
        }
        for (uint32_t i = 0; i < set->count; ++i) {
            int descriptor = ToDescriptor(set->sockets[i]);
            if (descriptor < 0) {
                return false;
            }
            pollfd* entry = Find(descriptor);
            if (entry == nullptr) {
                descriptors[used] = descriptor;
                entry = &entries[used++];
                entry->fd = descriptor;
            }
            // A socket in both the read and the write set gets one entry asking for POLLIN |
            // POLLOUT.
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
            // Find cannot return null here: OSAL_Select counts only after Add took every member of
            // the same sets. A muted entry has no revents left after the next poll() and counts as
            // not ready.
            const pollfd* entry = Find(ToDescriptor(set->sockets[i]));
            if ((entry->revents & ready) != 0) {
                ++count;
            }
        }
        return count;
    }

    // poll() flags a descriptor that is not open with POLLNVAL instead of failing, so a closed
    // socket has to be looked for; OSAL_Select turns it into EBADF.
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
            // For example, a socket only in the error set asks for POLLPRI. If its peer hangs up,
            // revents is POLLHUP, which shares no bit with POLLPRI, so the entry is muted. Left in
            // place, it would make every further poll() return at once and the wait would spin.
            if ((entry.revents & WantedBy(entry.events)) != 0) {
                anyReady = true;
            } else {
                entry.fd = -1;
            }
        }
        return anyReady;
    }

    // Translates what an entry asked for into the results that count as ready: POLLIN alone gives
    // POLLIN | POLLHUP | POLLERR. For a merged entry the masks are joined.
    static short WantedBy(short events)
    {
        short wanted = 0;
        wanted = static_cast<short>(wanted | ((events & POLLIN) != 0 ? kReadyForRead : 0));
        wanted = static_cast<short>(wanted | ((events & POLLOUT) != 0 ? kReadyForWrite : 0));
        wanted = static_cast<short>(wanted | ((events & POLLPRI) != 0 ? kReadyForError : 0));
        return wanted;
    }
};

// Null means no limit. Microseconds must already be carried into seconds: 1 s and 1000000 us is
// refused, 2 s and 0 us is accepted.
bool IsValidLimit(const OSAL_TimeVal* timeout)
{
    return timeout == nullptr ||
           (timeout->tv_sec >= 0 && timeout->tv_usec >= 0 && timeout->tv_usec < 1000000);
}

// Milliseconds for poll(), rounded up so that it never wakes before the
// deadline; -1 (forever) without a deadline.
int PollMillisUntil(bool hasDeadline, uint64_t deadline, uint64_t now)
{
    if (!hasDeadline) {
        return -1;
    }
    // Also keeps the unsigned subtraction below from wrapping once the deadline has passed.
    if (now >= deadline) {
        return 0;
    }
    // With 1500 us left this gives (1500 + 999) / 1000 = 2 ms; 1 us gives 1 ms rather than 0,
    // which would make the loop spin.
    uint64_t millis = (deadline - now + 999) / 1000;
    // A limit beyond INT_MAX milliseconds, about 24.8 days, is waited in slices; PollUntil goes
    // round again after each.
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

// poll() until something is ready, the deadline passes (0) or it fails (-1);
// an interrupted poll() waits on for the time that is left.
int PollUntil(PollList* list, const OSAL_TimeVal* timeout)
{
    bool hasDeadline = timeout != nullptr;
    uint64_t deadline = 0;
    if (hasDeadline) {
        // The deadline is fixed once, so interruptions and muted wake-ups do not lengthen the
        // wait. Widening comes before the multiplication because 5000 s in microseconds does not
        // fit in 32 bits.
        deadline = OSAL_GetMonotonicMicros() + static_cast<uint64_t>(timeout->tv_sec) * 1000000u +
                   static_cast<uint64_t>(timeout->tv_usec);
    }
    for (;;) {
        uint64_t now = OSAL_GetMonotonicMicros();
        int millis = PollMillisUntil(hasDeadline, deadline, now);
        // With no sockets in the list this is a plain sleep until the limit.
        int ready = poll(list->entries.data(), list->used, millis);
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        // AnyInvalid goes first: MuteUnwanted would mute a POLLNVAL entry and the next poll()
        // would erase the evidence. If every woken entry was muted, the loop waits on. Callers use
        // only the sign of the result, since it counts descriptors, not set members.
        if (ready > 0 && (list->AnyInvalid() || list->MuteUnwanted())) {
            return ready;
        }
        // Only a poll() that was asked not to wait ends the wait. After a longer one times out,
        // the clock is read again, so a capped slice is not taken for the deadline. A zero limit
        // still checks the sockets once.
        if (ready == 0 && millis == 0) {
            return 0;
        }
    }
}

// Guards the sink and its context as a pair, so that no reader sees one sink with another's
// context.
std::mutex g_debugSinkLock;
void (*g_debugSink)(const char* text, void* context) = nullptr;
void* g_debugSinkContext = nullptr;

void WriteToStderr(const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        // write() may take only part of the text; the rest is sent in the next round. An
        // interrupted call is repeated, and any other failure drops what is left.
        ssize_t written = write(STDERR_FILENO, text, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

extern "C" {

// POSIX sockets need no start and no stop.
int OSAL_InitEx(void)
{
    return 0;
}

int OSAL_FiniEx(void)
{
    return 0;
}

OSAL_Socket OSAL_CreateSocket(int family, int type, int protocol)
{
    // The Fail result of -1 is also OSAL_INVALID_SOCKET.
    if (type != OSAL_SOCK_DGRAM) {
        return Fail(EPROTOTYPE);
    }
#if defined(SOCK_CLOEXEC)
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could pass the socket to a child.
    int descriptor = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
#else
    int descriptor = socket(family, SOCK_DGRAM, protocol);
    if (descriptor >= 0) {
        fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
#endif
    return descriptor < 0 ? OSAL_INVALID_SOCKET : descriptor;
}

int OSAL_CloseSocket(OSAL_Socket socket, int /*flag*/)
{
    int descriptor = ToDescriptor(socket);
    if (descriptor < 0) {
        return Fail(EBADF);
    }
    // Linux releases the descriptor even when close() is interrupted, so it
    // is never retried.
    return close(descriptor) == 0 ? 0 : -1;
}

int OSAL_Bind(OSAL_Socket socket, const OSAL_Inet_Addr* address)
{
    // The null test has to come first, because LengthOf reads the record.
    if (address == nullptr || LengthOf(address) == 0) {
        return Fail(EAFNOSUPPORT);
    }
    return bind(ToDescriptor(socket), SocketAddressOf(address), LengthOf(address)) == 0 ? 0 : -1;
}

int OSAL_Connect(OSAL_Socket socket, const OSAL_Inet_Addr* address)
{
    // An empty record has family 0, which connect() would take as AF_UNSPEC, a request to drop the
    // current peer; here it is refused.
    if (address == nullptr || LengthOf(address) == 0) {
        return Fail(EAFNOSUPPORT);
    }
    return connect(ToDescriptor(socket), SocketAddressOf(address), LengthOf(address)) == 0 ? 0 : -1;
}

int OSAL_MakeAddrByString(int family, const char* ipText, int port, OSAL_Inet_Addr* address)
{
    if (address == nullptr) {
        return Fail(EINVAL);
    }
    // Cleared before the other checks, so every later failure leaves an empty record rather than
    // the old address.
    std::memset(address->Data(), 0, OSAL_Inet_Addr::kSize);
    if (ipText == nullptr) {
        return Fail(EINVAL);
    }
    if (family != AF_INET && family != AF_INET6) {
        return Fail(EAFNOSUPPORT);
    }
    sockaddr_storage system{};
    socklen_t length = 0;
    if (!ParseStrictText(family, ipText, &system, &length) &&
        !ParseNumericHost(family, ipText, &system, &length)) {
        return Fail(EINVAL);
    }
    StoreAddress(system, length, address);
    // Must follow StoreAddress, which overwrites the whole record, port included.
    SetPort(address, port);
    return 0;
}

int OSAL_GetAddrBySockFd(OSAL_Socket socket, OSAL_Inet_Addr* local, OSAL_Inet_Addr* peer)
{
    if (local == nullptr) {
        return Fail(EINVAL);
    }
    int descriptor = ToDescriptor(socket);
    sockaddr_storage system{};
    socklen_t length = sizeof system;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&system), &length) != 0) {
        return -1;
    }
    // Stored before the peer is asked for: on an unconnected socket the call returns -1 with local
    // filled and peer untouched.
    StoreAddress(system, length, local);
    if (peer == nullptr) {
        return 0;
    }
    // getsockname set length to the size it wrote; it must be the full capacity again or the
    // peer's address could be cut short.
    system = {};
    length = sizeof system;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&system), &length) != 0) {
        return -1;
    }
    StoreAddress(system, length, peer);
    return 0;
}

int OSAL_GetAddrPort(const OSAL_Inet_Addr* address)
{
    if (address == nullptr) {
        return 0;
    }
    switch (FamilyOf(address)) {
        case AF_INET: {
            sockaddr_in v4{};
            std::memcpy(&v4, address->Data(), sizeof v4);
            return ntohs(v4.sin_port);
        }
        case AF_INET6: {
            sockaddr_in6 v6{};
            std::memcpy(&v6, address->Data(), sizeof v6);
            return ntohs(v6.sin6_port);
        }
        default:
            return 0;
    }
}

int OSAL_GetAddrFamily(const OSAL_Inet_Addr* address)
{
    return address == nullptr ? 0 : FamilyOf(address);
}

int OSAL_GetAddrString(const OSAL_Inet_Addr* address, char* text, size_t capacity)
{
    if (text == nullptr || capacity == 0) {
        return Fail(EINVAL);
    }
    // From here on a failure leaves an empty string, not the buffer's old content.
    text[0] = '\0';
    if (address == nullptr) {
        return Fail(EINVAL);
    }
    const char* written = nullptr;
    // Any text of either family fits in far less than this.
    socklen_t room = static_cast<socklen_t>(capacity < 4096 ? capacity : 4096);
    if (FamilyOf(address) == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address->Data(), sizeof v4);
        written = inet_ntop(AF_INET, &v4.sin_addr, text, room);
    } else if (FamilyOf(address) == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address->Data(), sizeof v6);
        // Only the address bytes are written, so a scope in the record does not appear in the
        // text. Too small a buffer makes inet_ntop return null with ENOSPC.
        written = inet_ntop(AF_INET6, &v6.sin6_addr, text, room);
    } else {
        return Fail(EAFNOSUPPORT);
    }
    if (written == nullptr) {
        text[0] = '\0';
        return -1;
    }
    return 0;
}

int OSAL_SendTo(OSAL_Socket socket, const void* data, int length, const OSAL_Inet_Addr* destination)
{
    // A length of 0 is valid, with or without a buffer: it sends an empty datagram.
    if (length < 0 || (data == nullptr && length > 0)) {
        return Fail(EINVAL);
    }
    if (destination != nullptr && LengthOf(destination) == 0) {
        return Fail(EAFNOSUPPORT);
    }
    // Without a destination, sendto() gets a null address of length 0 and uses the connected peer.
    const sockaddr* target = destination == nullptr ? nullptr : SocketAddressOf(destination);
    socklen_t targetLength = destination == nullptr ? 0 : LengthOf(destination);
    for (;;) {
        ssize_t sent = sendto(ToDescriptor(socket), data, static_cast<std::size_t>(length),
                              kSendFlags, target, targetLength);
        if (sent >= 0) {
            return static_cast<int>(sent);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int OSAL_RecvFrom(OSAL_Socket socket, void* data, int size, OSAL_Inet_Addr* source)
{
    if (size < 0 || (data == nullptr && size > 0)) {
        return Fail(EINVAL);
    }
    for (;;) {
        // Declared inside the loop so that each retry offers the full address capacity again.
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        ssize_t received = recvfrom(ToDescriptor(socket), data, static_cast<std::size_t>(size), 0,
                                    reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received >= 0) {
            if (source != nullptr) {
                StoreAddress(sender, senderLength, source);
            }
            // 0 means an empty datagram, not a closed connection. A datagram longer than size is
            // cut to size and its remainder is lost.
            return static_cast<int>(received);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void OSAL_SocketSetZero(OSAL_SocketSet* set)
{
    if (set != nullptr) {
        *set = {};
    }
}

int OSAL_SocketSetAdd(OSAL_SocketSet* set, OSAL_Socket socket)
{
    if (set == nullptr || socket < 0 || set->count > OSAL_SOCKET_SET_CAPACITY) {
        return 0;
    }
    // Duplicates are looked for before the capacity check, so adding a socket that is already in a
    // full set still succeeds.
    for (uint32_t i = 0; i < set->count; ++i) {
        if (set->sockets[i] == socket) {
            return 1;
        }
    }
    if (set->count == OSAL_SOCKET_SET_CAPACITY) {
        return 0;
    }
    set->sockets[set->count++] = socket;
    return 1;
}

int OSAL_Select(int /*count*/, const OSAL_SocketSet* readSet, const OSAL_SocketSet* writeSet,
                const OSAL_SocketSet* errorSet, const OSAL_TimeVal* timeout)
{
    if (!IsValidLimit(timeout)) {
        return Fail(EINVAL);
    }
    // The list belongs to this one call and takes all the changes poll() makes, which is how the
    // caller's sets stay as they were.
    PollList list;
    if (!list.Add(readSet, POLLIN) || !list.Add(writeSet, POLLOUT) ||
        !list.Add(errorSet, POLLPRI)) {
        return Fail(EINVAL);
    }
    int ready = PollUntil(&list, timeout);
    if (ready <= 0) {
        return ready;
    }
    // PollUntil also returns a positive count for a closed descriptor; one such socket fails the
    // whole wait, even if others are ready.
    if (list.AnyInvalid()) {
        return Fail(EBADF);
    }
    // Counts set memberships, as select() does: a socket both readable and writable, and in both
    // sets, counts as 2.
    return list.CountReady(readSet, kReadyForRead) + list.CountReady(writeSet, kReadyForWrite) +
           list.CountReady(errorSet, kReadyForError);
}

int OSAL_GetLastSocketError(void)
{
    // errno is per thread, and later calls may overwrite it, so it is to be read straight after
    // the failure.
    return errno;
}

uint64_t OSAL_GetMonotonicMicros(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 5 s and 1999 ns give 5000001; the fraction is cut off. The starting point is
    // arbitrary, so only differences mean anything.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint32_t OSAL_Htonl(uint32_t value)
{
    return htonl(value);
}

uint32_t OSAL_Ntohl(uint32_t value)
{
    return ntohl(value);
}

void OSAL_OutputDebugString(const char* text)
{
    if (text == nullptr) {
        return;
    }
    void (*sink)(const char*, void*) = nullptr;
    void* context = nullptr;
    {
        // The pair is copied under the lock and the sink called after it is released, so a sink
        // may itself write debug output without deadlocking. A sink being replaced may thus still
        // get one last call, and its context must live that long.
        std::lock_guard<std::mutex> lock(g_debugSinkLock);
        sink = g_debugSink;
        context = g_debugSinkContext;
    }
    if (sink != nullptr) {
        sink(text, context);
        return;
    }
    WriteToStderr(text);
}

void OSAL_SetDebugSink(void (*sink)(const char* text, void* context), void* context)
{
    std::lock_guard<std::mutex> lock(g_debugSinkLock);
    g_debugSink = sink;
    g_debugSinkContext = sink == nullptr ? nullptr : context;
}

int OSAL_StderrIsTerminal(void)
{
    return isatty(STDERR_FILENO) == 1 ? 1 : 0;
}

// Points standard output at standard error, or at /dev/null when toStderr is 0. Returns a token
// for OSAL_RestoreStdout, or -1 with standard output unchanged.
int OSAL_RedirectStdout(int toStderr)
{
    // Text still buffered belongs to the old destination and has to leave before the descriptor
    // changes.
    std::fflush(stdout);
    const int destination = toStderr ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (destination < 0) {
        return -1;
    }
    // The duplicate keeps the original output open. Close-on-exec keeps it out of programs started
    // meanwhile.
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved >= 0 && dup2(destination, STDOUT_FILENO) < 0) {
        close(saved);
        saved = -1;
    }
    // After dup2 standard output has its own reference, so the opened /dev/null is closed;
    // standard error was only borrowed.
    if (destination != STDERR_FILENO) {
        close(destination);
    }
    return saved;
}

void OSAL_RestoreStdout(int token)
{
    // Sends what was printed during the redirection to the redirected destination. This happens
    // for a token of -1 too, which otherwise does nothing.
    std::fflush(stdout);
    if (token >= 0) {
        dup2(token, STDOUT_FILENO);
        // The token is used up here and must not be restored twice.
        close(token);
    }
}

}  // extern "C"

OSAL_Mutex::OSAL_Mutex()
{
    // Default attributes give no promise of recursive locking, so a thread must not lock the mutex
    // again while it holds it.
    pthread_mutex_init(&native_, nullptr);
}

OSAL_Mutex::~OSAL_Mutex()
{
    // The mutex must be unlocked by now; destroying a locked one is undefined.
    pthread_mutex_destroy(&native_);
}

int OSAL_Mutex::Lock()
{
    // pthread calls return their error instead of setting errno, so after -1
    // OSAL_GetLastSocketError does not tell the reason.
    return pthread_mutex_lock(&native_) == 0 ? 0 : -1;
}

int OSAL_Mutex::Unlock()
{
    return pthread_mutex_unlock(&native_) == 0 ? 0 : -1;
}
