// Request framing, the sequence counter, the digest trailer, header word
// access and the answer framer.
//
// Every test case runs in a process of its own (gtest_discover_tests gives
// each case its own ctest test), so g_msgSequence holds its load value 1 at
// the start of every case: the first framing in a case carries sequence 2.
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/md5.h"
#include "protocol/request_body.h"

namespace {

using Datagram = std::array<uint8_t, NAT_MSG_BUFFER_SIZE>;
using Framer = void (*)(const char*, uint8_t*, int32_t*);

// The body of every request the detection sends (empty device serial).
const std::string kEmptySerialBody =
    "<?xml version=\"1.0\" "
    "encoding=\"UTF-8\"?>\n<Request>\n\t<DevSerial></DevSerial>\n</Request>\n";
// MD5 of those 85 bytes, as md5sum gives it.
const char kEmptySerialBodyDigest[] = "c2588cf628c2354fc0e2b31794468dde";
// MD5 of zero bytes, the trailer expected wherever a datagram has bodyLength 0.
const char kEmptyDigest[] = "d41d8cd98f00b204e9800998ecf8427e";

// A fill such as 0xA5 marks the bytes a framer leaves alone, so the tests can look just behind the
// trailer for writes that go too far.
Datagram FilledDatagram(uint8_t fill)
{
    Datagram datagram;
    datagram.fill(fill);
    return datagram;
}

// Takes an explicit length because header bytes are often 0, which would end a C string early. The
// results compare with == and print readably when they differ.
std::string Bytes(const uint8_t* data, std::size_t length)
{
    return std::string(reinterpret_cast<const char*>(data), length);
}

// Uses EXPECT_TRUE because ASSERT_TRUE works only in functions returning void. A failed read is
// recorded as a test failure and the caller then gets 0.
uint32_t SequenceOf(const uint8_t* datagram, std::size_t length)
{
    uint32_t sequence = 0;
    EXPECT_TRUE(ReadHeaderWord(datagram, length, NAT_OFFSET_SEQUENCE, &sequence));
    return sequence;
}

// One row per request framer. Only the low command byte is stored, since all three commands share
// the high byte 0x08: 0x0812 is 2066, 0x0813 is 2067 and 0x0814 is 2068.
struct FramerCase {
    const char* name;
    Framer framer;
    uint8_t commandLowByte;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FramerCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FramerCase& framerCase, std::ostream* out)
{
    *out << framerCase.name;
}

class FramerTest : public ::testing::TestWithParam<FramerCase> {};

TEST_P(FramerTest, FirstFramingGivesTheExactHeaderBodyAndTrailer)
{
    Datagram request = FilledDatagram(0xA5);
    // Starts at a length no framing can have, so the later check proves that the framer stored
    // one.
    int32_t requestLength = -1;
    GetParam().framer("", request.data(), &requestLength);

    const uint8_t expectedHeader[NAT_MSG_HEADER_SIZE] = {
        0x9E, 0xBA, 0xAC, 0xE9,                       // magic
        0x01, 0x00, 0x00, 0x00,                       // msgVersion
        0x00, 0x00, 0x00, 0x02,                       // sequence: first framing after load
        0x00, 0x00, 0x00, 0x00,                       // reserved1
        0x00, 0x00, 0x08, GetParam().commandLowByte,  // command 2066, 2067 or 2068
        0x00, 0x00, 0x00, 0x00,                       // reserved2
        0x00, 0x00, 0x00, 0x55,                       // bodyLength 85
        0x00, 0x00, 0x00, 0x00,                       // reserved3
    };
    // Must be fatal: the offsets below hold only for a datagram of this length.
    ASSERT_EQ(requestLength, 149);  // 32 header + 85 body + 32 trailer
    EXPECT_EQ(Bytes(request.data(), 32), Bytes(expectedHeader, 32));
    EXPECT_EQ(Bytes(request.data() + 32, 85), kEmptySerialBody);
    // The trailer takes offsets 117 to 148 and ends the datagram: no NUL.
    EXPECT_EQ(Bytes(request.data() + 117, 32), kEmptySerialBodyDigest);
    // Offset 149 is the first byte behind the trailer and must still hold the fill.
    EXPECT_EQ(request[149], 0xA5);
}

TEST_P(FramerTest, SameBodyTwiceDiffersOnlyInTheSequence)
{
    Datagram first = FilledDatagram(0);
    Datagram second = FilledDatagram(0);
    int32_t firstLength = 0;
    int32_t secondLength = 0;
    // Both calls run in the same process, so the counter moves from 1 to 2 and then to 3.
    GetParam().framer("serial-42", first.data(), &firstLength);
    GetParam().framer("serial-42", second.data(), &secondLength);

    ASSERT_EQ(firstLength, secondLength);
    EXPECT_EQ(SequenceOf(first.data(), firstLength), 2u);
    EXPECT_EQ(SequenceOf(second.data(), secondLength), 3u);
    // Offsets 8 to 11 are the sequence word. With it made equal, the whole buffers must match: the
    // digest covers the body alone, so another sequence leaves the trailer unchanged, and both
    // buffers began with the same zero fill behind the datagram.
    second[8] = first[8];
    second[9] = first[9];
    second[10] = first[10];
    second[11] = first[11];
    EXPECT_EQ(first, second);
}

// A body that does not fit is replaced by an empty one, not cut short. The framer still produces a
// complete datagram and still advances the counter.
TEST_P(FramerTest, RefusedBodyGivesAnEmptyBodyAndStillTakesASequence)
{
    // 876 serial bytes make a 961-byte body, one more than the buffer holds.
    const std::string tooLongSerial(876, 'x');
    Datagram request = FilledDatagram(0xA5);
    int32_t requestLength = -1;
    GetParam().framer(tooLongSerial.c_str(), request.data(), &requestLength);

    // 32 header bytes, no body and 32 trailer bytes.
    ASSERT_EQ(requestLength, 64);
    // Starts at 1 so that the 0 expected below can only come from the header.
    uint32_t bodyLength = 1;
    ASSERT_TRUE(ReadHeaderWord(request.data(), 64, NAT_OFFSET_BODY_LENGTH, &bodyLength));
    EXPECT_EQ(bodyLength, 0u);
    EXPECT_EQ(SequenceOf(request.data(), 64), 2u);
    EXPECT_EQ(Bytes(request.data() + 32, 32), kEmptyDigest);
    // No part of the refused body may show up behind the trailer.
    EXPECT_EQ(request[64], 0xA5);
}

// The upper bound that goes with the refused 961 bytes: 32 + 960 + 32 = 1024, so the last trailer
// byte is the last byte of the buffer and nothing can be written after it.
TEST_P(FramerTest, LargestBodyFillsTheBufferExactly)
{
    const std::string serial(875, 'x');  // 85 + 875 = 960 body bytes
    Datagram request = FilledDatagram(0);
    int32_t requestLength = 0;
    GetParam().framer(serial.c_str(), request.data(), &requestLength);

    ASSERT_EQ(requestLength, static_cast<int32_t>(NAT_MSG_BUFFER_SIZE));
    uint8_t digest[Md5::kDigestSize];
    // The digest is computed here from the body as framed, then compared with the trailer at 32 +
    // 960 = 992.
    Md5::Digest(request.data() + 32, 960, digest);
    // DigestToHex writes exactly 32 characters and no NUL, hence the explicit length when the
    // string is built below.
    char hex[32];
    DigestToHex(digest, hex);
    EXPECT_EQ(Bytes(request.data() + 992, 32), std::string(hex, 32));
}

INSTANTIATE_TEST_SUITE_P(Commands, FramerTest,
                         ::testing::Values(FramerCase{"Mapping", PackMappingReq, 0x12},
                                           FramerCase{"ChangeIpPort", PackChangeIpPortReq, 0x13},
                                           FramerCase{"ChangePort", PackChangePortReq, 0x14}));

// The three framers draw from one counter, so requests of different kinds never repeat a number
// until it wraps. Reusing the buffer is fine because each framing rewrites the sequence word.
TEST(FramingTest, FramersShareOneCounter)
{
    Datagram request = FilledDatagram(0);
    int32_t requestLength = 0;
    PackMappingReq("", request.data(), &requestLength);
    EXPECT_EQ(SequenceOf(request.data(), requestLength), 2u);
    PackChangeIpPortReq("", request.data(), &requestLength);
    EXPECT_EQ(SequenceOf(request.data(), requestLength), 3u);
    PackChangePortReq("", request.data(), &requestLength);
    EXPECT_EQ(SequenceOf(request.data(), requestLength), 4u);
    // The counter holds the sequence used last, not the next one to use.
    EXPECT_EQ(g_msgSequence.load(), 4);
}

// A framer writes its own datagram and does not clear the rest of the buffer. Whoever sends or
// parses it has to go by requestLength, not by the buffer size.
TEST(FramingTest, ShorterReframingLeavesTheEarlierBytesBehind)
{
    Datagram request = FilledDatagram(0xA5);
    int32_t requestLength = 0;
    PackMappingReq(std::string(300, 's').c_str(), request.data(), &requestLength);
    ASSERT_EQ(requestLength, 85 + 300 + 64);
    // A copy taken before the second call, because that call overwrites the start of the same
    // buffer.
    const Datagram earlier = request;

    PackMappingReq("", request.data(), &requestLength);
    ASSERT_EQ(requestLength, 149);
    // Offsets 149 to 448 still hold the end of the 449-byte datagram, and those from 449 on still
    // hold the 0xA5 fill.
    EXPECT_EQ(Bytes(request.data() + 149, NAT_MSG_BUFFER_SIZE - 149),
              Bytes(earlier.data() + 149, NAT_MSG_BUFFER_SIZE - 149));
}

// The sequence word is four bytes wide on the wire, but the counter wraps after 16 bits: 65535 is
// followed by 0 and then 1, not by 65536.
TEST(FramingTest, SequenceGoesOnWithZeroAfter65535)
{
    g_msgSequence = 65535;
    // Filled with 0xFF so that the four zero bytes must have been written by the framer.
    Datagram request = FilledDatagram(0xFF);
    int32_t requestLength = 0;
    PackChangePortReq("", request.data(), &requestLength);

    const uint8_t zeroSequence[4] = {0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(request.data() + NAT_OFFSET_SEQUENCE, 4), Bytes(zeroSequence, 4));
    PackChangePortReq("", request.data(), &requestLength);
    EXPECT_EQ(SequenceOf(request.data(), requestLength), 1u);
}

// Taking the next number has to be one atomic step. If it were a separate read and write, two
// threads could frame with the same sequence.
TEST(FramingTest, ConcurrentFramingsNeverShareASequence)
{
    constexpr int kThreads = 8;
    constexpr int kFramingsPerThread = 2000;  // 16000 in all: no wrap-around
    // Sized before any thread starts, so the outer vector never reallocates. Each thread appends
    // only to its own element, which needs no lock.
    std::vector<std::vector<uint32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. seen can be captured by
        // reference because it outlives the threads, which are joined below.
        threads.emplace_back([&seen, t] {
            Datagram request;
            int32_t requestLength = 0;
            for (int i = 0; i < kFramingsPerThread; ++i) {
                PackMappingReq("", request.data(), &requestLength);
                uint32_t sequence = 0;
                // The result is not checked here, but a failed read would leave 0 in the list, and
                // the check of the smallest value below would catch it.
                ReadHeaderWord(request.data(), static_cast<std::size_t>(requestLength),
                               NAT_OFFSET_SEQUENCE, &sequence);
                seen[t].push_back(sequence);
            }
        });
    }
    // All threads must be joined before seen is read, since only then are their writes complete
    // and visible here.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A set keeps one copy of equal values, so any shared sequence would make it smaller than the
    // number of framings.
    std::set<uint32_t> distinct;
    for (const std::vector<uint32_t>& sequences : seen) {
        distinct.insert(sequences.begin(), sequences.end());
    }
    // 16000 distinct values with smallest 2 and largest 16001 leave no room for a gap, so no
    // number was skipped either.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kFramingsPerThread));
    EXPECT_EQ(*distinct.begin(), 2u);
    EXPECT_EQ(*distinct.rbegin(), static_cast<uint32_t>(1 + kThreads * kFramingsPerThread));
}

