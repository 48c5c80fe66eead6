// The counting front of the fake runtime. The real backend is linked into the
// same library with its counted operations renamed (the build renames them);
// everything else (addresses, socket sets, byte order, the mutex, debug
// output) is the real code under its public name.
#include "fake_osal/fake_osal.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "osal.h"

// The real operations, with the signatures the runtime header gives them.
extern "C" {
decltype(OSAL_InitEx) fake_osal_real_OSAL_InitEx;
decltype(OSAL_FiniEx) fake_osal_real_OSAL_FiniEx;
decltype(OSAL_CreateSocket) fake_osal_real_OSAL_CreateSocket;
decltype(OSAL_CloseSocket) fake_osal_real_OSAL_CloseSocket;
decltype(OSAL_Bind) fake_osal_real_OSAL_Bind;
decltype(OSAL_SendTo) fake_osal_real_OSAL_SendTo;
decltype(OSAL_RecvFrom) fake_osal_real_OSAL_RecvFrom;
decltype(OSAL_Select) fake_osal_real_OSAL_Select;
decltype(OSAL_GetLastSocketError) fake_osal_real_OSAL_GetLastSocketError;
}

namespace {

using fake_osal::Op;

constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::kCount);

// A failure armed for one operation: its result and how many calls are left
// to fail (-1: all of them, 0: none).
struct ArmedFailure {
    int result = 0;
    int callsLeft = 0;
};

// Counts are read by tests while other threads call; the armed failures
// change together with their remaining calls, under one lock.
std::array<std::atomic<int>, kOpCount> g_callCounts{};
std::mutex g_armedLock;
std::array<ArmedFailure, kOpCount> g_armed{};
std::atomic<bool> g_socketErrorSet{false};
std::atomic<int> g_socketError{0};
std::mutex g_selectCallsLock;
std::vector<fake_osal::SelectCall> g_selectCalls;

std::size_t IndexOf(Op op)
{
    return static_cast<std::size_t>(op);
}

// Counts a call of op; true with the armed result when this call fails.
bool CountAndTakeFailure(Op op, int* result)
{
    g_callCounts[IndexOf(op)].fetch_add(1);
    std::lock_guard<std::mutex> lock(g_armedLock);
    ArmedFailure& armed = g_armed[IndexOf(op)];
    if (armed.callsLeft == 0) {
        return false;
    }
    if (armed.callsLeft > 0) {
        --armed.callsLeft;
    }
    *result = armed.result;
    return true;
}

template <typename Real, typename... Args>
auto Intercept(Op op, Real real, Args... args) -> decltype(real(args...))
{
    int armedResult = 0;
    if (CountAndTakeFailure(op, &armedResult)) {
        return static_cast<decltype(real(args...))>(armedResult);
    }
    return real(args...);
}

}  // namespace

namespace fake_osal {

void Reset()
{
    for (std::atomic<int>& count : g_callCounts) {
        count.store(0);
    }
    {
        std::lock_guard<std::mutex> lock(g_armedLock);
        g_armed.fill(ArmedFailure{});
    }
    g_socketErrorSet.store(false);
    g_socketError.store(0);
    std::lock_guard<std::mutex> lock(g_selectCallsLock);
    g_selectCalls.clear();
}

int CallCount(Op op)
{
    return op < Op::kCount ? g_callCounts[IndexOf(op)].load() : 0;
}

void FailWith(Op op, int result, int times)
{
    if (op >= Op::kCount) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_armedLock);
    g_armed[IndexOf(op)] = ArmedFailure{result, times < 0 ? -1 : times};
}

void SetLastSocketError(int error)
{
    g_socketError.store(error);
    g_socketErrorSet.store(true);
}

std::vector<SelectCall> SelectCalls()
{
    std::lock_guard<std::mutex> lock(g_selectCallsLock);
    return g_selectCalls;
}

}  // namespace fake_osal

extern "C" {

int OSAL_InitEx(void)
{
    return Intercept(Op::InitEx, fake_osal_real_OSAL_InitEx);
}

int OSAL_FiniEx(void)
{
    return Intercept(Op::FiniEx, fake_osal_real_OSAL_FiniEx);
}

OSAL_Socket OSAL_CreateSocket(int family, int type, int protocol)
{
    return Intercept(Op::CreateSocket, fake_osal_real_OSAL_CreateSocket, family, type, protocol);
}

int OSAL_CloseSocket(OSAL_Socket socket, int flag)
{
    return Intercept(Op::CloseSocket, fake_osal_real_OSAL_CloseSocket, socket, flag);
}

int OSAL_Bind(OSAL_Socket socket, const OSAL_Inet_Addr* address)
{
    return Intercept(Op::Bind, fake_osal_real_OSAL_Bind, socket, address);
}

int OSAL_SendTo(OSAL_Socket socket, const void* data, int length, const OSAL_Inet_Addr* destination)
{
    return Intercept(Op::SendTo, fake_osal_real_OSAL_SendTo, socket, data, length, destination);
}

int OSAL_RecvFrom(OSAL_Socket socket, void* data, int size, OSAL_Inet_Addr* source)
{
    return Intercept(Op::RecvFrom, fake_osal_real_OSAL_RecvFrom, socket, data, size, source);
}

int OSAL_Select(int count, const OSAL_SocketSet* readSet, const OSAL_SocketSet* writeSet,
                const OSAL_SocketSet* errorSet, const OSAL_TimeVal* timeout)
{
    fake_osal::SelectCall call{count,
                               {},
                               readSet == nullptr,
                               writeSet == nullptr,
                               errorSet == nullptr,
                               timeout == nullptr,
                               OSAL_TimeVal{0, 0}};
    if (readSet != nullptr) {
        const uint32_t members =
            readSet->count < OSAL_SOCKET_SET_CAPACITY ? readSet->count : OSAL_SOCKET_SET_CAPACITY;
        call.readSockets.assign(readSet->sockets, readSet->sockets + members);
    }
    if (timeout != nullptr) {
        call.timeout = *timeout;
    }
    {
        std::lock_guard<std::mutex> lock(g_selectCallsLock);
        g_selectCalls.push_back(call);
    }
    return Intercept(Op::Select, fake_osal_real_OSAL_Select, count, readSet, writeSet, errorSet,
                     timeout);
}

int OSAL_GetLastSocketError(void)
{
    if (g_socketErrorSet.load()) {
        return g_socketError.load();
    }
    return fake_osal_real_OSAL_GetLastSocketError();
}

}  // extern "C"
