// The fake runtime itself: it counts, fails when armed, and otherwise does
// what the real runtime does, or what a script says.
#include "fake_osal/fake_osal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "osal_record.h"
#include "support/system_socket.h"

namespace {

using fake_osal::Op;
using test_support::CloseSystemSocket;

// The system's sockets stay usable for every case without a counted
// OSAL_InitEx.
const test_support::SystemSocketsStarted g_systemSockets;

// A UDP socket on 127.0.0.1 with a port that the system chose; closed with
// the system's own call so that tearing down touches no counted operation.
class LoopbackSocket {
public:
    // Goes through the counted OSAL_CreateSocket and OSAL_Bind, so each instance adds one to both
    // counts and would use up a failure armed for either. Binding to port 0 lets the system pick a
    // free port; OSAL_GetAddrBySockFd then reads the real one back into address_, which senders
    // need as their destination.
    LoopbackSocket() : handle_(OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0))
    {
        OSAL_Inet_Addr any;
        OSAL_MakeAddrByString(AF_INET, "127.0.0.1", 0, &any);
        OSAL_Bind(handle_.Get(), &any);
        OSAL_GetAddrBySockFd(handle_.Get(), &address_, nullptr);
    }

    OSAL_Socket handle() const { return handle_.Get(); }
    const OSAL_Inet_Addr& address() const { return address_; }

private:
    test_support::SystemSocket handle_;
    OSAL_Inet_Addr address_;
};

// Each call makes its own sender, so it also counts a create and a bind besides the send. The
// sender is gone on return, but a delivered datagram stays queued at the receiver. Gives 1 when
// the byte was sent, or the armed result.
int SendOneByte(const LoopbackSocket& to)
{
    LoopbackSocket from;
    return OSAL_SendTo(from.handle(), "x", 1, &to.address());
}

// Ten seconds is only the upper bound that keeps a lost datagram from hanging the test: the wait
// returns 1 as soon as the socket is readable, and 0 if the limit passes. It is a counted Select
// and takes a failure armed for Select.
int WaitReadable(const LoopbackSocket& socket)
{
    OSAL_SocketSet readSet;
    OSAL_SocketSetZero(&readSet);
    OSAL_SocketSetAdd(&readSet, socket.handle());
    const OSAL_TimeVal limit{10, 0};
    return OSAL_Select(0, &readSet, nullptr, nullptr, &limit);
}

// One row of the table of operations. armedResult and realResult differ in each row, so a call
// that was wrongly forwarded, or wrongly failed, cannot pass for the other.
struct OpCase {
    const char* name;
    int armedResult;
    int realResult;
    // Sets up what the operation needs, arms it when asked, calls it once.
    int (*run)(bool arm, int armedResult);
};

// Arms for a single call, so the very next call of op uses the failure up. Callers therefore arm
// after any preparation that calls the same op, and right before the call under test.
void ArmIf(bool arm, Op op, int result)
{
    if (arm) {
        fake_osal::FailWith(op, result, 1);
    }
}

int StartAndReport(bool arm, int armedResult)
{
    ArmIf(arm, Op::InitEx, armedResult);
    return OSAL_InitEx();
}

// The forwarded call here pairs with the one forwarded OSAL_InitEx of the table's InitEx row,
// which runs first; the armed calls of both rows never reach the real runtime.
int StopAndReport(bool arm, int armedResult)
{
    ArmIf(arm, Op::FiniEx, armedResult);
    return OSAL_FiniEx();
}

// A real handle has no predictable number, so any valid one is reported as 1, which the table can
// compare. A negative result passes through as it is.
int CreateAndReport(bool arm, int armedResult)
{
    ArmIf(arm, Op::CreateSocket, armedResult);
    OSAL_Socket handle = OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0);
    if (handle < 0) {
        return static_cast<int>(handle);
    }
    // The system's own close leaves the CloseSocket count alone and cannot run into a failure
    // armed for it.
    CloseSystemSocket(handle);
    return 1;
}

int CloseAndReport(bool arm, int armedResult)
{
    OSAL_Socket handle = OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0);
    ArmIf(arm, Op::CloseSocket, armedResult);
    int result = OSAL_CloseSocket(handle, 0);
    // An armed close never reached the real runtime, so the descriptor is still open and has to be
    // released here. After a successful close this must not run: the number may already belong to
    // another socket.
    if (result != 0) {
        CloseSystemSocket(handle);
    }
    return result;
}