// A null body is accepted as long as its length is 0. The 33rd byte is a guard that shows whether
// a terminator was written.
TEST(AppendBodyDigestTest, DigestOfNoBytes)
{
    char trailer[33];
    std::memset(trailer, '#', sizeof trailer);
    EXPECT_EQ(AppendBodyDigest(nullptr, 0, trailer), 1);
    EXPECT_EQ(std::string(trailer, 32), kEmptyDigest);
    EXPECT_EQ(trailer[32], '#');  // no NUL written
}

// The trailer has no spare byte: 32 characters are all the space a caller has to provide.
TEST(AppendBodyDigestTest, DigestOfTheRequestBody)
{
    char trailer[32];
    const auto* body = reinterpret_cast<const uint8_t*>(kEmptySerialBody.data());
    EXPECT_EQ(AppendBodyDigest(body, static_cast<int32_t>(kEmptySerialBody.size()), trailer), 1);
    EXPECT_EQ(std::string(trailer, 32), kEmptySerialBodyDigest);
}

// Each call breaks one precondition: no destination, a negative length, or a null body with a
// length other than 0. All return 0, and the two that were given a trailer must leave it as it
// was.
TEST(AppendBodyDigestTest, RefusesWhatNamesNoBytesOrNoDestination)
{
    const uint8_t body[4] = {1, 2, 3, 4};
    char trailer[32];
    std::memset(trailer, '#', sizeof trailer);
    EXPECT_EQ(AppendBodyDigest(body, 4, nullptr), 0);
    EXPECT_EQ(AppendBodyDigest(body, -1, trailer), 0);
    EXPECT_EQ(AppendBodyDigest(nullptr, 4, trailer), 0);
    EXPECT_EQ(std::string(trailer, 32), std::string(32, '#'));
}

