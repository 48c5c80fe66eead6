// The server's socket layer: address texts through the runtime's records,
// the records filled in place by the system, and the binds the server makes
// on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net.h"

namespace {

struct AddressCase {
    const char* text;
    bool numeric;
    const char* endpoint;  // as printed with port 9, when numeric
    bool wildcard;
};

void PrintTo(const AddressCase& addressCase, std::ostream* out)
{
    *out << '"' << addressCase.text << '"';
}

class ServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressTest, ParsesPrintsAndTellsWildcards)
{
    OSAL_Inet_Addr address;
    ASSERT_EQ(MakeAddress(GetParam().text, 9, &address), GetParam().numeric);
    if (!GetParam().numeric) {
        return;
    }
    EXPECT_EQ(EndpointText(address), GetParam().endpoint);
    EXPECT_EQ(IsWildcard(address), GetParam().wildcard);
}

INSTANTIATE_TEST_SUITE_P(Texts, ServerAddressTest,
                         ::testing::Values(AddressCase{"127.0.0.2", true, "127.0.0.2:9", false},
                                           AddressCase{"::1", true, "[::1]:9", false},
                                           AddressCase{"0:0:0::1", true, "[::1]:9", false},
                                           AddressCase{"0.0.0.0", true, "0.0.0.0:9", true},
                                           AddressCase{"::", true, "[::]:9", true},
                                           AddressCase{"0:0::0", true, "[::]:9", true},
                                           AddressCase{"0.0.0.1", true, "0.0.0.1:9", false},
                                           AddressCase{"300.1.1.1", false, "", false},
                                           AddressCase{"localhost", false, "", false},
                                           AddressCase{"127.0.0.1:80", false, "", false},
                                           AddressCase{"", false, "", false}));

TEST(ServerAddress, WithPortKeepsTheAddressAndItsFamily)
{
    OSAL_Inet_Addr address;
    ASSERT_TRUE(MakeAddress("::1", 3478, &address));
    const OSAL_Inet_Addr moved = WithPort(address, 40000);
    EXPECT_EQ(EndpointText(moved), "[::1]:40000");
    EXPECT_EQ(OSAL_GetAddrFamily(&moved), AF_INET6);
    EXPECT_EQ(EndpointText(address), "[::1]:3478");
}

OSAL_Inet_Addr Loopback(uint16_t port)
{
    OSAL_Inet_Addr address;
    EXPECT_TRUE(MakeAddress("127.0.0.1", port, &address));
    return address;
}

// The worker lets recvmmsg write each sender into a record and reads it back
// through the runtime's helpers: the system must fill a record in place.
TEST(ServerSocket, SystemFillsARecordInPlaceWithTheSender)
{
    UniqueFd server = BindDatagramSocket(Loopback(0), false);
    UniqueFd client = BindDatagramSocket(Loopback(0), false);
    ASSERT_TRUE(server.Valid() && client.Valid()) << std::strerror(errno);
    OSAL_Inet_Addr serverAddress = Loopback(BoundPort(server.Get()));
    ASSERT_EQ(OSAL_SendTo(client.Get(), "x", 1, &serverAddress), 1);

    pollfd wait = {server.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 5000), 1);
    OSAL_Inet_Addr sender;
    socklen_t length = kSocketAddressCapacity;
    char byte = 0;
    ASSERT_EQ(recvfrom(server.Get(), &byte, 1, 0, SocketAddressOf(&sender), &length), 1);
    EXPECT_EQ(EndpointText(sender), "127.0.0.1:" + std::to_string(BoundPort(client.Get())));
}

// Each half binds port 0 first and keeps what it binds, so no other
// process can take the port in between.
TEST(ServerSocket, ExclusiveBindRefusesASecondSocketAndSharedBindsJoin)
{
    UniqueFd exclusive = BindDatagramSocket(Loopback(0), false);
    ASSERT_TRUE(exclusive.Valid()) << std::strerror(errno);
    const uint16_t exclusivePort = BoundPort(exclusive.Get());
    ASSERT_NE(exclusivePort, 0);
    EXPECT_NE(fcntl(exclusive.Get(), F_GETFL) & O_NONBLOCK, 0);
    errno = 0;
    EXPECT_FALSE(BindDatagramSocket(Loopback(exclusivePort), false).Valid());
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_FALSE(BindDatagramSocket(Loopback(exclusivePort), true).Valid());

    UniqueFd first = BindDatagramSocket(Loopback(0), true);
    ASSERT_TRUE(first.Valid()) << std::strerror(errno);
    const uint16_t sharedPort = BoundPort(first.Get());
    ASSERT_NE(sharedPort, 0);
    UniqueFd second = BindDatagramSocket(Loopback(sharedPort), true);
    EXPECT_TRUE(second.Valid()) << std::strerror(errno);
    EXPECT_FALSE(BindDatagramSocket(Loopback(sharedPort), false).Valid());
}

}  // namespace
