// The runtime layer on real sockets over loopback, written against its
// interface alone so that every backend runs it; POSIX-only cases are in
// osal_posix_test.cpp.
#include "osal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/mutex_probe.h"
#include "unit/osal_test_support.h"

namespace {

using namespace osal_test;
using std::chrono::microseconds;
using std::chrono::steady_clock;

// The runtime is started once for every case, as the library starts it.
const ::testing::Environment* const g_runtime =
    ::testing::AddGlobalTestEnvironment(new RuntimeStarted);

TEST(OsalSelect, WaitsTheFullLimitAgainWhenTheSameSetAndLimitArePassedAgain)
{
    BoundSocket quiet{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &quiet);
    ASSERT_NE(quiet.port, 0);
    // Not const: the wait gets them through const pointers only, so it must
    // leave them as they are without the compiler's help.
    OSAL_SocketSet readSet = SetOf(quiet.socket.Get());
    OSAL_TimeVal limit{0, 200000};

    // A native select() may write the remaining time into its limit and clear sockets that aren't
    // ready from its set. If that reached the caller's objects, the second round would wait too
    // short a time or on nothing.
    for (int wait = 0; wait < 2; ++wait) {
        // Neither a count nor the error value -1, so a result that was not stored stands out.
        int result = -2;
        microseconds waited = TimeSelect(readSet, limit, &result);
        EXPECT_EQ(result, 0) << "wait " << wait;
        EXPECT_GE(waited.count(), 200000) << "wait " << wait;
        EXPECT_EQ(limit.tv_sec, 0);
        EXPECT_EQ(limit.tv_usec, 200000);
        ASSERT_EQ(readSet.count, 1u);
        EXPECT_EQ(readSet.sockets[0], quiet.socket.Get());
    }
}

TEST(OsalSelect, ReportsAReadableSocketWithoutWaitingForTheLimit)
{
    BoundSocket receiver{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &receiver);
    ASSERT_NE(receiver.port, 0);
    OSAL_ScopedSocket sender(NewUdpSocket(AF_INET));
    // Sent before the wait begins, so the socket should be readable at once or very soon.
    SendText(sender.Get(), AF_INET, "127.0.0.1", receiver.port, "ready");

    int result = -2;
    microseconds waited = TimeSelect(SetOf(receiver.socket.Get()), OSAL_TimeVal{10, 0}, &result);
    EXPECT_EQ(result, 1);
    // Half of the 10 second limit: far too short for a wait that ran out, yet with room for a slow
    // machine.
    EXPECT_LT(waited.count(), 5000000);
}

// Each set counts its own ready members, as select() does; a UDP socket is
// always writable.
TEST(OsalSelect, CountsTheReadyMembersOfEverySet)
{
    struct Case {
        const char* name;
        bool datagramPending;
        bool inRead, inWrite, inError;
        OSAL_TimeVal limit;
        int expected;
    };
    // In the row with read and write sets one socket is ready in both and counts twice, which
    // gives 2. With no sets at all the call is a plain sleep of 1 ms that returns 0.
    const Case cases[] = {
        {"pending datagram, read set", true, true, false, false, {1, 0}, 1},
        {"writable, write set", false, false, true, false, {1, 0}, 1},
        {"pending datagram, read and write sets", true, true, true, false, {1, 0}, 2},
        {"nothing pending, read and error sets", false, true, false, true, {0, 0}, 0},
        {"no sets at all", false, false, false, false, {0, 1000}, 0},
    };
    for (const Case& c : cases) {
        // A new receiver for each row, so a datagram that was never read can't make the next row's
        // socket readable.
        BoundSocket receiver{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
        BindLoopback(AF_INET, "127.0.0.1", &receiver);
        ASSERT_NE(receiver.port, 0) << c.name;
        OSAL_ScopedSocket sender(NewUdpSocket(AF_INET));
        if (c.datagramPending) {
            SendText(sender.Get(), AF_INET, "127.0.0.1", receiver.port, c.name);
        }
        const OSAL_SocketSet set = SetOf(receiver.socket.Get());
        // A set that isn't asked for is passed as null, not as an empty set.
        int result = OSAL_Select(0, c.inRead ? &set : nullptr, c.inWrite ? &set : nullptr,
                                 c.inError ? &set : nullptr, &c.limit);
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST(OsalSelect, FailsOnAMalformedLimitOrSet)
{
    OSAL_ScopedSocket open(NewUdpSocket(AF_INET));
    OSAL_Socket closed = NewUdpSocket(AF_INET);
    // The variable keeps the old handle value. No socket may be opened from here to the end of the
    // loop, since the system could hand out the same value again and make the closed row valid.
    ASSERT_EQ(OSAL_CloseSocket(closed, 0), 0);
    OSAL_SocketSet overfull = SetOf(open.Get());
    // One more than the array can hold. The count has to be refused before the members are walked,
    // or the walk would run past the end.
    overfull.count = OSAL_SOCKET_SET_CAPACITY + 1;

    struct Case {
        const char* name;
        OSAL_SocketSet set;
        OSAL_TimeVal limit;
    };
    // A whole second belongs in tv_sec, so 1000000 microseconds is refused and not carried over.
    const Case cases[] = {
        {"negative seconds", SetOf(open.Get()), {-1, 0}},
        {"negative microseconds", SetOf(open.Get()), {0, -1}},
        {"a whole second of microseconds", SetOf(open.Get()), {0, 1000000}},
        {"a closed socket", SetOf(closed), {0, 100000}},
        {"more members than a set holds", overfull, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OSAL_Select(0, &c.set, nullptr, nullptr, &c.limit), -1) << c.name;
    }
}

struct LoopbackFamily {
    const char* name;
    int family;
    const char* loopbackText;
};

// Lets googletest print the family's name for a failing parameter.
void PrintTo(const LoopbackFamily& family, std::ostream* out)
{
    *out << family.name;
}

class OsalRoundTrip : public ::testing::TestWithParam<LoopbackFamily> {};

TEST_P(OsalRoundTrip, SendsAndReceivesADatagramWithBothAddresses)
{
    const LoopbackFamily& p = GetParam();
    BoundSocket receiver{OSAL_ScopedSocket(NewUdpSocket(p.family)), {}, 0};
    BindLoopback(p.family, p.loopbackText, &receiver);
    // A port of 0 marks an address that could not be bound. A host without IPv6 is no defect of
    // the layer, so the case is skipped.
    if (receiver.port == 0) {
        GTEST_SKIP() << p.loopbackText << " cannot be bound here";
    }
    // Bound explicitly, so that its port is known and can be compared with the source address of
    // the datagram.
    BoundSocket sender{OSAL_ScopedSocket(NewUdpSocket(p.family)), {}, 0};
    BindLoopback(p.family, p.loopbackText, &sender);
    // Asserted and not skipped, because the same address has just been bound for the receiver.
    ASSERT_NE(sender.port, 0);
    EXPECT_EQ(OSAL_GetAddrFamily(&receiver.local), p.family);
    EXPECT_EQ(AddressText(receiver.local), p.loopbackText);

    const std::string payload = "natwick round trip";
    SendText(sender.socket.Get(), p.family, p.loopbackText, receiver.port, payload);
    const OSAL_SocketSet readSet = SetOf(receiver.socket.Get());
    const OSAL_TimeVal limit{10, 0};
    // Waits first, so a lost datagram fails here after ten seconds and the receive below can't
    // block forever.
    ASSERT_EQ(OSAL_Select(0, &readSet, nullptr, nullptr, &limit), 1);

    char received[1024];
    OSAL_Inet_Addr source;
    int length = OSAL_RecvFrom(receiver.socket.Get(), received, sizeof received, &source);
    // Must stop the test on failure: the length builds the string below, and -1 cast to size_t
    // would be a huge size.
    ASSERT_EQ(length, static_cast<int>(payload.size()));
    // The received bytes have no terminating NUL, so the text is built from the length.
    EXPECT_EQ(std::string(received, static_cast<std::size_t>(length)), payload);
    EXPECT_EQ(OSAL_GetAddrFamily(&source), p.family);
    EXPECT_EQ(OSAL_GetAddrPort(&source), sender.port);
    EXPECT_EQ(AddressText(source), p.loopbackText);
}

TEST_P(OsalRoundTrip, ConnectedSocketKnowsItsPeer)
{
    const LoopbackFamily& p = GetParam();
    BoundSocket receiver{OSAL_ScopedSocket(NewUdpSocket(p.family)), {}, 0};
    BindLoopback(p.family, p.loopbackText, &receiver);
    if (receiver.port == 0) {
        GTEST_SKIP() << p.loopbackText << " cannot be bound here";
    }
    OSAL_ScopedSocket sender(NewUdpSocket(p.family));
    // Connecting a UDP socket sends nothing. It fixes the peer and makes the system choose a local
    // port, which is why the local port below is not 0 although nothing was bound.
    ASSERT_EQ(OSAL_Connect(sender.Get(), &receiver.local), 0);

    OSAL_Inet_Addr local;
    OSAL_Inet_Addr peer;
    ASSERT_EQ(OSAL_GetAddrBySockFd(sender.Get(), &local, &peer), 0);
    EXPECT_NE(OSAL_GetAddrPort(&local), 0);
    EXPECT_EQ(OSAL_GetAddrPort(&peer), receiver.port);
    EXPECT_EQ(AddressText(peer), p.loopbackText);
    EXPECT_EQ(OSAL_GetAddrBySockFd(receiver.socket.Get(), &local, &peer), -1)
        << "an unconnected socket has no peer";
}

INSTANTIATE_TEST_SUITE_P(Families, OsalRoundTrip,
                         ::testing::Values(LoopbackFamily{"IPv4", AF_INET, "127.0.0.1"},
                                           LoopbackFamily{"IPv6", AF_INET6, "::1"}),
                         [](const ::testing::TestParamInfo<LoopbackFamily>& familyInfo) {
                             return std::string(familyInfo.param.name);
                         });

TEST(OsalRecvFrom, NeverWritesMoreThanTheGivenSize)
{
    BoundSocket receiver{OSAL_ScopedSocket(NewUdpSocket(AF_INET)), {}, 0};
    BindLoopback(AF_INET, "127.0.0.1", &receiver);
    ASSERT_NE(receiver.port, 0);
    OSAL_ScopedSocket sender(NewUdpSocket(AF_INET));
    SendText(sender.Get(), AF_INET, "127.0.0.1", receiver.port, std::string(100, 'x'));
    const OSAL_SocketSet readSet = SetOf(receiver.socket.Get());
    const OSAL_TimeVal limit{10, 0};
    ASSERT_EQ(OSAL_Select(0, &readSet, nullptr, nullptr, &limit), 1);

    // Twice the size handed to the receive. The last ten '#' bytes act as a guard that shows a
    // write past the limit.
    std::vector<char> buffer(20, '#');
    // The result is the ten bytes copied, not the datagram's length of 100 and not an error for
    // the part that was cut off.
    EXPECT_EQ(OSAL_RecvFrom(receiver.socket.Get(), buffer.data(), 10, nullptr), 10);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
              std::string(10, 'x') + std::string(10, '#'));
}

// The record holds the platform's socket address; sin_port and sin6_port
// both sit at bytes 2 and 3, in network order.
TEST(OsalMakeAddrByString, StoresFamilyAddressAndNetworkOrderPort)
{
    struct Case {
        int family;
        const char* text;
        int port;
        const char* canonicalText;
        int storedPort;
    };
    const Case cases[] = {
        {AF_INET, "192.0.2.7", 3478, "192.0.2.7", 3478},
        {AF_INET, "10.0.0.1", 70000, "10.0.0.1", 70000 & 0xffff},
        {AF_INET6, "2001:db8::1", 65535, "2001:db8::1", 65535},
        {AF_INET6, "2001:0db8:0:0:0:0:0:1", 0, "2001:db8::1", 0},
        {AF_INET6, "::ffff:192.0.2.7", 258, "::ffff:192.0.2.7", 258},
        // Every numeric form that the resolver accepts gives the address it
        // resolves to.
        {AF_INET, "127.1", 3478, "127.0.0.1", 3478},
        {AF_INET, "0x7f000001", 1, "127.0.0.1", 1},
        {AF_INET, "1.2.3", 2, "1.2.0.3", 2},
        {AF_INET, "017.0.0.1", 3, "15.0.0.1", 3},
        {AF_INET6, "2001:DB8:0::1", 4, "2001:db8::1", 4},
        {AF_INET6, "fe80::1%1", 5, "fe80::1", 5},
    };
    for (const Case& c : cases) {
        OSAL_Inet_Addr address;
        ASSERT_EQ(OSAL_MakeAddrByString(c.family, c.text, c.port, &address), 0) << c.text;
        const unsigned char* bytes = static_cast<const unsigned char*>(address.Data());
        // Port 258 is 0x0102, so byte 2 holds 1 and byte 3 holds 2. Stored the wrong way round it
        // would read as 513.
        EXPECT_EQ(bytes[2], c.storedPort >> 8) << c.text;
        EXPECT_EQ(bytes[3], c.storedPort & 0xff) << c.text;
        EXPECT_EQ(OSAL_GetAddrPort(&address), c.storedPort) << c.text;
        EXPECT_EQ(OSAL_GetAddrFamily(&address), c.family) << c.text;
        EXPECT_EQ(AddressText(address), c.canonicalText) << c.text;
    }
}

TEST(OsalMakeAddrByString, RejectsTextsThatAreNoAddressOfTheFamilyAndClearsTheRecord)
{
    struct Case {
        int family;
        const char* text;
    };
    // Some of these are valid addresses of the other family or lack only a trailing space's
    // removal, so neither guessing the family nor trimming the text is allowed.
    const Case cases[] = {
        {AF_INET, "300.1.1.1"},  {AF_INET, "::1"},     {AF_INET, "1.2.3.4.5"},
        {AF_INET, "localhost"},  {AF_INET, ""},        {AF_INET, "127.0.0.1 "},
        {AF_INET6, "127.0.0.1"}, {AF_INET6, "::1::2"}, {AF_UNSPEC, "127.0.0.1"},
        {AF_INET6, "localhost"}, {AF_INET, "127.1 "},  {AF_INET6, "::1%no-such-if"},
        {AF_INET, nullptr},
    };
    const unsigned char zeros[OSAL_Inet_Addr::kSize] = {};
    for (const Case& c : cases) {
        const char* shown = c.text == nullptr ? "(null)" : c.text;
        OSAL_Inet_Addr address;
        // Fills the record with a valid address first. Otherwise the check for zeros would pass on
        // a record that the failing call never touched.
        ASSERT_EQ(OSAL_MakeAddrByString(AF_INET6, "2001:db8::ff", 9, &address), 0);
        EXPECT_EQ(OSAL_MakeAddrByString(c.family, c.text, 3478, &address), -1) << shown;
        EXPECT_EQ(std::memcmp(address.Data(), zeros, sizeof zeros), 0) << shown;
    }
}

TEST(OsalGetAddrString, FailsWhenTheTextDoesNotFitOrTheRecordIsEmpty)
{
    OSAL_Inet_Addr widest;
    ASSERT_EQ(OSAL_MakeAddrByString(AF_INET, "255.255.255.255", 1, &widest), 0);
    char text[64];
    EXPECT_EQ(OSAL_GetAddrString(&widest, text, 15), -1) << "no room for the NUL";
    // A failure leaves an empty string, not the part that would have fitted.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(OSAL_GetAddrString(&widest, text, 16), 0);
    EXPECT_STREQ(text, "255.255.255.255");

    // A record that was never filled reads as family 0 and port 0, and has no text.
    const OSAL_Inet_Addr empty;
    EXPECT_EQ(OSAL_GetAddrString(&empty, text, sizeof text), -1);
    EXPECT_EQ(OSAL_GetAddrPort(&empty), 0);
    EXPECT_EQ(OSAL_GetAddrFamily(&empty), 0);
}

TEST(OsalInetAddr, AssignmentCopiesTheWholeRecord)
{
    OSAL_Inet_Addr source;
    ASSERT_EQ(OSAL_MakeAddrByString(AF_INET6, "2001:db8::7", 4242, &source), 0);
    OSAL_Inet_Addr copy;
    // Assigned in a statement of its own, so the assignment operator runs and not the copy
    // constructor.
    copy = source;
    EXPECT_EQ(std::memcmp(copy.Data(), source.Data(), OSAL_Inet_Addr::kSize), 0);
}

TEST(OsalByteOrder, NetworkOrderIsBigEndian)
{
    const unsigned char bigEndian[4] = {0x01, 0x02, 0x03, 0x04};
    uint32_t network = OSAL_Htonl(0x01020304u);
    // Compares the bytes in memory, since the integer's value alone would not show their order on
    // a given machine.
    EXPECT_EQ(std::memcmp(&network, bigEndian, sizeof bigEndian), 0);
    uint32_t fromWire = 0;
    // Copies the bytes as they would arrive from the network, which avoids reading a byte array
    // through an integer pointer.
    std::memcpy(&fromWire, bigEndian, sizeof fromWire);
    EXPECT_EQ(OSAL_Ntohl(fromWire), 0x01020304u);
}

TEST(OsalClock, IsMonotonicInMicroseconds)
{
    // The clock's readings lie inside the steady clock's, both monotonic.
    steady_clock::time_point start = steady_clock::now();
    // Taken after the outer start, as the second reading is taken before the outer end, so the
    // outer interval encloses this one.
    uint64_t before = OSAL_GetMonotonicMicros();
    const OSAL_TimeVal limit{0, 50000};
    // Without sets the call just sleeps for 50 ms.
    ASSERT_EQ(OSAL_Select(0, nullptr, nullptr, nullptr, &limit), 0);
    uint64_t after = OSAL_GetMonotonicMicros();
    auto outer = std::chrono::duration_cast<microseconds>(steady_clock::now() - start).count();
    EXPECT_GE(after - before, 50000u);
    // The extra 1 allows for rounding down. Readings at 0.9 and 50001.1 microseconds become 0 and
    // 50001, a difference of 50001, while the true 50000.2 is cut to 50000.
    EXPECT_LE(after - before, static_cast<uint64_t>(outer) + 1u);
}

TEST(OsalMutex, ExcludesOtherThreads)
{
    OSAL_Mutex mutex;
    // A plain long and not an atomic, so increments that overlap can get lost and lower the final
    // count.
    long counter = 0;
    constexpr int kThreads = 8;
    constexpr int kIncrements = 50000;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                mutex.Lock();
                ++counter;
                mutex.Unlock();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Read after all threads are joined, so no lock is needed. 8 threads with 50000 increments
    // each give 400000.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kIncrements);
}

// OSAL_Mutex is the native mutex and nothing else, so another thread can
// probe its state.
bool IsLocked(OSAL_Mutex* mutex)
{
    // The probe has to come from a second thread, since trying a mutex that the calling thread
    // already owns would not give a dependable answer.
    return test_support::IsHeldByAnyThread(mutex);
}

TEST(OsalGuard, LocksUntilReleaseAndAReleaseTwiceUnlocksOnce)
{
    OSAL_Mutex mutex;
    {
        OSAL_Guard guard(&mutex);
        EXPECT_TRUE(IsLocked(&mutex));
        guard.Release();
        EXPECT_FALSE(IsLocked(&mutex));
        // Locked directly, without a guard, so that a second unlock by the released guard would
        // become visible.
        mutex.Lock();
        guard.Release();
        EXPECT_TRUE(IsLocked(&mutex)) << "the second Release unlocked again";
        mutex.Unlock();
    }
    EXPECT_FALSE(IsLocked(&mutex));
    {
        // Not released by hand, so the check behind this block sees what the destructor did.
        OSAL_Guard guard(&mutex);
    }
    EXPECT_FALSE(IsLocked(&mutex)) << "the destructor releases";
}

TEST(OsalGuard, AssignmentCopiesThePointerAndLocksNothing)
{
    OSAL_Mutex first;
    OSAL_Mutex second;
    OSAL_Guard holdsFirst(&first);
    OSAL_Guard holdsSecond(&second);
    // Lets go of the second mutex before the assignment overwrites the pointer, or nothing would
    // unlock it any more.
    holdsSecond.Release();

    holdsSecond = holdsFirst;
    EXPECT_TRUE(IsLocked(&first));
    EXPECT_FALSE(IsLocked(&second));
    // Both guards now point at the first mutex, which was locked once. This release uses up that
    // lock, while holdsFirst will still unlock at the end of the scope, so the mutex has to be
    // locked again before then.
    holdsSecond.Release();
    EXPECT_FALSE(IsLocked(&first)) << "the copy releases the first mutex";
    first.Lock();  // for holdsFirst, which still holds the pointer
}

}  // namespace
