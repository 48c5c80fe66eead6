// The address formatter beside the C library's inet_ntop, which it stands in
// for: every IPv4 and IPv6 address class, every pattern of zero groups, and
// random addresses give the same text; OSAL_GetAddrString gives it too, and
// fails as inet_ntop does when the text does not fit.
#include "common/address_format.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <random>
#include <string>

#include "osal.h"

namespace {

using osal_address_format::FormatIpv4;
using osal_address_format::FormatIpv6;
using osal_address_format::kTextCapacity;

std::string SystemText(int family, const uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN];
    EXPECT_NE(inet_ntop(family, bytes, text, sizeof text), nullptr);
    return text;
}

// The formatter's text, with its returned length held against the terminator's place, so the
// length must leave the terminator out.
std::string OwnText(int family, const uint8_t* bytes)
{
    char text[kTextCapacity];
    // With no zero byte left in the buffer by chance, a terminator found at the returned length is
    // one the formatter wrote.
    std::memset(text, 'X', sizeof text);
    const std::size_t length =
        family == AF_INET ? FormatIpv4(bytes, text) : FormatIpv6(bytes, text);
    EXPECT_EQ(std::strlen(text), length);
    return text;
}

// Checks two paths against inet_ntop: the formatter called directly, then the expected text parsed
// into an OSAL address and written out again. A failed ASSERT leaves only this function, so the
// callers' loops go on to the next address.
void ExpectSameText(int family, const uint8_t* bytes)
{
    const std::string expected = SystemText(family, bytes);
    EXPECT_EQ(OwnText(family, bytes), expected);
    OSAL_Inet_Addr address;
    // The port is needed to make the address but must not show in the text compared below.
    ASSERT_EQ(OSAL_MakeAddrByString(family, expected.c_str(), 3478, &address), 0) << expected;
    char text[INET6_ADDRSTRLEN];
    ASSERT_EQ(OSAL_GetAddrString(&address, text, sizeof text), 0);
    EXPECT_EQ(text, expected);
}

// The text is only a handy way to write 16 bytes. It need not be in the form inet_ntop prints,
// because the expected text is made afresh from the bytes.
void ExpectSameIpv6(const char* text)
{
    uint8_t bytes[16];
    ASSERT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
    SCOPED_TRACE(text);
    ExpectSameText(AF_INET6, bytes);
}

TEST(AddressFormat, Ipv4ClassesAndEveryOctetWidthMatchInetNtop)
{
    // Both sides of each change in width are here: 9 and 10, 99 and 100.
    const uint8_t octets[] = {0, 1, 9, 10, 99, 100, 199, 200, 249, 250, 255};
    for (uint8_t first : {0, 10, 100, 127, 169, 172, 192, 198, 203, 224, 240, 255}) {
        for (uint8_t a : octets) {
            for (uint8_t b : octets) {
                // The last octet follows from the two before it, which brings in values outside
                // the list, such as 255 ^ 1 = 254, without a fourth loop: 12 * 11 * 11 = 1452
                // addresses.
                const uint8_t bytes[4] = {first, a, b, static_cast<uint8_t>(a ^ b)};
                ExpectSameText(AF_INET, bytes);
            }
        }
    }
    // The fixed seed gives the same addresses on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t value = random();
        uint8_t bytes[4];
        std::memcpy(bytes, &value, sizeof bytes);
        ExpectSameText(AF_INET, bytes);
    }
}

