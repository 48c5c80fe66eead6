// The fake runtime itself: it counts, fails when armed, and otherwise does
// what the real runtime does.
#include "fake_osal/fake_osal.h"

#include <gtest/gtest.h>

#include <string>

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
    LoopbackSocket() : handle_(OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0))
    {
        OSAL_Inet_Addr any;
        OSAL_MakeAddrByString(AF_INET, "127.0.0.1", 0, &any);
        OSAL_Bind(handle_, &any);
        OSAL_GetAddrBySockFd(handle_, &address_, nullptr);
    }
    ~LoopbackSocket()
    {
        if (handle_ >= 0) {
            CloseSystemSocket(handle_);
        }
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    OSAL_Socket handle() const { return handle_; }
    const OSAL_Inet_Addr& address() const { return address_; }

private:
    OSAL_Socket handle_;
    OSAL_Inet_Addr address_;
};

int SendOneByte(const LoopbackSocket& to)
{
    LoopbackSocket from;
    return OSAL_SendTo(from.handle(), "x", 1, &to.address());
}

int WaitReadable(const LoopbackSocket& socket)
{
    OSAL_SocketSet readSet;
    OSAL_SocketSetZero(&readSet);
    OSAL_SocketSetAdd(&readSet, socket.handle());
    const OSAL_TimeVal limit{10, 0};
    return OSAL_Select(0, &readSet, nullptr, nullptr, &limit);
}

struct OpCase {
    const char* name;
    int armedResult;
    int realResult;
    // Sets up what the operation needs, arms it when asked, calls it once.
    int (*run)(bool arm, int armedResult);
};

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

int StopAndReport(bool arm, int armedResult)
{
    ArmIf(arm, Op::FiniEx, armedResult);
    return OSAL_FiniEx();
}

int CreateAndReport(bool arm, int armedResult)
{
    ArmIf(arm, Op::CreateSocket, armedResult);
    OSAL_Socket handle = OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0);
    if (handle < 0) {
        return static_cast<int>(handle);
    }
    CloseSystemSocket(handle);
    return 1;
}

int CloseAndReport(bool arm, int armedResult)
{
    OSAL_Socket handle = OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0);
    ArmIf(arm, Op::CloseSocket, armedResult);
    int result = OSAL_CloseSocket(handle, 0);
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

int SendAndReport(bool arm, int armedResult)
{
    LoopbackSocket receiver;
    ArmIf(arm, Op::SendTo, armedResult);
    return SendOneByte(receiver);
}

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
        EXPECT_EQ(c.run(false, 0), c.realResult) << c.name << " after the armed call";
    }
    fake_osal::Reset();
}

TEST(FakeOsal, CountsEveryCallAndFailsAsOftenAsArmed)
{
    fake_osal::Reset();
    LoopbackSocket target;
    fake_osal::FailWith(Op::SendTo, -1, 2);
    EXPECT_EQ(OSAL_SendTo(target.handle(), "a", 1, &target.address()), -1);
    EXPECT_EQ(OSAL_SendTo(target.handle(), "b", 1, &target.address()), -1);
    EXPECT_EQ(OSAL_SendTo(target.handle(), "c", 1, &target.address()), 1);
    EXPECT_EQ(fake_osal::CallCount(Op::SendTo), 3);
    char received[4] = {};
    ASSERT_EQ(WaitReadable(target), 1);
    EXPECT_EQ(OSAL_RecvFrom(target.handle(), received, sizeof received, nullptr), 1);
    EXPECT_STREQ(received, "c") << "the failed sends must not have reached the socket";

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
    const int realError = OSAL_GetLastSocketError();
    EXPECT_NE(realError, 0);
    EXPECT_NE(realError, 98);

    fake_osal::SetLastSocketError(98);
    ASSERT_EQ(OSAL_Bind(OSAL_INVALID_SOCKET, nullptr), -1);
    EXPECT_EQ(OSAL_GetLastSocketError(), 98);
    fake_osal::Reset();
    ASSERT_EQ(OSAL_Bind(OSAL_INVALID_SOCKET, nullptr), -1);
    EXPECT_EQ(OSAL_GetLastSocketError(), realError);
}

}  // namespace