TEST(DigestToHexTest, TwoLowercaseDigitsPerByteHighNibbleFirst)
{
    // Bytes below 0x10 show that the leading zero is kept, as in 0x01 giving "01". Pairs such as
    // 0x0f and 0xf0 would reveal swapped nibbles.
    const uint8_t digest[16] = {0x00, 0x01, 0x0f, 0x10, 0x7a, 0x80, 0x9b, 0xa0,
                                0xbc, 0xcd, 0xde, 0xef, 0xf0, 0xfe, 0xff, 0x5a};
    char hex[33];
    hex[32] = '#';
    DigestToHex(digest, hex);
    // Compares 33 characters, so the guard '#' is checked together with the digits.
    EXPECT_EQ(std::string(hex, 33), "00010f107a809ba0bccddeeff0feff5a#");
}

// inside is true when all four bytes from offset on lie within length. For length 32 the last such
// offset is 28.
struct HeaderWordCase {
    std::size_t length;
    std::size_t offset;
    bool inside;
};

void PrintTo(const HeaderWordCase& wordCase, std::ostream* out)
{
    *out << "length" << wordCase.length << "_offset" << wordCase.offset;
}

class ReadHeaderWordTest : public ::testing::TestWithParam<HeaderWordCase> {};

TEST_P(ReadHeaderWordTest, ReadsOnlyWordsInsideTheDatagram)
{
    // Byte i holds i, so the word at offset k reads k, k+1, k+2, k+3 big-endian.
    std::vector<uint8_t> datagram(GetParam().length);
    for (std::size_t i = 0; i < datagram.size(); ++i) {
        datagram[i] = static_cast<uint8_t>(i);
    }
    // A heap block of exactly length bytes: a sanitizer build sees any overread.
    uint32_t value = 0xDEADBEEF;
    // value holds a marker beforehand, so a refused read can be seen to leave the output
    // untouched.
    const bool read = ReadHeaderWord(datagram.data(), datagram.size(), GetParam().offset, &value);
    ASSERT_EQ(read, GetParam().inside);
    if (read) {
        const uint32_t k = static_cast<uint32_t>(GetParam().offset);
        // For offset 8 the bytes are 8, 9, 10 and 11, which gives 0x08090A0B.
        EXPECT_EQ(value, (k << 24) | ((k + 1) << 16) | ((k + 2) << 8) | (k + 3));
    } else {
        EXPECT_EQ(value, 0xDEADBEEFu);
    }
}

