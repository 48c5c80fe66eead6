// Helpers of the runtime layer's tests: bound sockets on loopback, socket
// sets, sends and timed waits, through the runtime's own interface.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "osal.h"

namespace osal_test {

// Starts the runtime before the first case and stops it after the last one.
class RuntimeStarted : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(OSAL_InitEx(), 0); }
    void TearDown() override { OSAL_FiniEx(); }
};

using std::chrono::microseconds;
using std::chrono::steady_clock;

// A UDP socket bound to ipText with a port that the system chose.
struct BoundSocket {
    OSAL_ScopedSocket socket;
    OSAL_Inet_Addr local;
    int port = 0;
};

// Fills *bound, or leaves its port 0 when the family is not available here.
inline void BindLoopback(int family, const char* ipText, BoundSocket* bound)
{
    if (bound->socket.Get() == OSAL_INVALID_SOCKET) {
        return;
    }
    OSAL_Inet_Addr request;
    ASSERT_EQ(OSAL_MakeAddrByString(family, ipText, 0, &request), 0);
    if (OSAL_Bind(bound->socket.Get(), &request) != 0) {
        return;
    }
    ASSERT_EQ(OSAL_GetAddrBySockFd(bound->socket.Get(), &bound->local, nullptr), 0);
    bound->port = OSAL_GetAddrPort(&bound->local);
}

inline OSAL_Socket NewUdpSocket(int family)
{
    return OSAL_CreateSocket(family, OSAL_SOCK_DGRAM, 0);
}

inline OSAL_SocketSet SetOf(OSAL_Socket socket)
{
    OSAL_SocketSet set;
    OSAL_SocketSetZero(&set);
    OSAL_SocketSetAdd(&set, socket);
    return set;
}

inline void SendText(OSAL_Socket from, int family, const char* ipText, int port,
                     const std::string& text)
{
    OSAL_Inet_Addr destination;
    ASSERT_EQ(OSAL_MakeAddrByString(family, ipText, port, &destination), 0);
    ASSERT_EQ(OSAL_SendTo(from, text.data(), static_cast<int>(text.size()), &destination),
              static_cast<int>(text.size()));
}

inline std::string AddressText(const OSAL_Inet_Addr& address)
{
    char text[64];
    if (OSAL_GetAddrString(&address, text, sizeof text) != 0) {
        return "<no address>";
    }
    return text;
}

inline microseconds TimeSelect(const OSAL_SocketSet& readSet, const OSAL_TimeVal& limit,
                               int* result)
{
    steady_clock::time_point start = steady_clock::now();
    *result = OSAL_Select(0, &readSet, nullptr, nullptr, &limit);
    return std::chrono::duration_cast<microseconds>(steady_clock::now() - start);
}

}  // namespace osal_test
