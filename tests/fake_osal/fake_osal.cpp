// The counting front of the fake runtime. The real backend is linked into the
// same library with its counted operations renamed (the build renames them);
// everything else (addresses, socket sets, byte order, the mutex, debug
// output) is the real code under its public name.
#include "fake_osal/fake_osal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_osal/renamed_operations.h"
#include "osal.h"
#include "osal_record.h"

// The real operations, with the signatures the runtime header gives them.
#define FAKE_OSAL_DECLARE_REAL(operation) \
    decltype(OSAL_##operation) fake_osal_real_OSAL_##operation;
extern "C" {
// Declares one function per listed operation, with its type taken from the public declaration by
// decltype, so the two cannot drift apart. C linkage is needed for the names to meet the backend's
// renamed symbols.
FAKE_OSAL_RENAMED_OPERATIONS(FAKE_OSAL_DECLARE_REAL)
}
#undef FAKE_OSAL_DECLARE_REAL

namespace {

using fake_osal::Op;

// Op's values serve as array indexes, so kCount has to stay behind the last real operation.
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
// A flag apart from the value, so that a test can set 0 as the error and still override the real
// one.
std::atomic<bool> g_socketErrorSet{false};
std::atomic<int> g_socketError{0};
std::mutex g_selectCallsLock;
std::vector<fake_osal::SelectCall> g_selectCalls;
std::mutex g_sendsLock;
std::vector<fake_osal::SentDatagram> g_sends;

std::size_t IndexOf(Op op)
{
    return static_cast<std::size_t>(op);
}

// Counts a call of op; true with the armed result when this call fails.
bool CountAndTakeFailure(Op op, int* result)
{
    // The count goes up before the armed failure is looked at, so calls that are made to fail are
    // counted too.
    g_callCounts[IndexOf(op)].fetch_add(1);
    std::lock_guard<std::mutex> lock(g_armedLock);
    ArmedFailure& armed = g_armed[IndexOf(op)];
    if (armed.callsLeft == 0) {
        return false;
    }
    // Only a positive number runs down. Armed with 2, the first two calls fail (2 to 1, 1 to 0)
    // and the third goes through; -1 is left as it is and fails until the operation is armed anew
    // or Reset.
    if (armed.callsLeft > 0) {
        --armed.callsLeft;
    }
    *result = armed.result;
    return true;
}

// Runs `real` unless a failure is armed for op. The caller has already chosen between the scripted
// function and the system's, so an armed failure comes before either, and a call that fails this
// way leaves no trace in the script or in g_sends.
template <typename Real, typename... Args>
auto Intercept(Op op, Real real, Args... args) -> decltype(real(args...))
{
    int armedResult = 0;
    if (CountAndTakeFailure(op, &armedResult)) {
        // Failures are armed as int, but some operations return another type, such as a socket
        // handle, hence the cast.
        return static_cast<decltype(real(args...))>(armedResult);
    }
    return real(args...);
}

// The scripted network. Its socket handle is far above any descriptor number
// the system gives (Linux allows at most 2^20 per process), so no real
// descriptor is ever taken for it, nor closed by mistake.
using fake_osal::ScriptedEvent;
using fake_osal::ScriptRecord;

constexpr OSAL_Socket kScriptedSocket = static_cast<OSAL_Socket>(1) << 30;
// The script's clock reads like a monotonic clock that has run for a while.
constexpr uint64_t kScriptClockBase = 1000000000000u;
// The sequence word fills bytes 8 to 11 of a datagram, and a transaction ID bytes 8 to 19, so the
// two overlap at the start.
constexpr std::size_t kSequenceOffset = 8;
constexpr std::size_t kSequenceEnd = kSequenceOffset + 4;
// A STUN transaction ID's 96 bits run from the sequence word's place to 20.
constexpr std::size_t kTransactionEnd = kSequenceOffset + 12;

// The whole state of the scripted network, read and written under g_scriptLock. A default Script
// is one that does not run, which is how Reset switches the system's sockets back on.
struct Script {
    bool running = false;
    std::deque<ScriptedEvent> events;
    // The port that a bind to port 0 receives.
    uint16_t localPort = 0;
    // Time since the script began. Only ScriptedWait moves it; sends and receives take no time.
    uint64_t clockMicros = 0;
    OSAL_Inet_Addr bound;
    // The last request and its destination are kept for the next receive: EchoSequence copies from
    // the one, and SenderOf falls back on the other.
    std::vector<uint8_t> lastRequest;
    OSAL_Inet_Addr lastDestination;
    std::vector<ScriptRecord> records;
};

// Not recursive, and ScriptRunning, ScriptOwns and ScriptClockMicros take it themselves, so none
// of them may be called while it is held.
std::mutex g_scriptLock;
Script g_script;

bool ScriptRunning()
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    return g_script.running;
}

// The handle alone is not enough: once no script runs, a call with it goes to the system path.
bool ScriptOwns(OSAL_Socket socket)
{
    return socket == kScriptedSocket && ScriptRunning();
}

int FailScripted(int error)
{
    errno = error;
    return -1;
}

// Each datagram socket made under a script gets the same handle, so two of them share one bound
// address, one event queue and one record list.
OSAL_Socket ScriptedCreateSocket(int /*family*/, int type, int /*protocol*/)
{
    if (type != OSAL_SOCK_DGRAM) {
        errno = EPROTOTYPE;
        return OSAL_INVALID_SOCKET;
    }
    return kScriptedSocket;
}

int ScriptedCloseSocket(OSAL_Socket /*socket*/, int /*flag*/)
{
    // Nothing is released: the remaining events and the records outlive the close, and a test can
    // read them afterwards.
    return 0;
}

int ScriptedBind(OSAL_Socket /*socket*/, const OSAL_Inet_Addr* address)
{
    if (address == nullptr) {
        return FailScripted(EAFNOSUPPORT);
    }
    std::lock_guard<std::mutex> lock(g_scriptLock);
    g_script.bound = *address;
    char text[64];
    // Plays the system's choice of a free port. A bind to port 0 with localPort 40000 is stored
    // with port 40000, the address being rebuilt from its text; any other port is kept as given.
    if (OSAL_GetAddrPort(address) == 0 && OSAL_GetAddrString(address, text, sizeof text) == 0) {
        OSAL_MakeAddrByString(OSAL_GetAddrFamily(address), text, g_script.localPort,
                              &g_script.bound);
    }
    return 0;
}

int ScriptedGetAddrBySockFd(OSAL_Socket /*socket*/, OSAL_Inet_Addr* local, OSAL_Inet_Addr* peer)
{
    if (local == nullptr) {
        return FailScripted(EINVAL);
    }
    std::lock_guard<std::mutex> lock(g_scriptLock);
    *local = g_script.bound;
    return peer == nullptr ? 0 : FailScripted(ENOTCONN);
}

int ScriptedSendTo(OSAL_Socket /*socket*/, const void* data, int length,
                   const OSAL_Inet_Addr* destination)
{
    // Checked before the lock and before anything is stored, so a bad call leaves no record and
    // does not replace the last request.
    if (length < 0 || (data == nullptr && length > 0) || destination == nullptr) {
        return FailScripted(EINVAL);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(g_scriptLock);
    g_script.lastRequest.assign(bytes, bytes + length);
    g_script.lastDestination = *destination;
    g_script.records.push_back(ScriptRecord{ScriptRecord::Kind::kSent,
                                            g_script.lastRequest,
                                            length,
                                            *destination,
                                            g_script.clockMicros,
                                            {}});
    return length;
}

// The events that make the socket readable once their delay has passed.
bool MakesReadable(const ScriptedEvent& event)
{
    return event.kind == ScriptedEvent::Kind::kDatagram ||
           event.kind == ScriptedEvent::Kind::kReceiveError;
}

// A wait of limitMicros on the socket, as the next event has it.
int ScriptedWait(uint64_t limitMicros)
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    // With no events left, the full limit passes on the script's clock and the wait times out. A
    // caller that loops until a deadline therefore reaches it without real waiting.
    if (g_script.events.empty()) {
        g_script.clockMicros += limitMicros;
        return 0;
    }
    ScriptedEvent& next = g_script.events.front();
    // A wait error is used up by the wait that reports it and takes no time, whatever limit was
    // given.
    if (next.kind == ScriptedEvent::Kind::kWaitError) {
        g_script.events.pop_front();
        return FailScripted(EBADF);
    }
    // Any other kind stands for one wait that runs to its limit in silence. A poll with limit 0
    // uses it up as well, so the number of waits the code makes decides when the following event
    // has its turn.
    if (!MakesReadable(next)) {
        g_script.events.pop_front();
        g_script.clockMicros += limitMicros;
        return 0;
    }
    // A delay may be spread over several waits. With 1500 us to go and limits of 1000, the first
    // wait adds 1000 and gives 0, and the second adds 500 and gives 1. The due event stays at the
    // front, so further waits give 1 without moving the clock until a receive takes it.
    const uint64_t waited = std::min(next.delayMicros, limitMicros);
    g_script.clockMicros += waited;
    next.delayMicros -= waited;
    return next.delayMicros == 0 ? 1 : 0;
}

bool Contains(const OSAL_SocketSet* set, OSAL_Socket socket)
{
    if (set == nullptr) {
        return false;
    }
    // The count is capped at the capacity so that the search stays inside the array whatever the
    // set claims to hold.
    const OSAL_Socket* end =
        set->sockets + std::min<uint32_t>(set->count, OSAL_SOCKET_SET_CAPACITY);
    return std::find(set->sockets, end, socket) != end;
}

// A wait for the scripted socket; the other sets are not looked at.
int ScriptedSelect(int /*count*/, const OSAL_SocketSet* /*readSet*/,
                   const OSAL_SocketSet* /*writeSet*/, const OSAL_SocketSet* /*errorSet*/,
                   const OSAL_TimeVal* timeout)
{
    // Without a limit, a used-up script answers at once instead of hanging.
    const uint64_t limitMicros = timeout == nullptr
                                     ? 0
                                     : static_cast<uint64_t>(timeout->tv_sec) * 1000000u +
                                           static_cast<uint64_t>(timeout->tv_usec);
    return ScriptedWait(limitMicros);
}

void EchoSequence(const std::vector<uint8_t>& lastRequest, ScriptedEvent* event)
{
    // When both flags are set the transaction wins; its 12 bytes include the 4 of the sequence. If
    // the event or the last request is shorter than the end needed, nothing is copied and the
    // scripted bytes go out unchanged.
    const std::size_t end = event->echoTransaction ? kTransactionEnd : kSequenceEnd;
    if ((event->echoSequence || event->echoTransaction) && event->bytes.size() >= end &&
        lastRequest.size() >= end) {
        std::copy(lastRequest.begin() + kSequenceOffset, lastRequest.begin() + end,
                  event->bytes.begin() + kSequenceOffset);
    }
}

// The sender a receive reports: the event's own, or where the last request
// went.
OSAL_Inet_Addr SenderOf(const ScriptedEvent& event, const OSAL_Inet_Addr& lastDestination)
{
    if (!event.source) {
        return lastDestination;
    }
    OSAL_Inet_Addr sender;
    // A source text that is no numeric address yields an empty record, not the last destination,
    // so the mistake does not pass for an answer from the server.
    if (!osal_record::MakeNumericAddress(event.source->address.c_str(), event.source->port, &sender,
                                         nullptr)) {
        return OSAL_Inet_Addr{};
    }
    return sender;
}

int ScriptedRecvFrom(OSAL_Socket /*socket*/, void* data, int size, OSAL_Inet_Addr* source)
{
    if (size < 0 || (data == nullptr && size > 0)) {
        return FailScripted(EINVAL);
    }
    std::lock_guard<std::mutex> lock(g_scriptLock);
    Script& script = g_script;
    // A receive does not wait for a delay to run out: before the event is due it fails with
    // EAGAIN, as on a socket with nothing to read. The attempt is recorded with result -1, and the
    // event stays in the queue.
    if (script.events.empty() || !MakesReadable(script.events.front()) ||
        script.events.front().delayMicros != 0) {
        script.records.push_back(
            ScriptRecord{ScriptRecord::Kind::kReceived, {}, -1, {}, script.clockMicros, {}});
        return FailScripted(EAGAIN);
    }
    // Moved out before the pop, which destroys the front element.
    ScriptedEvent event = std::move(script.events.front());
    script.events.pop_front();
    if (event.kind == ScriptedEvent::Kind::kReceiveError) {
        script.records.push_back(
            ScriptRecord{ScriptRecord::Kind::kReceived, {}, -1, {}, script.clockMicros, {}});
        return FailScripted(ECONNREFUSED);
    }
    // The echo is done on the full event, before it is cut to the caller's buffer, so the length
    // test sees the scripted size.
    EchoSequence(script.lastRequest, &event);
    // Like a datagram socket, a receive into a shorter buffer gets the start.
    const std::size_t received = std::min(event.bytes.size(), static_cast<std::size_t>(size));
    std::copy(event.bytes.begin(), event.bytes.begin() + received, static_cast<uint8_t*>(data));
    const OSAL_Inet_Addr sender = SenderOf(event, script.lastDestination);
    if (source != nullptr) {
        *source = sender;
    }
    // The record keeps just the bytes that the caller got, so its size agrees with the result
    // beside it.
    event.bytes.resize(received);
    script.records.push_back(ScriptRecord{ScriptRecord::Kind::kReceived,
                                          std::move(event.bytes),
                                          static_cast<int>(received),
                                          {},
                                          script.clockMicros,
                                          sender});
    return static_cast<int>(received);
}

// Loopback: 127.0.0.0/8 or ::1.
bool IsLoopback(const char* text)
{
    uint8_t bytes[16] = {};
    if (inet_pton(AF_INET, text, bytes) == 1) {
        return bytes[0] == 127;
    }
    static const uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, text, bytes) == 1 && std::equal(bytes, bytes + 16, kIpv6Loopback);
}

