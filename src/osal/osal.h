// The portable runtime layer: sockets, readiness waits, byte order, a mutex,
// a clock and debug output. Everything platform-specific lives behind this
// header; osal_platform.h is the same-named per-platform part that the build
// selects (posix/ or win32/).
//
// A few names and shapes stay as callers of the platform runtime know them,
// though this runtime itself has no use for them: "vela: ", which begins the
// diagnostic lines that its callers write through OSAL_OutputDebugString (the
// runtime adds no prefix of its own); OSAL_InitEx, with 0 for started;
// OSAL_Select's count, which the wait ignores (each set holds its own count);
// and OSAL_CloseSocket's flag, which callers pass as 0 and the close ignores.
// A new runtime call joins both lists of what the runtime exports,
// tests/unit/check_dll_exports.cmake (osal.dll) and debian/libnatwick0.symbols
// (libnatwick-osal.so), in the same change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osal_platform.h"

// The runtime declares some members inline; the natwick library emits and
// exports them under the runtime classes' names, and nothing else does.
#if defined(NATWICK_BUILDING_LIBRARY)
#define OSAL_LIBRARY_INLINE OSAL_INLINE_EXPORT
#else
#define OSAL_LIBRARY_INLINE
#endif

// A socket handle; OSAL_INVALID_SOCKET (-1) reports failure.
typedef intptr_t OSAL_Socket;
#define OSAL_INVALID_SOCKET ((OSAL_Socket)-1)

// The socket type that OSAL_CreateSocket understands as a datagram socket.
#define OSAL_SOCK_DGRAM 2

// A wait's time limit: seconds and microseconds.
struct OSAL_TimeVal {
    int32_t tv_sec;
    int32_t tv_usec;
};

// A set of sockets for OSAL_Select. It holds handles, not bits indexed by
// descriptor number, so any descriptor fits, however large.
#define OSAL_SOCKET_SET_CAPACITY 64
struct OSAL_SocketSet {
    uint32_t count;
    OSAL_Socket sockets[OSAL_SOCKET_SET_CAPACITY];
};

// A socket address of either family and its port; opaque, copied whole.
class OSAL_Inet_Addr {
public:
    static constexpr std::size_t kSize = 28;  // the size of an IPv6 socket address

    OSAL_Inet_Addr() : storage_{} {}
    OSAL_Inet_Addr(const OSAL_Inet_Addr& other) = default;
    OSAL_LIBRARY_INLINE OSAL_Inet_Addr& operator=(const OSAL_Inet_Addr& other)
    {
        std::memcpy(storage_, other.storage_, sizeof storage_);
        return *this;
    }

    void* Data() { return storage_; }
    const void* Data() const { return storage_; }

private:
    alignas(4) unsigned char storage_[kSize];
};

// A mutex of the platform.
class OSAL_Mutex {
public:
    OSAL_API OSAL_Mutex();
    OSAL_API ~OSAL_Mutex();
    OSAL_Mutex(const OSAL_Mutex&) = delete;

    OSAL_API int Lock();
    OSAL_API int Unlock();

    // Copies the object member by member; calls nothing in the runtime.
    OSAL_LIBRARY_INLINE OSAL_Mutex& operator=(const OSAL_Mutex& other)
    {
        native_ = other.native_;
        return *this;
    }

private:
    OSAL_NativeMutex native_;
};