int BindAndReport(bool arm, int armedResult)
{
    OSAL_Socket handle = OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0);
    OSAL_Inet_Addr any;
    OSAL_MakeAddrByString(AF_INET, "127.0.0.1", 0, &any);
    ArmIf(arm, Op::Bind, armedResult);
    int result = OSAL_Bind(handle, &any);
    CloseSystemSocket(handle);
    return result;
}

// The receiver exists before the failure is armed, and SendOneByte calls OSAL_SendTo just once, so
// the armed failure lands on that send.
int SendAndReport(bool arm, int armedResult)
{
    LoopbackSocket receiver;
    ArmIf(arm, Op::SendTo, armedResult);
    return SendOneByte(receiver);
}

// The failure is armed only after the datagram is known to have arrived, so the armed call fails
// although there is data to read. The -100 matches neither expected result (-1 or 1), so a
// datagram that never came shows up as a failure of its own.
int ReceiveAndReport(bool arm, int armedResult)
{
    LoopbackSocket receiver;
    SendOneByte(receiver);
    if (WaitReadable(receiver) != 1) {
        return -100;  // nothing arrived; a receive would block
    }
    char byte = 0;
    ArmIf(arm, Op::RecvFrom, armedResult);
    return OSAL_RecvFrom(receiver.handle(), &byte, 1, nullptr);
}

// The byte is queued first: the forwarded wait then finds the socket readable and gives 1 without
// running to its limit, while the armed one gives -1 in spite of the waiting data.
int SelectAndReport(bool arm, int armedResult)
{
    LoopbackSocket receiver;
    SendOneByte(receiver);
    ArmIf(arm, Op::Select, armedResult);
    return WaitReadable(receiver);
}

TEST(FakeOsal, AnArmedOperationFailsWithoutTheRealOneAndThenForwards)
{
    const OpCase cases[] = {
        {"InitEx", 1, 0, StartAndReport},         {"FiniEx", 5, 0, StopAndReport},
        {"CreateSocket", -1, 1, CreateAndReport}, {"CloseSocket", -1, 0, CloseAndReport},
        {"Bind", -1, 0, BindAndReport},           {"SendTo", -1, 1, SendAndReport},
        {"RecvFrom", -1, 1, ReceiveAndReport},    {"Select", -1, 1, SelectAndReport},
    };
    for (const OpCase& c : cases) {
        fake_osal::Reset();
        EXPECT_EQ(c.run(true, c.armedResult), c.armedResult) << c.name << " armed";
        // No Reset between the two runs: a failure that outlived its single call would show here
        // as the armed result instead of the real one.
        EXPECT_EQ(c.run(false, 0), c.realResult) << c.name << " after the armed call";
    }
    fake_osal::Reset();
}

TEST(FakeOsal, CountsEveryCallAndFailsAsOftenAsArmed)
{
    fake_osal::Reset();
    // Created before the failure is armed and used as both sender and receiver: the socket sends
    // to its own address.
    LoopbackSocket target;
    fake_osal::FailWith(Op::SendTo, -1, 2);
    EXPECT_EQ(OSAL_SendTo(target.handle(), "a", 1, &target.address()), -1);
    EXPECT_EQ(OSAL_SendTo(target.handle(), "b", 1, &target.address()), -1);
    EXPECT_EQ(OSAL_SendTo(target.handle(), "c", 1, &target.address()), 1);
    EXPECT_EQ(fake_osal::CallCount(Op::SendTo), 3);
    // Four zeroed bytes, so that the one byte received is already a terminated string for the
    // comparison below.
    char received[4] = {};
    ASSERT_EQ(WaitReadable(target), 1);
    EXPECT_EQ(OSAL_RecvFrom(target.handle(), received, sizeof received, nullptr), 1);
    // Datagrams are read from the front of the queue, so finding "c" first shows that "a" and "b"
    // were never delivered.
    EXPECT_STREQ(received, "c") << "the failed sends must not have reached the socket";

    // Without a times argument the failure holds until Reset; the four calls stand for "every call
    // from now on".
    fake_osal::FailWith(Op::InitEx, 3);
    for (int call = 0; call < 4; ++call) {
        EXPECT_EQ(OSAL_InitEx(), 3) << "armed for every call, call " << call;
    }
    fake_osal::Reset();
    EXPECT_EQ(fake_osal::CallCount(Op::InitEx), 0);
    EXPECT_EQ(fake_osal::CallCount(Op::SendTo), 0);
    EXPECT_EQ(OSAL_InitEx(), 0) << "Reset disarms";
}