TEST(AddressFormat, Ipv6ClassesMatchInetNtop)
{
    for (const char* text : {"::",
                             "::1",
                             "::2",
                             "1::",
                             "1::1",
                             "::ffff:0.0.0.0",
                             "::ffff:1.2.3.4",
                             "::ffff:255.255.255.255",
                             "::1.2.3.4",
                             "::0.0.1.0",
                             "::0.1.0.0",
                             "::ffff:0:1.2.3.4",
                             "::fffe:1.2.3.4",
                             "0:0:0:0:1:ffff:1.2.3.4",
                             "::1:0:0:0",
                             "64:ff9b::1.2.3.4",
                             "64:ff9b:1::",
                             "fe80::1",
                             "fe80::1:2:3:4",
                             "fe80:0:0:1::",
                             "fec0::1",
                             "fc00::",
                             "fd12:3456:789a:1::1",
                             "ff02::1",
                             "ff02::1:ff00:1",
                             "ff0e::101",
                             "2001:db8::",
                             "2001:db8:0:0:1:0:0:1",
                             "2001:db8::1:0:0:1",
                             "2001:0:4136:e378:8000:63bf:3fff:fdd2",
                             "2002:c000:204::1",
                             "100::",
                             "2001:10::1",
                             "2001:20::1",
                             "2620:4f:8000::",
                             "1:0:1:0:1:0:1:0",
                             "1:2:3:4:5:6:7:8",
                             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                             "abc:def0:1:20:300:4000:a:b",
                             "0:1:0:0:1:0:0:0",
                             "0:0:1:0:0:1:0:0",
                             "1:0:0:2:0:0:0:3",
                             "0:0:0:0:0:0:1:0",
                             "0:0:0:0:0:1:0:0",
                             "0:0:0:0:0:ffff:0:0"}) {
        ExpectSameIpv6(text);
    }
}

// Every way the eight groups can be zero or not, with the last 32 bits in
// every place that can make them dotted, and the group values of every width.
TEST(AddressFormat, EveryPatternOfZeroGroupsMatchesInetNtop)
{
    const uint16_t values[] = {1, 0xf, 0x10, 0xff, 0x100, 0xfff, 0x1000, 0xffff, 0xabcd};
    // Bit n of pattern says whether group n is nonzero, so pattern 0 is "::" and 255 has no zero
    // group.
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        for (std::size_t v = 0; v < sizeof values / sizeof values[0]; ++v) {
            uint8_t bytes[16];
            for (int group = 0; group < 8; ++group) {
                // Stepping v moves the nine values along the groups, so each group takes each
                // value in turn. Pattern 224 with v = 2 sets only the last three groups, to ffff,
                // abcd and 1, which is the mapped address ::ffff:171.205.0.1.
                const uint16_t word =
                    (pattern >> group & 1) != 0 ? values[(v + group) % 9] : uint16_t{0};
                // The high byte goes first, as both formatters take addresses in network order.
                bytes[2 * group] = static_cast<uint8_t>(word >> 8);
                bytes[2 * group + 1] = static_cast<uint8_t>(word);
            }
            SCOPED_TRACE(pattern);
            ExpectSameText(AF_INET6, bytes);
        }
    }
}

TEST(AddressFormat, RandomIpv6AddressesMatchInetNtop)
{
    std::mt19937 random(11);
    for (int i = 0; i < 20000; ++i) {
        uint8_t bytes[16];
        // A group is zero only when both its bytes are, which happens about one time in four.
        for (uint8_t& byte : bytes) {
            // Zero half the time, so that runs of zero groups are common.
            byte = random() % 2 == 0 ? 0 : static_cast<uint8_t>(random());
        }
        ExpectSameText(AF_INET6, bytes);
    }
}

TEST(AddressFormat, GetAddrStringFailsWhereInetNtopHasNoRoom)
{
    for (const char* text : {"255.255.255.255", "1.2.3.4", "::", "::ffff:1.2.3.4",
                             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
        OSAL_Inet_Addr address;
        const int family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
        ASSERT_EQ(OSAL_MakeAddrByString(family, text, 1, &address), 0);
        const std::size_t length = std::strlen(text);
        char out[INET6_ADDRSTRLEN];
        uint8_t bytes[16];
        ASSERT_EQ(inet_pton(family, text, bytes), 1);
        EXPECT_EQ(inet_ntop(family, bytes, out, static_cast<socklen_t>(length)), nullptr);
        // Clears away whatever inet_ntop left in out, so that the empty string expected after the
        // failure is the work of OSAL_GetAddrString.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(OSAL_GetAddrString(&address, out, length), -1) << text;
        EXPECT_EQ(out[0], '\0');
        // One byte more is an exact fit and must succeed, which pins the limit from both sides.
        EXPECT_EQ(OSAL_GetAddrString(&address, out, length + 1), 0) << text;
        EXPECT_EQ(out, std::string(text));
    }
}

}  // namespace