// For offsets near the top of size_t, where offset + 4 wraps: kMaxSize + 4 becomes 3 and kMaxSize
// - 2 + 4 becomes 1. Both are below length 8, so a bounds check written as that sum would let them
// through.
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// The pairs sit on both sides of each limit: offset 28 against 29 in 32 bytes, and length 20
// against 19 for the word at offset 16.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ReadHeaderWordTest,
    ::testing::Values(HeaderWordCase{32, 0, true}, HeaderWordCase{32, 8, true},
                      HeaderWordCase{32, 28, true}, HeaderWordCase{32, 29, false},
                      HeaderWordCase{32, 32, false}, HeaderWordCase{4, 0, true},
                      HeaderWordCase{3, 0, false}, HeaderWordCase{1, 0, false},
                      HeaderWordCase{0, 0, false}, HeaderWordCase{20, 16, true},
                      HeaderWordCase{19, 16, false}, HeaderWordCase{8, kMaxSize, false},
                      HeaderWordCase{8, kMaxSize - 2, false}));

// The length and offset are valid in both calls, so only the null pointer can cause the refusal.
TEST(ReadHeaderWordTest, NullDatagramOrValueReadsNothing)
{
    const uint8_t datagram[4] = {0, 0, 8, 0x11};
    uint32_t value = 7;
    EXPECT_FALSE(ReadHeaderWord(nullptr, 4, 0, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(ReadHeaderWord(datagram, 4, 0, nullptr));
}

// Every word has a different value, so two fields read from each other's place would show up.
TEST(ReadHeaderTest, GivesEveryWordOfAGoldenHeaderInHostOrder)
{
    const uint8_t golden[NAT_MSG_HEADER_SIZE] = {
        0x9E, 0xBA, 0xAC, 0xE9,  // magic
        0x01, 0x00, 0x00, 0x00,  // msgVersion
        0x12, 0x34, 0x56, 0x78,  // sequence
        0x00, 0x00, 0x00, 0x0A,  // reserved1, not 0 here: each word is read from its own place
        0x00, 0x00, 0x08, 0x13,  // command 2067
        0x00, 0x00, 0x00, 0x0B,  // reserved2
        0x00, 0x00, 0x01, 0x02,  // bodyLength 258
        0x00, 0x00, 0x00, 0x0C,  // reserved3
    };
    NatHeaderWords words{};
    ASSERT_TRUE(ReadHeader(golden, sizeof golden, NAT_MSG_HEADER_SIZE, &words));
    // The named constants are in host order: the magic bytes 9E BA AC E9 read as 0x9EBAACE9, and
    // the version bytes 01 00 00 00 as 0x01000000.
    EXPECT_EQ(words.magic, NAT_MSG_MAGIC);
    EXPECT_EQ(words.msgVersion, NAT_MSG_VERSION);
    EXPECT_EQ(words.sequence, 0x12345678u);
    EXPECT_EQ(words.reserved1, 0x0Au);
    EXPECT_EQ(words.command, NAT_CMD_CHANGE_IP_PORT_REQ);
    EXPECT_EQ(words.reserved2, 0x0Bu);
    EXPECT_EQ(words.bodyLength, 258u);
    EXPECT_EQ(words.reserved3, 0x0Cu);
}

// minimumLength is the shortest datagram the caller accepts. It may be below the 32 header bytes,
// and then a datagram can be accepted with only part of its header.
struct HeaderLengthCase {
    std::size_t length;
    std::size_t minimumLength;
    bool read;
};

void PrintTo(const HeaderLengthCase& lengthCase, std::ostream* out)
{
    *out << "length" << lengthCase.length << "_minimum" << lengthCase.minimumLength;
}

class ReadHeaderLengthTest : public ::testing::TestWithParam<HeaderLengthCase> {};

TEST_P(ReadHeaderLengthTest, ReadsTheWordsThatWereReceivedAndNothingBeyond)
{
    // Byte i holds i + 1, so every received word is not 0 and the word at
    // offset k reads k+1, k+2, k+3, k+4 big-endian.
    std::vector<uint8_t> datagram(GetParam().length);
    for (std::size_t i = 0; i < datagram.size(); ++i) {
        datagram[i] = static_cast<uint8_t>(i + 1);
    }
    NatHeaderWords words;
    // The fill tells three outcomes apart: 0xEEEEEEEE for a word not written, 0 for a word that
    // was not received, and any other value for a word that was read.
    std::memset(&words, 0xEE, sizeof words);
    // A heap block of exactly length bytes: a sanitizer build sees any overread.
    const bool read =
        ReadHeader(datagram.data(), datagram.size(), GetParam().minimumLength, &words);
    ASSERT_EQ(read, GetParam().read);
    // Lists the fields in wire order, so the word at offset k is element k / 4.
    const uint32_t inOrder[8] = {words.magic,      words.msgVersion, words.sequence,
                                 words.reserved1,  words.command,    words.reserved2,
                                 words.bodyLength, words.reserved3};
    for (uint32_t k = 0; k < 32; k += 4) {
        SCOPED_TRACE("word at " + std::to_string(k));
        uint32_t expected = 0xEEEEEEEEu;
        if (read) {
            // A word counts only if all four of its bytes arrived. With 22 bytes the word at 16 is
            // read, but the one at 20 would need 24 and so must be 0, although two of its bytes
            // are there.
            expected = k + 4 <= datagram.size()
                           ? ((k + 1) << 24) | ((k + 2) << 16) | ((k + 3) << 8) | (k + 4)
                           : 0;
        }
        EXPECT_EQ(inOrder[k / 4], expected);
    }
}

// Lengths equal to the minimum pass and one less fails. Length 8 with minimum 0 gives magic and
// msgVersion, with the other six words 0.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ReadHeaderLengthTest,
    ::testing::Values(HeaderLengthCase{32, 32, true}, HeaderLengthCase{100, 32, true},
                      HeaderLengthCase{31, 32, false}, HeaderLengthCase{0, 32, false},
                      HeaderLengthCase{64, 64, true}, HeaderLengthCase{63, 64, false},
                      HeaderLengthCase{20, 20, true}, HeaderLengthCase{19, 20, false},
                      HeaderLengthCase{22, 20, true}, HeaderLengthCase{8, 0, true}));

TEST(ReadHeaderTest, NullDatagramOrWordsReadsNothing)
{
    const uint8_t datagram[NAT_MSG_HEADER_SIZE] = {0x9E};
    NatHeaderWords words{};
    words.magic = 7;
    // A minimum of 0 rules out a refusal for length, so the null pointer alone decides.
    EXPECT_FALSE(ReadHeader(nullptr, sizeof datagram, 0, &words));
    EXPECT_EQ(words.magic, 7u);
    EXPECT_FALSE(ReadHeader(datagram, sizeof datagram, 0, nullptr));
}

// bodyLength is handed to BodyDigestMatches as an argument and is not encoded in the datagram's
// header.
struct DigestCase {
    const char* name;
    std::string datagram;
    std::size_t bodyLength;
    bool matches;
};

void PrintTo(const DigestCase& digestCase, std::ostream* out)
{
    *out << digestCase.name;
}

std::vector<DigestCase> DigestCases()
{
    // Filler only: the cases that match do so although these bytes form no valid header, so the
    // check looks at body and trailer alone.
    const std::string header(NAT_MSG_HEADER_SIZE, '\x01');
    // MD5("abc"), RFC 1321 test suite.
    const std::string abcDigest = "900150983cd24fb0d6963f7d28e17f72";
    const std::string framed = header + "abc" + abcDigest;
    std::string changedBody = framed;
    changedBody[NAT_MSG_HEADER_SIZE + 1] = 'B';
    std::string upper = header + "abc" + "900150983CD24FB0D6963F7D28E17F72";
    // The framed datagram is 32 + 3 + 32 = 67 bytes. A bodyLength of 4 would need 68, and one of 2
    // looks for the trailer one byte early, at offset 34. With kMaxSize - 10, adding the 64 header
    // and trailer bytes wraps to 53, which is below 67, so a plain sum would seem to fit.
    return {
        {"Matches", framed, 3, true},
        {"EmptyBody", header + kEmptyDigest, 0, true},
        {"BytesBehindTheTrailerDoNotCount", framed + "zz", 3, true},
        {"ChangedBody", changedBody, 3, false},
        {"UppercaseTrailer", upper, 3, false},
        {"BodyLengthOneShort", framed, 2, false},
        {"BodyLengthOverrunsTheDatagram", framed, 4, false},
        {"TrailerCutShort", framed.substr(0, framed.size() - 1), 3, false},
        {"ShorterThanHeaderAndTrailer", header + "abc", 0, false},
        {"BodyLengthTooLargeToAdd", framed, kMaxSize - 10, false},
    };
}

class BodyDigestMatchesTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(BodyDigestMatchesTest, ComparesTheTrailerWithTheBodysLowercaseDigest)
{
    const std::string& text = GetParam().datagram;
    // A heap block of exactly the datagram's size: a sanitizer build sees any overread.
    const std::vector<uint8_t> datagram(text.begin(), text.end());
    EXPECT_EQ(BodyDigestMatches(datagram.data(), datagram.size(), GetParam().bodyLength),
              GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Trailers, BodyDigestMatchesTest, ::testing::ValuesIn(DigestCases()),
                         [](const ::testing::TestParamInfo<DigestCase>& digestCase) {
                             // The case name becomes part of the test name, so it must be unique
                             // and use only letters, digits and underscores.
                             return std::string(digestCase.param.name);
                         });

TEST(BodyDigestMatchesTest, NullDatagramMatchesNothing)
{
    // 64 bytes with an empty body is the smallest length that can match, so the refusal comes from
    // the null pointer.
    EXPECT_FALSE(BodyDigestMatches(nullptr, 64, 0));
}

TEST(WriteHeaderWordTest, WritesFourBigEndianBytesAndNothingElse)
{
    uint8_t datagram[12];
    std::memset(datagram, 0xA5, sizeof datagram);
    // WriteHeaderWord is given no buffer length, so the caller has to make sure that offset + 4
    // bytes exist.
    WriteHeaderWord(datagram, 4, 0x01020304u);
    const uint8_t expected[12] = {0xA5, 0xA5, 0xA5, 0xA5, 0x01, 0x02,
                                  0x03, 0x04, 0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(Bytes(datagram, 12), Bytes(expected, 12));
}

// The digest below and the literal 0x41 in the expected header both depend on this text, so the
// three have to change together.
const std::string kAnswerBody =
    "<Response><Client Address=\"203.0.113.7\" Port=\"40000\"/></Response>";
// MD5 of kAnswerBody, as md5sum gives it.
const char kAnswerBodyDigest[] = "bd8df82fe6d23d6dfd1d57830a2f895f";

TEST(PackNatRspTest, WritesTheAnswerHeaderBodyAndTrailer)
{
    Datagram answer = FilledDatagram(0xA5);
    // Unlike the request framers, PackNatRsp takes its sequence from the caller and returns the
    // datagram length, with 0 meaning refused.
    const std::size_t length = PackNatRsp(0x12345678u, kAnswerBody.data(), kAnswerBody.size(),
                                          answer.data(), answer.size());
    ASSERT_EQ(length, kAnswerBody.size() + 64);

    const uint8_t expectedHeader[NAT_MSG_HEADER_SIZE] = {
        0x9E, 0xBA, 0xAC, 0xE9,  // magic
        0x01, 0x00, 0x00, 0x00,  // msgVersion
        0x12, 0x34, 0x56, 0x78,  // sequence, all 32 bits echoed
        0x00, 0x00, 0x00, 0x00,  // reserved1
        0x00, 0x00, 0x08, 0x11,  // command NAT_CMD_RSP (2065)
        0x00, 0x00, 0x00, 0x00,  // reserved2
        0x00, 0x00, 0x00, 0x41,  // bodyLength 65
        0x00, 0x00, 0x00, 0x00,  // reserved3
    };
    // Ties the literal length in the expected header to the body, so an edited body fails here
    // with a clear cause.
    ASSERT_EQ(kAnswerBody.size(), 0x41u);
    EXPECT_EQ(Bytes(answer.data(), 32), Bytes(expectedHeader, 32));
    EXPECT_EQ(Bytes(answer.data() + 32, kAnswerBody.size()), kAnswerBody);
    EXPECT_EQ(Bytes(answer.data() + 32 + kAnswerBody.size(), 32), kAnswerBodyDigest);
    EXPECT_EQ(answer[length], 0xA5);
}

TEST(PackNatRspTest, TakesABodyBuiltInPlace)
{
    Datagram answer = FilledDatagram(0);
    std::memcpy(answer.data() + 32, kAnswerBody.data(), kAnswerBody.size());
    // The source is the very place the body goes to, so packing must leave these bytes intact
    // while it writes the header before them and the trailer behind them.
    const char* bodyInPlace = reinterpret_cast<const char*>(answer.data() + 32);
    const std::size_t length =
        PackNatRsp(9, bodyInPlace, kAnswerBody.size(), answer.data(), answer.size());
    ASSERT_EQ(length, kAnswerBody.size() + 64);
    EXPECT_EQ(Bytes(answer.data() + 32, kAnswerBody.size()), kAnswerBody);
    EXPECT_EQ(Bytes(answer.data() + 32 + kAnswerBody.size(), 32), kAnswerBodyDigest);
}

TEST(PackNatRspTest, EmptyBodyGivesTheEmptyDigest)
{
    Datagram answer = FilledDatagram(0xA5);
    // The capacity of 64 is exactly header plus trailer, and a null body is allowed because its
    // length is 0.
    ASSERT_EQ(PackNatRsp(2, nullptr, 0, answer.data(), 64), 64u);
    uint32_t bodyLength = 1;
    ASSERT_TRUE(ReadHeaderWord(answer.data(), 64, NAT_OFFSET_BODY_LENGTH, &bodyLength));
    EXPECT_EQ(bodyLength, 0u);
    EXPECT_EQ(Bytes(answer.data() + 32, 32), kEmptyDigest);
}

TEST(PackNatRspTest, RefusesWhatDoesNotFitAndWritesNothing)
{
    const std::size_t exactFit = kAnswerBody.size() + 64;
    Datagram answer = FilledDatagram(0xA5);
    // The datagram needs 65 + 64 = 129 bytes, and 128 are offered.
    EXPECT_EQ(PackNatRsp(2, kAnswerBody.data(), kAnswerBody.size(), answer.data(), exactFit - 1),
              0u);
    EXPECT_EQ(PackNatRsp(2, kAnswerBody.data(), 0, answer.data(), 63), 0u);
    // kMaxSize - 10 + 64 wraps to 53, which would seem to fit in the buffer, so the size check
    // must not rely on that sum.
    EXPECT_EQ(PackNatRsp(2, kAnswerBody.data(), kMaxSize - 10, answer.data(), answer.size()), 0u);
    EXPECT_EQ(PackNatRsp(2, nullptr, 5, answer.data(), answer.size()), 0u);
    // Has to come before the successful call at the end. The untouched buffer shows that every
    // refusal above was decided before the first write.
    EXPECT_EQ(answer, FilledDatagram(0xA5));
    EXPECT_EQ(PackNatRsp(2, kAnswerBody.data(), kAnswerBody.size(), nullptr, exactFit), 0u);
    EXPECT_EQ(PackNatRsp(2, kAnswerBody.data(), kAnswerBody.size(), answer.data(), exactFit),
              exactFit);
}

}  // namespace