TEST(FakeOsal, LastSocketErrorIsOverriddenUntilReset)
{
    // A bind without an address is refused by the real runtime, which sets
    // the thread's real socket error (EAFNOSUPPORT, or Winsock's number).
    fake_osal::Reset();
    ASSERT_EQ(OSAL_Bind(OSAL_INVALID_SOCKET, nullptr), -1);
    // Read straight after the failed bind, since later socket calls on this thread may replace the
    // error.
    const int realError = OSAL_GetLastSocketError();
    EXPECT_NE(realError, 0);
    // 98 is the value set below. If the real error were 98 too, the override could not be told
    // from the real one.
    EXPECT_NE(realError, 98);

    fake_osal::SetLastSocketError(98);
    ASSERT_EQ(OSAL_Bind(OSAL_INVALID_SOCKET, nullptr), -1);
    EXPECT_EQ(OSAL_GetLastSocketError(), 98);
    fake_osal::Reset();
    // The bind fails once more so that the thread's real error is set afresh before it is compared
    // with the first reading.
    ASSERT_EQ(OSAL_Bind(OSAL_INVALID_SOCKET, nullptr), -1);
    EXPECT_EQ(OSAL_GetLastSocketError(), realError);
}

using fake_osal::ScriptedEvent;
using fake_osal::ScriptRecord;
using Bytes = std::vector<uint8_t>;

// Reported as the local port once a scripted socket is bound to port 0. No system socket is bound
// to it, so it cannot clash with a port in use.
constexpr uint16_t kScriptPort = 40000;

// delayMicros counts from the event before, not from the script's start. The source stays absent
// and echoTransaction false; a test that needs them sets them on the returned event.
ScriptedEvent Datagram(Bytes bytes, uint64_t delayMicros, bool echoSequence = false)
{
    ScriptedEvent event;
    event.kind = ScriptedEvent::Kind::kDatagram;
    event.delayMicros = delayMicros;
    event.bytes = std::move(bytes);
    event.echoSequence = echoSequence;
    return event;
}

// For the kinds without a payload. The delay matters for kReceiveError alone; kTimeout and
// kWaitError end whichever wait is in progress.
ScriptedEvent Event(ScriptedEvent::Kind kind, uint64_t delayMicros = 0)
{
    ScriptedEvent event;
    event.kind = kind;
    event.delayMicros = delayMicros;
    return event;
}

// A socket of the script, bound to 127.0.0.1 port 0.
OSAL_Socket ScriptedSocket()
{
    // RunScript has to come first: the socket belongs to the script only if it is created while
    // one runs.
    const OSAL_Socket socket = OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0);
    OSAL_Inet_Addr local;
    OSAL_MakeAddrByString(AF_INET, "127.0.0.1", 0, &local);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has one to return.
    EXPECT_EQ(OSAL_Bind(socket, &local), 0);
    return socket;
}

// Waits on the script's clock, with the limit split into whole seconds and the rest: 300000
// becomes {0, 300000} and 1000000 becomes {1, 0}.
int WaitMicros(OSAL_Socket socket, int32_t micros)
{
    OSAL_SocketSet readSet;
    OSAL_SocketSetZero(&readSet);
    OSAL_SocketSetAdd(&readSet, socket);
    const OSAL_TimeVal limit{micros / 1000000, micros % 1000000};
    return OSAL_Select(0, &readSet, nullptr, nullptr, &limit);
}