// A system socket's send, recorded; one to anything but loopback never
// leaves the process.
int GuardedSendTo(OSAL_Socket socket, const void* data, int length,
                  const OSAL_Inet_Addr* destination)
{
    fake_osal::SentDatagram sent;
    char text[64] = {};
    OSAL_GetAddrString(destination, text, sizeof text);
    sent.address = text;
    sent.port = static_cast<uint16_t>(OSAL_GetAddrPort(destination));
    sent.reachedTheNetwork = IsLoopback(text);
    {
        std::lock_guard<std::mutex> lock(g_sendsLock);
        g_sends.push_back(sent);
    }
    // A datagram that is held back reports its full length, so the caller sees a successful send
    // and goes on to wait for an answer.
    return sent.reachedTheNetwork ? fake_osal_real_OSAL_SendTo(socket, data, length, destination)
                                  : length;
}

}  // namespace

namespace fake_osal {

std::vector<SentDatagram> SystemSends()
{
    // The copy is made under the lock, so a test can walk through it while other threads go on
    // sending.
    std::lock_guard<std::mutex> lock(g_sendsLock);
    return g_sends;
}

void Reset()
{
    // Each lock is taken and released in turn, never two at once, so no lock order arises. The
    // reset is not one atomic step, though: a call on another thread may meet some parts cleared
    // and others not.
    for (std::atomic<int>& count : g_callCounts) {
        count.store(0);
    }
    {
        std::lock_guard<std::mutex> lock(g_armedLock);
        g_armed.fill(ArmedFailure{});
    }
    // Clears the flag before the value, the reverse of SetLastSocketError.
    g_socketErrorSet.store(false);
    g_socketError.store(0);
    {
        std::lock_guard<std::mutex> lock(g_scriptLock);
        g_script = Script{};
    }
    {
        std::lock_guard<std::mutex> lock(g_sendsLock);
        g_sends.clear();
    }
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
    // Replaces whatever was armed for the operation before. A times of 0 disarms it, and any
    // negative number becomes -1, which CountAndTakeFailure does not count down.
    g_armed[IndexOf(op)] = ArmedFailure{result, times < 0 ? -1 : times};
}

void SetLastSocketError(int error)
{
    // The value is stored before the flag, so a thread that sees the flag set also reads this
    // error and not an older one.
    g_socketError.store(error);
    g_socketErrorSet.store(true);
}

std::vector<SelectCall> SelectCalls()
{
    std::lock_guard<std::mutex> lock(g_selectCallsLock);
    return g_selectCalls;
}

void RunScript(std::vector<ScriptedEvent> events, uint16_t localPort)
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    // A new script starts with clock 0, no records and no last request, whatever ran before. Call
    // counts, armed failures, recorded sends and select calls are left alone; Reset clears those.
    g_script = Script{};
    g_script.running = true;
    g_script.events.assign(std::make_move_iterator(events.begin()),
                           std::make_move_iterator(events.end()));
    g_script.localPort = localPort;
}

