// The server's socket layer: address texts through the runtime's records,
// the records filled in place by the system, the binds the server makes on
// loopback, and the program that steers each source address to one socket of
// a SO_REUSEPORT group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "server/net/net.h"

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

// An IPv6 record of an IPv4-mapped address stands for what the IPv4 address
// does: ::ffff:0.0.0.0 for every address of the host. (A text of either
// family may read ::ffff:0.0.0.0 as IPv4's 0.0.0.0 already.)
TEST(ServerAddress, TellsTheMappedIpv4WildcardFromOtherMappedAddresses)
{
    OSAL_Inet_Addr mapped;
    ASSERT_EQ(OSAL_MakeAddrByString(AF_INET6, "::ffff:0.0.0.0", 9, &mapped), 0);
    EXPECT_EQ(EndpointText(mapped), "[::ffff:0.0.0.0]:9");
    EXPECT_TRUE(IsWildcard(mapped));
    ASSERT_EQ(OSAL_MakeAddrByString(AF_INET6, "::ffff:127.0.0.1", 9, &mapped), 0);
    EXPECT_EQ(EndpointText(mapped), "[::ffff:127.0.0.1]:9");
    EXPECT_FALSE(IsWildcard(mapped));
}

struct EndpointCase {
    const char* text;
    const char* parsed;  // EndpointText of the result; null when refused
};

class ServerEndpointTextTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ServerEndpointTextTest, ReadsTheFormsThatEndpointTextWrites)
{
    OSAL_Inet_Addr address;
    const bool parsed = ParseEndpointText(GetParam().text, &address);
    ASSERT_EQ(parsed, GetParam().parsed != nullptr);
    if (parsed) {
        EXPECT_EQ(EndpointText(address), GetParam().parsed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ServerEndpointTextTest,
    ::testing::Values(
        EndpointCase{"127.0.0.1:9464", "127.0.0.1:9464"}, EndpointCase{"[::1]:9464", "[::1]:9464"},
        EndpointCase{"0.0.0.0:0", "0.0.0.0:0"}, EndpointCase{"[::]:65535", "[::]:65535"},
        EndpointCase{"127.0.0.1:65536", nullptr}, EndpointCase{"127.0.0.1:", nullptr},
        EndpointCase{"127.0.0.1", nullptr}, EndpointCase{"::1:9464", nullptr},
        EndpointCase{"[127.0.0.1]:80", nullptr}, EndpointCase{"localhost:80", nullptr},
        EndpointCase{"127.0.0.1:-1", nullptr}, EndpointCase{"127.0.0.1:0x50", nullptr},
        EndpointCase{"127.0.0.1:0000080", nullptr}, EndpointCase{":80", nullptr},
        EndpointCase{"", nullptr}));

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

// A SO_REUSEPORT group of four sockets as the server builds one: the
// program attached to the first member right after its bind, the others
// joining after it. Each datagram from each source must reach the member
// that SourceSteeringIndex names for the source's address, whatever the
// source's port, which shows that the program reads the source address from
// where the kernel puts it.
class ServerSteeringTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerSteeringTest, EachSourceReachesTheMemberItsAddressPicks)
{
    constexpr unsigned kMembers = 4;
    const bool ipv6 = std::string(GetParam()) == "::1";
    OSAL_Inet_Addr group;
    ASSERT_TRUE(MakeAddress(GetParam(), 0, &group));
    std::array<UniqueFd, kMembers> members;
    members[0] = BindDatagramSocket(group, true);
    ASSERT_TRUE(members[0].Valid()) << std::strerror(errno);
    group = WithPort(group, BoundPort(members[0].Get()));
    const int refused = AttachSourceSteering(members[0].Get(), ipv6 ? AF_INET6 : AF_INET, kMembers);
    if (refused != 0) {
        GTEST_SKIP() << "the kernel refuses SO_ATTACH_REUSEPORT_CBPF: " << std::strerror(refused);
    }
    for (unsigned i = 1; i < kMembers; ++i) {
        members[i] = BindDatagramSocket(group, true);
        ASSERT_TRUE(members[i].Valid()) << std::strerror(errno);
    }
    // IPv6 loopback has one address, so its case shows the offsets of the
    // IPv6 header and that the ports play no part; IPv4 has 64 sources.
    std::vector<std::string> sources;
    for (int i = 1; i <= (ipv6 ? 1 : 64); ++i) {
        sources.push_back(ipv6 ? "::1" : "127.41.0." + std::to_string(i));
    }
    std::set<unsigned> membersMet;
    for (const std::string& sourceText : sources) {
        for (int port = 0; port < 6; ++port) {
            OSAL_Inet_Addr local;
            ASSERT_TRUE(MakeAddress(sourceText, 0, &local));
            UniqueFd client = BindDatagramSocket(local, false);
            ASSERT_TRUE(client.Valid()) << sourceText << ": " << std::strerror(errno);
            ASSERT_EQ(OSAL_SendTo(client.Get(), "s", 1, &group), 1);
            std::array<pollfd, kMembers> waits{};
            for (unsigned i = 0; i < kMembers; ++i) {
                waits[i] = {members[i].Get(), POLLIN, 0};
            }
            ASSERT_EQ(poll(waits.data(), waits.size(), 5000), 1) << sourceText;
            unsigned reached = kMembers;
            for (unsigned i = 0; i < kMembers; ++i) {
                char byte = 0;
                if (waits[i].revents != 0 && recv(members[i].Get(), &byte, 1, 0) == 1) {
                    reached = i;
                }
            }
            local = WithPort(local, BoundPort(client.Get()));
            EXPECT_EQ(reached, SourceSteeringIndex(local, kMembers)) << EndpointText(local);
            membersMet.insert(reached);
        }
    }
    if (!ipv6) {
        EXPECT_EQ(membersMet.size(), kMembers) << "64 addresses meet every member";
    }
}

// Sources that arrive as runs of consecutive addresses (a carrier's pool, a
// subnet, IPv6 hosts numbered in turn) spread evenly over the workers: with
// 254 to 1024 sources no worker meets more than 1.15 times its share, for
// every group size up to 16. A fold of the hash modulo the group size gave
// some of these sets 1.2 to 1.5 times the share at 7, 15 or 16 workers.
TEST(ServerSteeringBalance, ConsecutiveSourcesSpreadEvenlyOverTheMembers)
{
    struct SourceSet {
        const char* name;
        std::vector<std::string> addresses;
    };
    std::vector<SourceSet> sets = {
        {"a /24", {}}, {"a /22", {}}, {"IPv6 hosts in turn", {}}, {"IPv6 /64 subnets in turn", {}}};
    for (int i = 1; i < 255; ++i) {
        sets[0].addresses.push_back("100.64.7." + std::to_string(i));
    }
    for (int i = 0; i < 1024; ++i) {
        sets[1].addresses.push_back("100.64." + std::to_string(4 + i / 256) + "." +
                                    std::to_string(i % 256));
    }
    char text[64];
    for (int i = 1; i <= 256; ++i) {
        std::snprintf(text, sizeof text, "2001:db8::%x", i);
        sets[2].addresses.push_back(text);
        std::snprintf(text, sizeof text, "2001:db8:0:%x::1", i);
        sets[3].addresses.push_back(text);
    }
    for (const SourceSet& set : sets) {
        for (unsigned members = 2; members <= 16; ++members) {
            std::vector<unsigned> met(members, 0);
            for (const std::string& address : set.addresses) {
                OSAL_Inet_Addr source;
                ASSERT_TRUE(MakeAddress(address, 4000, &source)) << address;
                const unsigned member = SourceSteeringIndex(source, members);
                ASSERT_LT(member, members) << address;
                ++met[member];
            }
            const double share = static_cast<double>(set.addresses.size()) / members;
            const unsigned busiest = *std::max_element(met.begin(), met.end());
            EXPECT_LE(busiest, 1.15 * share) << set.name << " over " << members << " members";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ServerSteeringTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& testCase) {
                             return std::string(testCase.param == std::string("::1") ? "Ipv6"
                                                                                     : "Ipv4");
                         });

}  // namespace