// Holds a mutex locked from construction until Release or destruction.
class OSAL_Guard {
public:
    OSAL_LIBRARY_INLINE explicit OSAL_Guard(OSAL_Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
    OSAL_LIBRARY_INLINE ~OSAL_Guard() { Release(); }
    OSAL_Guard(const OSAL_Guard&) = delete;

    // Unlocks once; a second Release does nothing.
    OSAL_LIBRARY_INLINE void Release()
    {
        if (mutex_ != nullptr) {
            mutex_->Unlock();
            mutex_ = nullptr;
        }
    }

    // Copies the other guard's pointer; locks and unlocks nothing.
    OSAL_LIBRARY_INLINE OSAL_Guard& operator=(const OSAL_Guard& other)
    {
        mutex_ = other.mutex_;
        return *this;
    }

private:
    OSAL_Mutex* mutex_;
};

extern "C" {

// Starts the runtime (0 = started) and stops it again.
OSAL_API int OSAL_InitEx(void);
OSAL_API int OSAL_FiniEx(void);

// Creates a socket of a platform address family; type OSAL_SOCK_DGRAM.
OSAL_API OSAL_Socket OSAL_CreateSocket(int family, int type, int protocol);
// Closes a socket; flag 0. Returns 0, or -1 on failure.
OSAL_API int OSAL_CloseSocket(OSAL_Socket socket, int flag);
// Returns 0, or -1 with the reason in OSAL_GetLastSocketError().
OSAL_API int OSAL_Bind(OSAL_Socket socket, const OSAL_Inet_Addr* address);
// Connects a datagram socket to one peer (no packet is sent): 0, or -1.
OSAL_API int OSAL_Connect(OSAL_Socket socket, const OSAL_Inet_Addr* address);

// Fills a record from a numeric IP text of the given family and a host-order
// port. Returns 0, or -1 when the text is no address of that family.
OSAL_API int OSAL_MakeAddrByString(int family, const char* ipText, int port,
                                   OSAL_Inet_Addr* address);
// Fills local with the socket's own address and, unless null, peer with the
// address it is connected to. Returns 0, or -1.
OSAL_API int OSAL_GetAddrBySockFd(OSAL_Socket socket, OSAL_Inet_Addr* local, OSAL_Inet_Addr* peer);
// The record's port in host order, 0 for an empty record.
OSAL_API int OSAL_GetAddrPort(const OSAL_Inet_Addr* address);
// The record's platform address family, 0 for an empty record.
OSAL_API int OSAL_GetAddrFamily(const OSAL_Inet_Addr* address);
// Writes the record's numeric IP text, NUL-terminated, into text. Returns 0,
// or -1 when it does not fit or the record is empty.
OSAL_API int OSAL_GetAddrString(const OSAL_Inet_Addr* address, char* text, size_t capacity);

// Sends one datagram: the count sent, or -1.
OSAL_API int OSAL_SendTo(OSAL_Socket socket, const void* data, int length,
                         const OSAL_Inet_Addr* destination);
// Receives one datagram of at most size bytes into data and its sender into
// source (unless null): the count received, or -1.
OSAL_API int OSAL_RecvFrom(OSAL_Socket socket, void* data, int size, OSAL_Inet_Addr* source);

// Empties a set; adds a socket (1, or 0 when the set is full); tests one.
OSAL_API void OSAL_SocketSetZero(OSAL_SocketSet* set);
OSAL_API int OSAL_SocketSetAdd(OSAL_SocketSet* set, OSAL_Socket socket);
// Waits until a socket of readSet is readable (writeSet writable, errorSet
// in error; any set may be null) or the time limit passes. count is ignored;
// neither the sets nor the limit are changed, so passing them again waits the
// full limit again. Returns the number of ready sockets, 0 after the time
// limit, -1 on failure.
OSAL_API int OSAL_Select(int count, const OSAL_SocketSet* readSet, const OSAL_SocketSet* writeSet,
                         const OSAL_SocketSet* errorSet, const OSAL_TimeVal* timeout);

// The last socket error of the calling thread, as the platform numbers it.
OSAL_API int OSAL_GetLastSocketError(void);

// A monotonic clock in microseconds, for deadlines.
OSAL_API uint64_t OSAL_GetMonotonicMicros(void);

// Byte order between host and network (big-endian).
OSAL_API uint32_t OSAL_Htonl(uint32_t value);
OSAL_API uint32_t OSAL_Ntohl(uint32_t value);

// Writes a NUL-terminated text to the debug output: by default one record on
// stderr (POSIX) or to the debugger through OutputDebugStringA (Windows);
// once a sink is set, the text reaches the sink byte for byte.
OSAL_API void OSAL_OutputDebugString(const char* text);
// Sets the debug sink; a null sink restores the default. Not to be called
// while another thread writes debug output.
OSAL_API void OSAL_SetDebugSink(void (*sink)(const char* text, void* context), void* context);

}  // extern "C"

// Owns one handle and closes it through Closer::Close on every way out of a
// scope; a move hands it on. Closer names the Handle type and the kInvalid
// value that holds nothing. The one owner of every kind of handle: runtime
// sockets here, the programs' and the tests' descriptors with closers of
// their own.
template <typename Closer>
class OSAL_ScopedHandle {
public:
    using Handle = typename Closer::Handle;

    OSAL_ScopedHandle() = default;
    explicit OSAL_ScopedHandle(Handle handle) : handle_(handle) {}
    ~OSAL_ScopedHandle() { Reset(); }
    OSAL_ScopedHandle(OSAL_ScopedHandle&& other) noexcept : handle_(other.Release()) {}
    OSAL_ScopedHandle& operator=(OSAL_ScopedHandle&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    OSAL_ScopedHandle(const OSAL_ScopedHandle&) = delete;
    OSAL_ScopedHandle& operator=(const OSAL_ScopedHandle&) = delete;

    Handle Get() const { return handle_; }
    bool Valid() const { return handle_ != Closer::kInvalid; }
    // Gives the handle up without closing it.
    Handle Release()
    {
        const Handle handle = handle_;
        handle_ = Closer::kInvalid;
        return handle;
    }
    // Closes the handle held, if any, and holds handle instead.
    void Reset(Handle handle = Closer::kInvalid)
    {
        if (Valid()) {
            Closer::Close(handle_);
        }
        handle_ = handle;
    }

private:
    Handle handle_ = Closer::kInvalid;
};

// A runtime socket, closed with flag 0.
struct OSAL_SocketCloser {
    using Handle = OSAL_Socket;
    static constexpr OSAL_Socket kInvalid = OSAL_INVALID_SOCKET;
    static void Close(OSAL_Socket socket) { OSAL_CloseSocket(socket, 0); }
};
using OSAL_ScopedSocket = OSAL_ScopedHandle<OSAL_SocketCloser>;
