// The tokens that prove a source's address, without sockets and with a clock
// of the test's own: SipHash-2-4 against its authors' published vectors, and
// a token that stands for its own address and port in its window and the
// next, and for nothing else.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "address_text.h"
#include "server/delayed/address_token.h"
#include "server/delayed/siphash.h"

namespace {

constexpr uint64_t kSecondNs = 1000000000ull;

// The key of the reference vectors: the bytes 00 01 .. 0f.
constexpr SipKey kVectorKey{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

uint64_t LittleEndian(const std::array<uint8_t, 8>& bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[static_cast<std::size_t>(i)];
    }
    return value;
}

// The reference implementation's vectors.h: the output for the message of
// the bytes 00 01 .. (length - 1) under kVectorKey, as its eight bytes; the
// paper's own example is the 15-byte message.
TEST(SipHash24, GivesThePublishedVectors)
{
    struct Vector {
        std::size_t length;
        std::array<uint8_t, 8> output;
    };
    const Vector vectors[] = {
        {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
        {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
        {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
        {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
    };
    uint8_t message[64];
    for (std::size_t i = 0; i < sizeof message; ++i) {
        message[i] = static_cast<uint8_t>(i);
    }
    for (const Vector& vector : vectors) {
        EXPECT_EQ(SipHash24(kVectorKey, message, vector.length), LittleEndian(vector.output))
            << vector.length << " bytes";
    }
}

OSAL_Inet_Addr Address(const char* text, uint16_t port)
{
    OSAL_Inet_Addr address;
    EXPECT_TRUE(MakeAddress(text, port, &address)) << text;
    return address;
}

struct TokenCase {
    const char* name;
    const char* shownBy;  // the address that shows the token
    uint16_t shownFrom;   // and its port
    uint64_t shownAtNs;
    bool accepted;
};

// A token given to 192.0.2.7:40000 at 59.5 s (late in the first window) or to
// [2001:db8::7]:40000 likewise, shown again in each case's way.
TEST(AddressTokens, StandsForItsAddressAndPortInItsWindowAndTheNext)
{
    const AddressTokens tokens(SipKey{0x0123456789abcdefull, 0xfedcba9876543210ull});
    const uint64_t givenAtNs = 59 * kSecondNs + kSecondNs / 2;
    struct Owner {
        const char* address;
        const char* neighbour;
        const char* otherFamily;  // the same last four address bytes in the other family
    };
    const Owner owners[] = {{"192.0.2.7", "192.0.2.8", "::c000:207"},
                            {"2001:db8::7", "2001:db8::8", "192.0.2.7"}};
    for (const Owner& each : owners) {
        const char* owner = each.address;
        const char* neighbour = each.neighbour;
        const char* otherFamily = each.otherFamily;
        const TokenCase cases[] = {
            {"TheSameSourceAtOnce", owner, 40000, givenAtNs, true},
            {"TheSameSourceInTheNextWindow", owner, 40000, 60 * kSecondNs, true},
            {"TheSameSourceAtTheEndOfTheNextWindow", owner, 40000, 120 * kSecondNs - 1, true},
            {"TheSameSourceOnceExpired", owner, 40000, 120 * kSecondNs, false},
            {"AnotherPort", owner, 40001, givenAtNs, false},
            {"AnotherAddress", neighbour, 40000, givenAtNs, false},
            {"TheSameBytesInTheOtherFamily", otherFamily, 40000, givenAtNs, false},
        };
        const uint64_t token = tokens.Issue(Address(owner, 40000), givenAtNs);
        for (const TokenCase& shown : cases) {
            EXPECT_EQ(
                tokens.Accepts(token, Address(shown.shownBy, shown.shownFrom), shown.shownAtNs),
                shown.accepted)
                << owner << ": " << shown.name;
        }
        EXPECT_FALSE(tokens.Accepts(0, Address(owner, 40000), givenAtNs)) << "no token";
        EXPECT_FALSE(tokens.Accepts(token ^ 1, Address(owner, 40000), givenAtNs)) << "one bit off";
    }
}

// Each window gives every source a token of its own, and another key (the
// next start of the server) gives other tokens still.
TEST(AddressTokens, ChangesWithTheWindowAndTheKey)
{
    const OSAL_Inet_Addr source = Address("198.51.100.1", 3478);
    const AddressTokens tokens(SipKey{1, 2});
    const AddressTokens restarted(SipKey{1, 3});
    const uint64_t first = tokens.Issue(source, 0);
    EXPECT_EQ(tokens.Issue(source, AddressTokens::kWindowNs - 1), first);
    EXPECT_NE(tokens.Issue(source, AddressTokens::kWindowNs), first);
    EXPECT_NE(restarted.Issue(source, 0), first);
    EXPECT_FALSE(restarted.Accepts(first, source, 0));
    EXPECT_FALSE(tokens.Accepts(first, source, 2 * AddressTokens::kWindowNs));
}

}  // namespace
