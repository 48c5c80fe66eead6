// The runtime layer's POSIX backend: signals, descriptors beyond fd_set,
// hang-ups, errno and the default debug output on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "osal.h"
#include "support/captured_stream.h"
#include "unit/osal_test_support.h"

namespace {

using namespace osal_test;
using test_support::CapturedStream;

// Exercises the POSIX side of the runtime layer on real sockets, signals and pipes. The select
// tests check when a wait ends: after an interrupting signal, after a hang-up, and on a descriptor
// too large for fd_set. The bind and create tests compare results with what errno, fcntl and
// getsockopt say. The debug output tests swap the process-wide sink and capture standard error
// around it, so a sink has to be removed before the vector it fills goes away. This flag is how
// the signal handler tells the first test that it ran.
volatile sig_atomic_t g_alarmRang = 0;

// Setting a sig_atomic_t flag is among the few things a handler may do. Having a handler at all
// matters too, since the default action of SIGALRM ends the process.
void OnAlarm(int)
{
    g_alarmRang = 1;
}

TEST(OsalSelect, WaitsOnForTheRestOfTheLimitAfterASignal)
{
    BoundSocket quiet{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &quiet);
    ASSERT_NE(quiet.port, 0);

    // No SA_RESTART: the signal interrupts poll() with EINTR.
    struct sigaction onAlarm {};
    onAlarm.sa_handler = OnAlarm;
    sigemptyset(&onAlarm.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &onAlarm, &previous), 0);
    g_alarmRang = 0;
    itimerval alarmIn50ms{};
    // it_interval stays zero, so the alarm rings once, 50 ms into a wait of 300 ms.
    alarmIn50ms.it_value.tv_usec = 50000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &alarmIn50ms, nullptr), 0);

    int result = -2;
    microseconds waited = TimeSelect(SetOf(quiet.socket.Get()), OSAL_TimeVal{0, 300000}, &result);
    // Puts the old handler back before the checks, so a failed check can't leave OnAlarm installed
    // for later tests.
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_EQ(g_alarmRang, 1);
    EXPECT_EQ(result, 0);
    // When the signal arrives 250 ms are left. A wait that gave up on EINTR would end near 50 ms
    // and fail here.
    EXPECT_GE(waited.count(), 300000);
}