TEST(FakeOsalScript, TheSocketIsNoDescriptorAndBindsToTheScriptsPort)
{
    fake_osal::Reset();
    fake_osal::RunScript({}, kScriptPort);
    // The scripted socket is no system socket: the process holds no more.
    const int socketsBefore = test_support::OpenHandleCount();
    const OSAL_Socket socket = ScriptedSocket();
    ASSERT_NE(socket, OSAL_INVALID_SOCKET);
    EXPECT_EQ(test_support::OpenHandleCount(), socketsBefore);

    OSAL_Inet_Addr local;
    ASSERT_EQ(OSAL_GetAddrBySockFd(socket, &local, nullptr), 0);
    char text[64] = {};
    ASSERT_EQ(OSAL_GetAddrString(&local, text, sizeof text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    // The bind asked for port 0, so 40000 can only have come from the script.
    EXPECT_EQ(OSAL_GetAddrPort(&local), kScriptPort);
    EXPECT_EQ(OSAL_CloseSocket(socket, 0), 0);
    EXPECT_EQ(fake_osal::CallCount(Op::CloseSocket), 1);
    fake_osal::Reset();
}

TEST(FakeOsalScript, DatagramsArriveAfterTheirDelayOnTheScriptsClock)
{
    fake_osal::Reset();
    const uint64_t start = OSAL_GetMonotonicMicros();
    fake_osal::RunScript({Datagram({1, 2, 3}, 1500000), Datagram({4}, 0)}, kScriptPort);
    const OSAL_Socket socket = ScriptedSocket();
    // The monotonic clock is compared by difference alone, so the test does not depend on where
    // that clock starts while a script runs.
    const uint64_t scriptStart = OSAL_GetMonotonicMicros();

    // The datagram is due at 1500000. The first wait ends at 1000000 with nothing and leaves it
    // ahead; the second needs only the remaining 500000 and stops there, not at its own limit of
    // 2000000.
    EXPECT_EQ(WaitMicros(socket, 1000000), 0) << "the limit passes before the datagram";
    EXPECT_EQ(fake_osal::ScriptClockMicros(), 1000000u);
    EXPECT_EQ(WaitMicros(socket, 1000000), 1);
    EXPECT_EQ(fake_osal::ScriptClockMicros(), 1500000u);
    EXPECT_EQ(OSAL_GetMonotonicMicros() - scriptStart, 1500000u);

    uint8_t buffer[8] = {};
    EXPECT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, nullptr), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(WaitMicros(socket, 1000000), 1) << "the second one follows at once";
    EXPECT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, nullptr), 1);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(WaitMicros(socket, 250000), 0) << "a used-up script times out";
    EXPECT_EQ(fake_osal::ScriptClockMicros(), 1750000u);

    fake_osal::Reset();
    const uint64_t after = OSAL_GetMonotonicMicros();
    // The script's clock ran to 1750000 without that much real time passing, so a difference below
    // one second shows that none of it leaked into the real clock.
    EXPECT_GE(after, start);
    EXPECT_LT(after - start, 1000000u) << "Reset gives back the real clock";
}

TEST(FakeOsalScript, TimeoutsErrorsAndShortBuffersAreTheScripts)
{
    fake_osal::Reset();
    fake_osal::RunScript(
        {Event(ScriptedEvent::Kind::kTimeout), Event(ScriptedEvent::Kind::kWaitError),
         Event(ScriptedEvent::Kind::kReceiveError, 10), Datagram({9, 8, 7, 6, 5}, 0)},
        kScriptPort);
    const OSAL_Socket socket = ScriptedSocket();
    EXPECT_EQ(WaitMicros(socket, 300000), 0);
    EXPECT_EQ(fake_osal::ScriptClockMicros(), 300000u) << "a time-out takes the whole limit";
    EXPECT_EQ(WaitMicros(socket, 300000), -1);
    // The receive error first makes the socket readable, after 10 microseconds, so the wait
    // succeeds and the failure appears only in the receive that follows.
    EXPECT_EQ(WaitMicros(socket, 300000), 1);
    uint8_t buffer[2] = {};
    EXPECT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // No wait is needed: the datagram has no delay and is already due. The two-byte buffer takes 9
    // and 8, and the other three bytes are lost with the datagram, which is why the next receive
    // finds nothing.
    EXPECT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, nullptr), 2) << "cut to the buffer";
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{9, 8}));
    EXPECT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, nullptr), -1) << "nothing is left";
    EXPECT_EQ(fake_osal::CallCount(Op::Select), 3);
    EXPECT_EQ(fake_osal::CallCount(Op::RecvFrom), 3);
    fake_osal::Reset();
}