std::vector<ScriptRecord> ScriptRecords()
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    return g_script.records;
}

uint64_t ScriptClockMicros()
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    return g_script.clockMicros;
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
    // The choice is made before Intercept runs, and the script's lock is free again by then, so
    // the scripted function can take it. Both branches have the same function type, which the
    // conditional needs.
    return Intercept(Op::CreateSocket,
                     ScriptRunning() ? ScriptedCreateSocket : fake_osal_real_OSAL_CreateSocket,
                     family, type, protocol);
}

int OSAL_CloseSocket(OSAL_Socket socket, int flag)
{
    return Intercept(Op::CloseSocket,
                     ScriptOwns(socket) ? ScriptedCloseSocket : fake_osal_real_OSAL_CloseSocket,
                     socket, flag);
}

int OSAL_Bind(OSAL_Socket socket, const OSAL_Inet_Addr* address)
{
    return Intercept(Op::Bind, ScriptOwns(socket) ? ScriptedBind : fake_osal_real_OSAL_Bind, socket,
                     address);
}

int OSAL_SendTo(OSAL_Socket socket, const void* data, int length, const OSAL_Inet_Addr* destination)
{
    return Intercept(Op::SendTo, ScriptOwns(socket) ? ScriptedSendTo : GuardedSendTo, socket, data,
                     length, destination);
}

