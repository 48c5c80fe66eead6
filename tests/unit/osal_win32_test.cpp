// The runtime layer's Windows backend: the debugger as the default debug
// output, Winsock's own numbers for families and errors, nested starts, and
// ICMP reports that never wake a wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "osal.h"
#include "support/closed_port.h"
#include "unit/osal_test_support.h"

#if !defined(DBG_PRINTEXCEPTION_C)
#define DBG_PRINTEXCEPTION_C 0x40010006L
#endif

namespace {

using namespace osal_test;

const ::testing::Environment* const g_runtime =
    ::testing::AddGlobalTestEnvironment(new RuntimeStarted);

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text's length
// (NUL included) and address, which is how a debugger hears of it; a
// vectored handler sees the same exception first.
std::vector<std::string>* g_debuggerTexts = nullptr;

LONG CALLBACK HearDebugger(EXCEPTION_POINTERS* exception)
{
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode == static_cast<DWORD>(DBG_PRINTEXCEPTION_C) &&
        record->NumberParameters >= 2 && g_debuggerTexts != nullptr &&
        record->ExceptionInformation[0] > 0) {
        const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        g_debuggerTexts->emplace_back(text, record->ExceptionInformation[0] - 1);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Collects what reaches the debugger while it lives.
class DebuggerListener {
public:
    DebuggerListener() : handler_(AddVectoredExceptionHandler(1, HearDebugger))
    {
        g_debuggerTexts = &texts_;
    }
    ~DebuggerListener()
    {
        g_debuggerTexts = nullptr;
        RemoveVectoredExceptionHandler(handler_);
    }
    DebuggerListener(const DebuggerListener&) = delete;
    DebuggerListener& operator=(const DebuggerListener&) = delete;

    const std::vector<std::string>& Texts() const { return texts_; }

private:
    void* handler_;
    std::vector<std::string> texts_;
};

void CollectInto(const char* text, void* context)
{
    static_cast<std::vector<std::string>*>(context)->emplace_back(text);
}

TEST(OsalDebugOutput, GoesToTheDebuggerUnlessASinkIsSet)
{
    std::vector<std::string> sunk;
    DebuggerListener debugger;

    OSAL_OutputDebugString("vela: to the debugger\n");
    OSAL_SetDebugSink(CollectInto, &sunk);
    OSAL_OutputDebugString("vela: to the sink");
    OSAL_SetDebugSink(nullptr, nullptr);
    OSAL_OutputDebugString("vela: back to the debugger");

    EXPECT_EQ(debugger.Texts(),
              (std::vector<std::string>{"vela: to the debugger\n", "vela: back to the debugger"}));
    EXPECT_EQ(sunk, std::vector<std::string>{"vela: to the sink"});
}

TEST(OsalAddress, FamiliesCarryWindowsNumbers)
{
    OSAL_Inet_Addr v6;
    ASSERT_EQ(OSAL_MakeAddrByString(AF_INET6, "::1", 1, &v6), 0);
    EXPECT_EQ(OSAL_GetAddrFamily(&v6), 23);
    OSAL_Inet_Addr v4;
    ASSERT_EQ(OSAL_MakeAddrByString(AF_INET, "127.0.0.1", 1, &v4), 0);
    EXPECT_EQ(OSAL_GetAddrFamily(&v4), 2);
}

// The bind failure that the detection reports carries Winsock's number.
TEST(OsalBind, FailureLeavesWinsocksErrorNumber)
{
    struct Case {
        const char* name;
        int family;
        const char* text;
        bool samePortAsFirst;
        int error;
    };
    BoundSocket first{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &first);
    ASSERT_NE(first.port, 0);
    // Binding sends nothing. 2001:db8::1 is no address of this host (an IPv6
    // one: Wine lets an IPv4 socket bind to any address).
    const Case cases[] = {{"not this host's address", AF_INET6, "2001:db8::1", false, 10049},
                          {"port in use", AF_INET, "127.0.0.1", true, 10048}};
    for (const Case& c : cases) {
        OSAL_ScopedSocket socket(NewUdpSocket(c.family));
        ASSERT_NE(socket.Get(), OSAL_INVALID_SOCKET) << c.name;
        OSAL_Inet_Addr address;
        ASSERT_EQ(
            OSAL_MakeAddrByString(c.family, c.text, c.samePortAsFirst ? first.port : 0, &address),
            0)
            << c.name;
        EXPECT_EQ(OSAL_Bind(socket.Get(), &address), -1) << c.name;
        EXPECT_EQ(OSAL_GetLastSocketError(), c.error) << c.name;
    }
}

// Winsock counts its starts: a start and stop inside a started runtime
// leaves it started.
TEST(OsalInit, NestedStartAndStopLeaveTheRuntimeStarted)
{
    ASSERT_EQ(OSAL_InitEx(), 0);
    ASSERT_EQ(OSAL_InitEx(), 0);
    EXPECT_EQ(OSAL_FiniEx(), 0);
    EXPECT_EQ(OSAL_FiniEx(), 0);

    BoundSocket stillWorks{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &stillWorks);
    EXPECT_NE(stillWorks.port, 0);
}

// A send to a loopback port where nobody listens comes back as an ICMP
// report; Winsock would turn it into a readable socket whose receive fails
// with WSAECONNRESET, which the runtime switches off: the wait runs out.
TEST(OsalSelect, UnreachablePortDoesNotWakeTheSender)
{
    BoundSocket sender{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &sender);
    ASSERT_NE(sender.port, 0);
    SendText(sender.socket.Get(), AF_INET, "127.0.0.1", test_support::kClosedUdpPort,
             "anyone there?");

    int result = -2;
    TimeSelect(SetOf(sender.socket.Get()), OSAL_TimeVal{0, 300000}, &result);
    EXPECT_EQ(result, 0);
}

}  // namespace