// A STUN answer echoes the whole 96-bit transaction ID, bytes 8 to 19; the
// bytes around it stay the script's.
TEST(FakeOsalScript, ATransactionEchoTakesTheLastRequestsWholeId)
{
    fake_osal::Reset();
    // 24 bytes, four more than the ID's end at byte 20, so that an echo running too far would
    // overwrite 0xA0 bytes checked below.
    Bytes answer(24, 0xA0);
    ScriptedEvent echo = Datagram(answer, 0);
    echo.echoTransaction = true;
    fake_osal::RunScript({echo}, kScriptPort);
    const OSAL_Socket socket = ScriptedSocket();
    OSAL_Inet_Addr server;
    OSAL_MakeAddrByString(AF_INET, "127.0.0.2", 3478, &server);
    Bytes request(20, 0);
    // Each byte gets its own value, so bytes 8 to 19 hold 9 to 20 and a copy from the wrong offset
    // would not match.
    for (std::size_t i = 0; i < request.size(); ++i) {
        request[i] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_EQ(OSAL_SendTo(socket, request.data(), static_cast<int>(request.size()), &server), 20);
    uint8_t buffer[32] = {};
    ASSERT_EQ(WaitMicros(socket, 1000), 1);
    ASSERT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, nullptr), 24);
    EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0xA0));
    EXPECT_EQ(Bytes(buffer + 8, buffer + 20), Bytes(request.begin() + 8, request.end()));
    EXPECT_EQ(Bytes(buffer + 20, buffer + 24), Bytes(4, 0xA0));
    OSAL_CloseSocket(socket, 0);
    fake_osal::Reset();
}

