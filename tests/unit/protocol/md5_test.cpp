// MD5 against the RFC 1321 test suite and well-known digests, one-shot and
// fed in pieces.
#include "protocol/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "unit/protocol/case_label.h"

namespace {

// Taking the array by reference fixes its size at compile time, so a shorter buffer does not
// compile. The high nibble comes first: 0x0F gives "0f".
std::string Hex(const uint8_t (&digest)[Md5::kDigestSize])
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string OneShot(const std::string& message)
{
    uint8_t digest[Md5::kDigestSize];
    Md5::Digest(message.data(), message.size(), digest);
    return Hex(digest);
}

// Feeds the message in pieces of the given sizes, cycling through them.
std::string InPieces(const std::string& message, const std::vector<std::size_t>& pieceSizes)
{
    Md5 md5;
    std::size_t offset = 0;
    // i only selects the piece size, and offset ends the loop. pieceSizes must therefore contain a
    // size above 0, or a non-empty message would never be used up. An empty message skips the
    // loop, so Final runs without any Update.
    for (std::size_t i = 0; offset < message.size(); ++i) {
        // The last piece is cut to what is left, so Update never reads past the message.
        const std::size_t piece =
            std::min(pieceSizes[i % pieceSizes.size()], message.size() - offset);
        md5.Update(message.data() + offset, piece);
        offset += piece;
    }
    uint8_t digest[Md5::kDigestSize];
    md5.Final(digest);
    return Hex(digest);
}

// The digest is 32 lowercase hex digits, the form that Hex returns.
struct DigestCase {
    std::string message;
    const char* digest;
};

void PrintTo(const DigestCase& digestCase, std::ostream* out)
{
    *out << CaseLabel(digestCase.message);
}

// RFC 1321 appendix A.5, then lengths around the 56-byte padding boundary
// and one spanning many blocks (digests as md5sum gives them).
const DigestCase kDigestCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

// Each known digest is checked twice, through the static Digest and through Update and Final.
class Md5DigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Md5DigestTest, OneShotGivesTheKnownDigest)
{
    EXPECT_EQ(OneShot(GetParam().message), GetParam().digest);
}

TEST_P(Md5DigestTest, OddPiecesGiveTheSameDigest)
{
    // Piece sizes that leave the 64-byte block buffer at every fill level.
    const std::vector<std::size_t> pieceSizes = {1, 3, 7, 13, 63, 64, 65, 127, 0, 2};
    EXPECT_EQ(InPieces(GetParam().message, pieceSizes), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(KnownDigests, Md5DigestTest, ::testing::ValuesIn(kDigestCases));

// The message is 1280 bytes, or 20 blocks. The test compares the two ways of hashing with each
// other, while the known digests above show that the result is right.
TEST(Md5Test, EveryByteValueInPiecesEqualsOneShot)
{
    std::string message;
    for (int round = 0; round < 5; ++round) {
        for (int value = 0; value < 256; ++value) {
            message += static_cast<char>(value);
        }
    }
    // Sizes up to 130 cover pieces shorter than a block, of exactly one or two blocks, and
    // slightly longer than two.
    for (std::size_t piece = 1; piece <= 130; ++piece) {
        EXPECT_EQ(InPieces(message, {piece}), OneShot(message)) << "piece size " << piece;
    }
}

TEST(Md5Test, NullDataOfNoBytesIsTheEmptyDigest)
{
    Md5 md5;
    // A null pointer is accepted when the length is 0, and such a call must leave the state as it
    // was.
    md5.Update(nullptr, 0);
    uint8_t digest[Md5::kDigestSize];
    md5.Final(digest);
    EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