// A hang-up wakes a reader, as select() reports it, but a socket that sits in
// the error set alone waits the whole limit: its hang-up is no urgent data.
TEST(OsalSelect, HangUpWakesOnlyTheSetsThatAskForIt)
{
    struct Case {
        const char* name;
        bool inRead, inError;
        int expected;
        bool waitsTheLimit;
    };
    const Case cases[] = {
        {"error set alone", false, true, 0, true},
        {"read set", true, false, 1, false},
        {"read and error sets", true, true, 1, false},
    };
    const OSAL_TimeVal limit{0, 200000};
    for (const Case& c : cases) {
        // A new socket for each row, because a shutdown can't be undone.
        BoundSocket shutDown{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
        BindLoopback(AF_INET, "127.0.0.1", &shutDown);
        ASSERT_NE(shutDown.port, 0) << c.name;
        // Linux marks even an unconnected UDP socket shut down (and says ENOTCONN).
        shutdown(static_cast<int>(shutDown.socket.Get()), SHUT_RDWR);
        const OSAL_SocketSet set = SetOf(shutDown.socket.Get());

        const steady_clock::time_point start = steady_clock::now();
        const int result =
            OSAL_Select(0, c.inRead ? &set : nullptr, nullptr, c.inError ? &set : nullptr, &limit);
        const auto waited = std::chrono::duration_cast<microseconds>(steady_clock::now() - start);

        EXPECT_EQ(result, c.expected) << c.name;
        if (c.waitsTheLimit) {
            EXPECT_GE(waited.count(), 200000) << c.name;
        } else {
            EXPECT_LT(waited.count(), 200000) << c.name;
        }
    }
}

TEST(OsalSelect, WaitsOnADescriptorAboveTheFdSetLimit)
{
    // An fd_set covers descriptors 0 to FD_SETSIZE - 1, so the first one outside it equals
    // FD_SETSIZE. That is why the assertion accepts equality.
    constexpr int kHighDescriptor = 1500;
    static_assert(kHighDescriptor >= FD_SETSIZE, "the descriptor must be beyond fd_set");
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // The soft limit is one more than the highest descriptor allowed, so descriptor 1500 needs a
    // limit of at least 1501. It can be raised as far as the hard limit, beyond which the test is
    // skipped.
    if (files.rlim_cur <= kHighDescriptor) {
        if (files.rlim_max <= kHighDescriptor) {
            GTEST_SKIP() << "cannot open descriptor " << kHighDescriptor << " here";
        }
        files.rlim_cur = kHighDescriptor + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    // dup2 closes whatever is open at its target without a word, so a descriptor in use elsewhere
    // in the process would be lost.
    ASSERT_EQ(fcntl(kHighDescriptor, F_GETFD), -1) << "descriptor already in use";

    BoundSocket low{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &low);
    ASSERT_NE(low.port, 0);
    // Both descriptors now refer to one socket, so a datagram sent to low.port can be waited for
    // and read through the high one.
    ASSERT_EQ(dup2(static_cast<int>(low.socket.Get()), kHighDescriptor), kHighDescriptor);
    OSAL_ScopedSocket high(kHighDescriptor);
    const OSAL_SocketSet highSet = SetOf(high.Get());

    const OSAL_TimeVal shortLimit{0, 100000};
    // With nothing sent yet the wait must run out. This shows that the 1 expected further down
    // comes from the datagram.
    EXPECT_EQ(OSAL_Select(0, &highSet, nullptr, nullptr, &shortLimit), 0);

    OSAL_ScopedSocket sender(NewUdpSocket(AF_INET));
    SendText(sender.Get(), AF_INET, "127.0.0.1", low.port, "high");
    const OSAL_TimeVal longLimit{10, 0};
    ASSERT_EQ(OSAL_Select(0, &highSet, nullptr, nullptr, &longLimit), 1);
    // Zeroed, so the four received bytes are followed by a NUL and can be compared as a C string.
    char received[16] = {};
    EXPECT_EQ(OSAL_RecvFrom(high.Get(), received, sizeof received, nullptr), 4);
    EXPECT_STREQ(received, "high");
}

TEST(OsalBind, ReportsWhyThroughTheLastSocketError)
{
    BoundSocket first{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &first);
    ASSERT_NE(first.port, 0);
    OSAL_ScopedSocket second(NewUdpSocket(AF_INET));
    EXPECT_EQ(OSAL_Bind(second.Get(), &first.local), -1);
    // Read right after the failed bind, because a later socket call may replace the stored error.
    EXPECT_EQ(OSAL_GetLastSocketError(), EADDRINUSE);
}

TEST(OsalCreateSocket, MakesCloseOnExecDatagramSocketsOnly)
{
    OSAL_ScopedSocket datagram(NewUdpSocket(AF_INET));
    ASSERT_NE(datagram.Get(), OSAL_INVALID_SOCKET);
    int descriptorFlags = fcntl(static_cast<int>(datagram.Get()), F_GETFD);
    // With this flag the descriptor is closed on exec and does not leak into a started program.
    EXPECT_NE(descriptorFlags & FD_CLOEXEC, 0);
    int socketType = 0;
    socklen_t length = sizeof socketType;
    ASSERT_EQ(
        getsockopt(static_cast<int>(datagram.Get()), SOL_SOCKET, SO_TYPE, &socketType, &length), 0);
    EXPECT_EQ(socketType, SOCK_DGRAM);

    EXPECT_EQ(OSAL_CreateSocket(AF_INET, 1, 0), OSAL_INVALID_SOCKET) << "a stream type";
    EXPECT_EQ(OSAL_CreateSocket(-1, OSAL_SOCK_DGRAM, 0), OSAL_INVALID_SOCKET) << "no family";
}

void CaptureText(const char* text, void* context)
{
    // push_back copies the characters, so the pointer need not stay valid after the call.
    static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// Runs output() with stderr sent to a pipe; returns what reached stderr.
template <typename Output>
std::string StderrOf(Output output)
{
    CapturedStream err(STDERR_FILENO);
    output();
    return err.Finish();
}

TEST(OsalDebugOutput, SinkGetsEveryTextByteForByte)
{
    const std::vector<std::string> texts = {
        "vela: Natwick Init Success",
        "first line\nsecond line",
        "ends with a newline\n",
        "8-bit \x80\xe9\xff bytes",
        "",
    };
    std::vector<std::string> received;
    // While a sink is set nothing may reach standard error as well, so the capture must come back
    // empty.
    std::string leaked = StderrOf([&] {
        OSAL_SetDebugSink(CaptureText, &received);
        for (const std::string& text : texts) {
            OSAL_OutputDebugString(text.c_str());
        }
        OSAL_SetDebugSink(nullptr, nullptr);
    });
    EXPECT_EQ(received, texts);
    EXPECT_EQ(leaked, "");
}

TEST(OsalDebugOutput, NullSinkRestoresStderrWithTheTextAsIs)
{
    std::vector<std::string> received;
    std::string written = StderrOf([&] {
        OSAL_SetDebugSink(CaptureText, &received);
        OSAL_OutputDebugString("to the sink");
        OSAL_SetDebugSink(nullptr, nullptr);
        OSAL_OutputDebugString("vela: one");
        // The hex escape ends at the t, which is no hex digit, so this text starts with the single
        // byte 0x80.
        OSAL_OutputDebugString("\x80two\nthree");
    });
    EXPECT_EQ(received, std::vector<std::string>{"to the sink"});
    // The two texts stand back to back: the default output adds no newline, prefix or separator,
    // and the text for the sink is absent.
    EXPECT_EQ(written, "vela: one\x80two\nthree");
}

}  // namespace