TEST(FakeOsalScript, SendsAreRecordedAndAnEchoTakesTheLastRequestsSequence)
{
    fake_osal::Reset();
    const Bytes answer = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,
                          0xA7, 0x00, 0x00, 0x00, 0x00, 0xAC, 0xAD};
    fake_osal::RunScript({Datagram(answer, 0, true), Datagram(answer, 0, false)}, kScriptPort);
    const OSAL_Socket socket = ScriptedSocket();
    OSAL_Inet_Addr server;
    OSAL_MakeAddrByString(AF_INET, "127.0.0.2", 3478, &server);
    // Twelve bytes is the shortest request that still has a whole sequence word at bytes 8 to 11.
    const Bytes request = {0, 1, 2, 3, 4, 5, 6, 7, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(OSAL_SendTo(socket, request.data(), static_cast<int>(request.size()), &server), 12);

    uint8_t buffer[32] = {};
    OSAL_Inet_Addr sender;
    ASSERT_EQ(WaitMicros(socket, 1000), 1);
    ASSERT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, &sender), 14);
    EXPECT_EQ(Bytes(buffer + 8, buffer + 12), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Bytes(buffer + 12, buffer + 14), (Bytes{0xAC, 0xAD}));
    EXPECT_EQ(OSAL_GetAddrPort(&sender), 3478) << "an answer comes from where the request went";
    ASSERT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, nullptr), 14);
    EXPECT_EQ(Bytes(buffer, buffer + 14), answer) << "no echo asked, none made";

    const std::vector<ScriptRecord> records = fake_osal::ScriptRecords();
    // One send and two receives; the wait leaves no record.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, ScriptRecord::Kind::kSent);
    EXPECT_EQ(records[0].bytes, request);
    EXPECT_EQ(records[0].result, 12);
    EXPECT_EQ(OSAL_GetAddrPort(&records[0].destination), 3478);
    EXPECT_EQ(records[1].kind, ScriptRecord::Kind::kReceived);
    // The record keeps the bytes as received, with the echo already in place, not as the script
    // gave them.
    EXPECT_EQ(Bytes(records[1].bytes.begin() + 8, records[1].bytes.begin() + 12),
              (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(records[2].bytes, answer);
    fake_osal::Reset();
}

// Where a scripted datagram comes from, as the receive reports it and the
// record keeps it: the event's own source, or else where the last request
// before the receive went.
struct SourceCase {
    const char* name;
    // Sent in this order, so where the case names no source, the last entry is the expected
    // sender.
    std::vector<fake_osal::ScriptedSource> requestsTo;  // sent before the receive
    std::optional<fake_osal::ScriptedSource> source;
    int family;  // 0: a record of no family
    std::string address;
    uint16_t port;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const SourceCase& source, std::ostream* out)
{
    *out << source.name;
}

class FakeOsalSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(FakeOsalSourceTest, ReceiveReportsTheScriptsSender)
{
    const SourceCase& source = GetParam();
    fake_osal::Reset();
    ScriptedEvent event = Datagram({1, 2, 3}, 0);
    event.source = source.source;
    fake_osal::RunScript({event}, kScriptPort);
    const OSAL_Socket socket = ScriptedSocket();
    for (const fake_osal::ScriptedSource& to : source.requestsTo) {
        OSAL_Inet_Addr destination;
        ASSERT_TRUE(
            osal_record::MakeNumericAddress(to.address.c_str(), to.port, &destination, nullptr));
        ASSERT_EQ(OSAL_SendTo(socket, "x", 1, &destination), 1);
    }

    uint8_t buffer[8] = {};
    OSAL_Inet_Addr sender;
    // An address that no case expects, so a receive that left the sender untouched would fail, the
    // cases of no family included.
    OSAL_MakeAddrByString(AF_INET, "192.0.2.9", 9, &sender);  // overwritten
    ASSERT_EQ(WaitMicros(socket, 1000), 1);
    ASSERT_EQ(OSAL_RecvFrom(socket, buffer, sizeof buffer, &sender), 3);
    const std::vector<ScriptRecord> records = fake_osal::ScriptRecords();
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records.back().kind, ScriptRecord::Kind::kReceived);
    // The caller's output and the script's own record must agree, so both go through the same
    // checks.
    const OSAL_Inet_Addr* const reportedSenders[] = {&sender, &records.back().source};
    for (const OSAL_Inet_Addr* reported : reportedSenders) {
        EXPECT_EQ(OSAL_GetAddrFamily(reported), source.family);
        // A record of no family has no address text or port to compare.
        if (source.family == 0) {
            continue;
        }
        char text[64] = {};
        ASSERT_EQ(OSAL_GetAddrString(reported, text, sizeof text), 0);
        EXPECT_EQ(text, source.address);
        EXPECT_EQ(OSAL_GetAddrPort(reported), source.port);
    }
    fake_osal::Reset();
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Sources, FakeOsalSourceTest,
    ::testing::Values(
        SourceCase{"WhereTheRequestWent", {{"127.0.0.2", 3478}}, {}, AF_INET, "127.0.0.2", 3478},
        SourceCase{"WhereTheLastRequestWent",
                   {{"127.0.0.1", 3478}, {"127.0.0.2", 3479}},
                   {},
                   AF_INET,
                   "127.0.0.2",
                   3479},
        SourceCase{"AnotherEndpointOfTheServer",
                   {{"127.0.0.1", 3478}},
                   fake_osal::ScriptedSource{"127.0.0.2", 3479},
                   AF_INET,
                   "127.0.0.2",
                   3479},
        SourceCase{"AStrangerOfTheOtherFamily",
                   {{"127.0.0.1", 3478}},
                   fake_osal::ScriptedSource{"::1", 40001},
                   AF_INET6,
                   "::1",
                   40001},
        SourceCase{"NamedBeforeAnyRequest",
                   {},
                   fake_osal::ScriptedSource{"127.0.0.1", 3478},
                   AF_INET,
                   "127.0.0.1",
                   3478},
        SourceCase{"NoRequestAndNoSource", {}, {}, 0, "", 0},
        SourceCase{"ATextThatIsNoAddress",
                   {{"127.0.0.1", 3478}},
                   fake_osal::ScriptedSource{"server.invalid", 3478},
                   0,
                   "",
                   0}),
    [](const ::testing::TestParamInfo<SourceCase>& caseInfo) { return caseInfo.param.name; });

TEST(FakeOsalScript, ResetEndsTheScriptAndSocketsAreRealAgain)
{
    fake_osal::Reset();
    // The event is left unused on purpose, so that Reset has something pending to drop.
    fake_osal::RunScript({Datagram({1}, 0)}, kScriptPort);
    fake_osal::Reset();
    LoopbackSocket target;
    ASSERT_GE(target.handle(), 0);
    EXPECT_EQ(SendOneByte(target), 1);
    EXPECT_EQ(WaitReadable(target), 1);
    // Still empty after a real send and wait: system sockets add nothing to the script's records,
    // and the ended script left none.
    EXPECT_TRUE(fake_osal::ScriptRecords().empty());
    fake_osal::Reset();
}

}  // namespace