int OSAL_RecvFrom(OSAL_Socket socket, void* data, int size, OSAL_Inet_Addr* source)
{
    return Intercept(Op::RecvFrom,
                     ScriptOwns(socket) ? ScriptedRecvFrom : fake_osal_real_OSAL_RecvFrom, socket,
                     data, size, source);
}

int OSAL_Select(int count, const OSAL_SocketSet* readSet, const OSAL_SocketSet* writeSet,
                const OSAL_SocketSet* errorSet, const OSAL_TimeVal* timeout)
{
    // The null flags are kept beside the values because a missing timeout is stored as {0, 0},
    // which would otherwise look like a poll.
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
        // Recorded before Intercept, so a select that is made to fail appears in SelectCalls too.
        std::lock_guard<std::mutex> lock(g_selectCallsLock);
        g_selectCalls.push_back(call);
    }
    // One scripted socket in the read set sends the whole call to the script; system sockets in
    // the same set are then not waited on. A select without it goes to the system even while a
    // script runs.
    const bool scripted = Contains(readSet, kScriptedSocket) && ScriptRunning();
    return Intercept(Op::Select, scripted ? ScriptedSelect : fake_osal_real_OSAL_Select, count,
                     readSet, writeSet, errorSet, timeout);
}

int OSAL_GetAddrBySockFd(OSAL_Socket socket, OSAL_Inet_Addr* local, OSAL_Inet_Addr* peer)
{
    // This goes round Intercept, so calls are neither counted nor open to an armed failure.
    if (ScriptOwns(socket)) {
        return ScriptedGetAddrBySockFd(socket, local, peer);
    }
    return fake_osal_real_OSAL_GetAddrBySockFd(socket, local, peer);
}

uint64_t OSAL_GetMonotonicMicros(void)
{
    if (ScriptRunning()) {
        // Under a script, time stands still between waits: after waits of 1500 us in all, each
        // call gives 1000000001500 until the next wait. ScriptClockMicros itself gives 1500,
        // without the base.
        return kScriptClockBase + fake_osal::ScriptClockMicros();
    }
    return fake_osal_real_OSAL_GetMonotonicMicros();
}

int OSAL_GetLastSocketError(void)
{
    // The error set by a test is not used up by reading it; each call returns it until another is
    // set or Reset clears the flag.
    if (g_socketErrorSet.load()) {
        return g_socketError.load();
    }
    return fake_osal_real_OSAL_GetLastSocketError();
}

}  // extern "C"
