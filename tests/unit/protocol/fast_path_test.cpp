// The protocol's fast paths against the pugixml and MD5 paths that they stand
// in for: the standard request body and its trailer, the answer template and
// the reader of the server's answer form. Each case runs both paths from the
// same starting state and compares results, bytes and debug lines; tables of
// cases first, then randomized inputs from a fixed seed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <pugixml.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "osal.h"  // the platform's socket names and inet_ntop
#include "protocol/body_documents.h"
#include "protocol/framing.h"
#include "protocol/md5.h"
#include "protocol/request_body.h"
#include "protocol/response_body.h"
#include "protocol/standard_request.h"
#include "support/debug_capture.h"
#include "unit/protocol/case_label.h"

namespace {

// The loops take this count whole for trailers and readings, a quarter of it (5000) for each of
// the two answer loops and a tenth (2000) for serials. The division is integral, so a count below
// 10 would leave the serial loop with nothing to run and the test would still pass.
constexpr int kRandomCases = 20000;

// The MD5 hex of bytes, straight from the digest: no fast path involved.
std::string ReferenceHex(const std::string& bytes)
{
    uint8_t digest[Md5::kDigestSize];
    Md5::Digest(bytes.data(), bytes.size(), digest);
    // The array has room for the hex digits and no terminator, so the string below is made from a
    // pointer and a size.
    char hex[NAT_MSG_DIGEST_SIZE];
    DigestToHex(digest, hex);
    return std::string(hex, sizeof hex);
}

// Runs the path under test on the body and gives the trailer as text, ready to compare with
// ReferenceHex. It returns a value, which rules out ASSERT macros: a wrong result is recorded and
// the caller's comparison still takes place.
std::string TrailerOf(const std::string& body)
{
    char hex[NAT_MSG_DIGEST_SIZE];
    EXPECT_EQ(AppendBodyDigest(reinterpret_cast<const uint8_t*>(body.data()),
                               static_cast<int32_t>(body.size()), hex),
              1);
    return std::string(hex, sizeof hex);
}

// --- The standard request body and its trailer ---------------------------

struct RequestBodyRun {
    int32_t result;
    // Starts at -7, so a builder that leaves the length alone can be told from one that sets it to
    // 0.
    int32_t length;
    std::string output;  // the whole output area, sentinels included
    // The debug lines are part of the contract between the paths: a refusal has to be reported in
    // the same words, not just with the same result.
    std::vector<std::string> lines;
};

using RequestBuilder = int32_t (*)(int32_t*, const char*, char*);

// Runs one builder from a fixed starting state and records what it can change: the result, the
// length, the output area and the debug lines. With withOutput false the builder gets a null
// pointer, and the recorded area stays as it was filled.
RequestBodyRun BuildRequestBody(RequestBuilder builder, const char* serial, bool withOutput = true)
{
    // The area is 16 bytes longer than the largest body and filled with '#'. Since all of it is
    // compared later, a byte written after the body or past the limit by one path alone shows up
    // as a difference.
    std::vector<char> output(NAT_MSG_MAX_BODY + 16, '#');
    RequestBodyRun run{};
    run.length = -7;
    // The capture has to exist before the builder runs, and its lines are copied out while it is
    // still alive.
    DebugCapture debug;
    run.result = builder(&run.length, serial, withOutput ? output.data() : nullptr);
    run.lines = debug.Lines();
    run.output.assign(output.begin(), output.end());
    return run;
}

// Gives both builders the same serial and a fresh area each, so nothing carries over from the fast
// run to the slow one. The checks are EXPECTs: one call reports every field that differs.
void ExpectSameRequestBody(const char* serial, bool withOutput = true)
{
    const RequestBodyRun fast = BuildRequestBody(BuildNatReq, serial, withOutput);
    const RequestBodyRun slow = BuildRequestBody(BuildNatReqDocument, serial, withOutput);
    EXPECT_EQ(fast.result, slow.result);
    EXPECT_EQ(fast.length, slow.length);
    EXPECT_EQ(fast.output, slow.output);
    EXPECT_EQ(fast.lines, slow.lines);
}

// Ties the stored body and trailer to the slow path. The other tests compare two paths with each
// other, while this one also states the length, 85, as a number.
TEST(StandardRequestTest, TheStandardBodyIsWhatTheDocumentWritesForAnEmptySerial)
{
    const RequestBodyRun slow = BuildRequestBody(BuildNatReqDocument, "");
    ASSERT_EQ(slow.result, 1);
    // Has to stop the test when it fails, because the lines below cut 85 bytes from the output and
    // index the byte after them.
    ASSERT_EQ(slow.length, 85);
    EXPECT_EQ(slow.output.substr(0, 85), std::string(StandardRequestBody(), 85));
    // The length of 85 leaves out the terminator, which stands at index 85, right behind the body.
    EXPECT_EQ(slow.output[85], '\0');
    EXPECT_EQ(std::string(StandardRequestTrailer(), NAT_MSG_DIGEST_SIZE),
              ReferenceHex(slow.output.substr(0, 85)));
}

// Carries the parameter type and nothing else. The instantiated cases register as
// Serials/RequestBodyPathsTest, so they don't mix with the plain TESTs further down that use the
// same suite name.
class RequestBodyPathsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RequestBodyPathsTest, BuildNatReqEqualsTheDocumentPath)
{
    // The builders take a C string, so a serial with a NUL inside would be tested only up to it;
    // none of the listed ones has one.
    ExpectSameRequestBody(GetParam().c_str());
}

// The serials are the empty one, markup characters, white space, control characters, a two-byte
// UTF-8 letter and several lengths, 875 and 876 being neighbours. The 300 ampersands grow fivefold
// when they are escaped as entities, to 1500 characters.
INSTANTIATE_TEST_SUITE_P(Serials, RequestBodyPathsTest,
                         ::testing::Values("", "a", "&", "<>", "\t\n\r", "\x01\x1f", "\xc3\xa9",
                                           std::string(63, 'x'), std::string(875, 'y'),
                                           std::string(876, 'z'), std::string(300, '&')),
                         [](const ::testing::TestParamInfo<std::string>& caseInfo) {
                             // A test name may hold only letters, digits and underscores, which
                             // rules out the serial itself. The index keeps names apart when sizes
                             // are equal: "a" and "&" become 1_1 and 2_1, and the 876-character
                             // serial becomes 9_876.
                             return std::to_string(caseInfo.index) + "_" +
                                    std::to_string(caseInfo.param.size());
                         });

TEST(RequestBodyPathsTest, NullArgumentsGiveTheSameLineOnBothPaths)
{
    ExpectSameRequestBody(nullptr);
    // A null output is tried with the empty serial, for which the standard body stands, and then
    // with one that needs a body of its own.
    ExpectSameRequestBody("", false);
    ExpectSameRequestBody("a", false);
}

TEST(RequestBodyPathsTest, RandomSerialsGiveTheSameBodyOnBothPaths)
{
    // The seed is fixed, so a failing serial comes up again on the next run. The trace below
    // prints it in readable form.
    std::mt19937 random(15);
    for (int i = 0; i < kRandomCases / 10; ++i) {
        // Lengths run from 0 to 39, so about 50 of the 2000 serials are empty and ask for the
        // standard body.
        std::string serial(random() % 40, ' ');
        for (char& c : serial) {
            // The remainder plus one lies in 1 to 255. Zero is left out because it would end the C
            // string early.
            c = static_cast<char>(1 + random() % 255);
        }
        SCOPED_TRACE(CaseLabel(serial));
        ExpectSameRequestBody(serial.c_str());
    }
}

// Bodies next to the standard one: each differs in one byte, or in length.
TEST(StandardTrailerTest, OnlyTheStandardBodyGetsTheKnownTrailer)
{
    const std::string standard(StandardRequestBody(), NAT_STANDARD_BODY_LENGTH);
    EXPECT_EQ(TrailerOf(standard), ReferenceHex(standard));
    for (std::size_t position = 0; position < standard.size(); ++position) {
        std::string changed = standard;
        // Flipping one bit can't give the same byte back, so each body differs from the standard
        // one at exactly this position. A comparison that skipped any position would hand out the
        // known trailer there and fail.
        changed[position] = static_cast<char>(changed[position] ^ 0x20);
        ASSERT_EQ(TrailerOf(changed), ReferenceHex(changed)) << "byte " << position;
    }
    // A proper prefix of the standard body, and below it the standard body with one more byte:
    // matching bytes must not be enough when the length differs.
    EXPECT_EQ(TrailerOf(standard.substr(0, 84)), ReferenceHex(standard.substr(0, 84)));
    EXPECT_EQ(TrailerOf(standard + "\n"), ReferenceHex(standard + "\n"));
}

TEST(StandardTrailerTest, RandomBodiesNearTheStandardOneDigestAsMd5Does)
{
    const std::string standard(StandardRequestBody(), NAT_STANDARD_BODY_LENGTH);
    std::mt19937 random(1321);
    for (int i = 0; i < kRandomCases; ++i) {
        std::string body = standard;
        // Zero, one or two edits. An edit may also write the byte that was already there, which
        // leaves the body standard.
        const unsigned edits = random() % 3;
        for (unsigned edit = 0; edit < edits; ++edit) {
            body[random() % body.size()] = static_cast<char>(random());
        }
        // The length becomes 83 to 87, cut or filled up with newlines. It is 85 one time in five,
        // and a third of the bodies have no edit, so about one in fifteen is the standard body
        // itself.
        body.resize(83 + random() % 5, '\n');
        ASSERT_EQ(TrailerOf(body), ReferenceHex(body)) << CaseLabel(body);
    }
}

// A request with the standard body passes the server's digest check with the
// true trailer only.
TEST(StandardTrailerTest, TheDigestCheckRefusesEveryOtherTrailer)
{
    uint8_t request[NAT_MSG_BUFFER_SIZE];
    int32_t length = 0;
    PackMappingReq("", request, &length);
    // The 149 bytes are 32 of header, 85 of body and 32 of trailer, which therefore begins at 32 +
    // 85 = 117, where the loop below starts.
    ASSERT_EQ(length, 149);
    EXPECT_TRUE(BodyDigestMatches(request, 149, 85));
    for (std::size_t position = 117; position < 149; ++position) {
        const uint8_t kept = request[position];
        // Two lowercase hex digits, an uppercase one and a NUL. A value equal to the true
        // character is skipped, since the trailer would then still be right.
        for (const uint8_t other : {uint8_t('0'), uint8_t('f'), uint8_t('A'), uint8_t(0)}) {
            if (other == kept) {
                continue;
            }
            request[position] = other;
            EXPECT_FALSE(BodyDigestMatches(request, 149, 85)) << "byte " << position;
        }
        // Puts the true character back, so that the next position is again the only wrong one.
        request[position] = kept;
    }
}

// --- The answer template ---------------------------------------------------

// What pugixml writes for the server's document, built here on its own.
std::string PugixmlAnswer(const std::string& address, uint16_t port)
{
    pugi::xml_document document;
    pugi::xml_node client = document.append_child("Response").append_child("Client");
    client.append_attribute("Address").set_value(address.c_str());
    client.append_attribute("Port").set_value(static_cast<unsigned int>(port));
    std::ostringstream text;
    // Raw format leaves out indentation and line breaks. Without the second flag pugixml would put
    // an XML declaration in front of the root element.
    document.save(text, "", pugi::format_raw | pugi::format_no_declaration);
    return text.str();
}

using AnswerWriter = std::size_t (*)(const char*, uint16_t, char*, std::size_t);

std::string WriteAnswer(AnswerWriter writer, const std::string& address, uint16_t port,
                        std::size_t capacity, std::size_t* length)
{
    // Eight bytes past the capacity that the writer is told of. They are returned with the rest,
    // so a write beyond the capacity is seen.
    std::vector<char> out(capacity + 8, '#');
    *length = writer(address.c_str(), port, out.data(), capacity);
    return std::string(out.begin(), out.end());
}

// Compares three texts: the fast path, the document path and the one that pugixml writes for this
// test. The third keeps the first two from agreeing on a wrong answer.
void ExpectSameAnswer(const std::string& address, uint16_t port)
{
    const std::string expected = PugixmlAnswer(address, port);
    std::size_t fastLength = 0;
    std::size_t slowLength = 0;
    // 1016 bytes hold every address used here: the form takes 49 characters besides address and
    // port, so 900 digits with port 1 come to 950.
    const std::string fast = WriteAnswer(BuildNatRsp, address, port, 1016, &fastLength);
    const std::string slow = WriteAnswer(BuildNatRspDocument, address, port, 1016, &slowLength);
    ASSERT_EQ(fastLength, expected.size());
    EXPECT_EQ(fast.substr(0, fastLength), expected);
    // Compares the whole areas, so the bytes behind the body must match as well.
    EXPECT_EQ(fast, slow);
    EXPECT_EQ(fastLength, slowLength);
    // One byte short of the body: both refuse and write nothing; just enough: both write it.
    for (const std::size_t capacity : {expected.size() - 1, expected.size()}) {
        const std::string fastEdge = WriteAnswer(BuildNatRsp, address, port, capacity, &fastLength);
        const std::string slowEdge =
            WriteAnswer(BuildNatRspDocument, address, port, capacity, &slowLength);
        EXPECT_EQ(fastLength, slowLength) << "capacity " << capacity;
        EXPECT_EQ(fastEdge, slowEdge) << "capacity " << capacity;
    }
}

struct AnswerCase {
    std::string address;
    uint16_t port;
};

void PrintTo(const AnswerCase& answerCase, std::ostream* out)
{
    *out << CaseLabel(answerCase.address) << "_" << answerCase.port;
}

class AnswerTemplateTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTemplateTest, WritesWhatPugixmlWritesRawWithoutDeclaration)
{
    ExpectSameAnswer(GetParam().address, GetParam().port);
}

// Every address form that inet_ntop writes, the shortest and longest texts of
// each, every port length, and texts that the template leaves to the document.
INSTANTIATE_TEST_SUITE_P(
    AddressForms, AnswerTemplateTest,
    ::testing::Values(AnswerCase{"0.0.0.0", 0}, AnswerCase{"127.0.0.1", 9},
                      AnswerCase{"203.0.113.7", 10}, AnswerCase{"255.255.255.255", 65535},
                      AnswerCase{"::", 99}, AnswerCase{"::1", 100},
                      AnswerCase{"2001:db8::8a2e:370:7334", 1000}, AnswerCase{"fe80::1", 3478},
                      AnswerCase{"::ffff:192.0.2.1", 40000},
                      AnswerCase{"::ffff:255.255.255.255", 65535},
                      AnswerCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
                      AnswerCase{"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 65535},
                      AnswerCase{"ABCD:EF01::", 1}, AnswerCase{"", 0},
                      AnswerCase{std::string(63, 'f'), 3478}, AnswerCase{std::string(900, '1'), 1},
                      AnswerCase{"fe80::1%eth0", 1}, AnswerCase{"a&<>\"'\t\n\r", 2},
                      AnswerCase{"1.2.3.4 ", 5}, AnswerCase{"g::1", 6}, AnswerCase{"\xc3\xa9", 7}));

TEST(AnswerTemplateTest, RandomAddressesOfBothFamiliesGiveWhatPugixmlWrites)
{
    std::mt19937 random(5389);
    for (int i = 0; i < kRandomCases / 4; ++i) {
        unsigned char bytes[16];
        for (unsigned char& byte : bytes) {
            // Zero runs and ::ffff: prefixes come up often enough this way.
            const unsigned kind = random() % 4;
            // A quarter of the bytes are forced to 0 and a quarter to 0xFF; the other half are
            // random.
            byte = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<unsigned char>(random());
        }
        char text[INET6_ADDRSTRLEN];
        const int family = random() % 2 == 0 ? AF_INET : AF_INET6;
        // An IPv4 address uses the first four of the 16 bytes. The text buffer has the IPv6 size,
        // which is enough for both families.
        ASSERT_NE(inet_ntop(family, bytes, text, sizeof text), nullptr);
        SCOPED_TRACE(text);
        ExpectSameAnswer(text, static_cast<uint16_t>(random()));
    }
}

TEST(AnswerTemplateTest, RandomTextsGiveWhatPugixmlWrites)
{
    // The first 18 characters are the digits, a to f, A and B. Seven draws in eight stay among
    // them; the eighth takes from the whole alphabet, its terminating NUL excepted.
    static const char kAlphabet[] = "0123456789abcdefABCDEFgx.:%&<>\"' \t\n\r\x01\x7f\xc3";
    std::mt19937 random(3489);
    for (int i = 0; i < kRandomCases / 4; ++i) {
        std::string address(random() % 50, ' ');
        for (char& c : address) {
            // Mostly plain characters, so that both paths get their share.
            c = kAlphabet[random() % (random() % 8 == 0 ? sizeof kAlphabet - 1 : 18)];
        }
        SCOPED_TRACE(CaseLabel(address));
        ExpectSameAnswer(address, static_cast<uint16_t>(random()));
    }
}

// --- The reader of the server's answer form --------------------------------

struct ReadRun {
    int32_t result;
    std::string record;  // the whole NatMappedAddress, byte for byte
    std::vector<std::string> lines;
};

using AnswerReader = int32_t (*)(const char*, NatMappedAddress*);

// Runs one reader on a record with known contents. A null text is passed on as it is.
ReadRun ReadAnswer(AnswerReader reader, const char* text)
{
    NatMappedAddress mapping;
    // Gives both runs the same starting bytes, padding included. Fields that a reader leaves
    // untouched then compare equal, and a field that just one path writes before it refuses shows.
    std::memset(&mapping, 0x5A, sizeof mapping);
    ReadRun run{};
    DebugCapture debug;
    run.result = reader(text, &mapping);
    run.lines = debug.Lines();
    run.record.assign(reinterpret_cast<const char*>(&mapping), sizeof mapping);
    return run;
}

void ExpectSameReading(const std::string& text)
{
    const ReadRun fast = ReadAnswer(PaserNatRsp, text.c_str());
    const ReadRun slow = ReadAnswer(ParseNatRspDocument, text.c_str());
    EXPECT_EQ(fast.result, slow.result);
    EXPECT_EQ(fast.record, slow.record);
    EXPECT_EQ(fast.lines, slow.lines);
}

// The same 32 characters follow answers with different addresses, so here they are just text after
// the root element and not the digest of the body in front.
const std::string kTrailer = "5fa1b722c35fb52d1db7466c15f2a66c";

// Escapes nothing. That lets a case put an entity into the address, or a sign, a space or letters
// into the port.
std::string ServerAnswer(const std::string& address, const std::string& port)
{
    return "<Response><Client Address=\"" + address + "\" Port=\"" + port + "\"/></Response>";
}

class AnswerReaderTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AnswerReaderTest, PaserNatRspEqualsTheDocumentPath)
{
    ExpectSameReading(GetParam());
}

// The server's own form with every address form, and texts next to it that
// only the document reads (or refuses): each must come out the same.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerReaderTest,
    ::testing::Values(ServerAnswer("127.0.0.1", "40000") + kTrailer, ServerAnswer("0.0.0.0", "0"),
                      ServerAnswer("255.255.255.255", "65535") + kTrailer,
                      ServerAnswer("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "65535") + kTrailer,
                      ServerAnswer("::ffff:255.255.255.255", "1") + kTrailer,
                      ServerAnswer("::", "2"), ServerAnswer(std::string(63, 'a'), "3"),
                      ServerAnswer(std::string(64, 'a'), "3"), ServerAnswer("", "4"),
                      ServerAnswer("1.2.3.4", ""), ServerAnswer("1.2.3.4", "65536"),
                      ServerAnswer("1.2.3.4", "99999999999"), ServerAnswer("1.2.3.4", "-1"),
                      ServerAnswer("1.2.3.4", " 5"), ServerAnswer("1.2.3.4", "5x"),
                      ServerAnswer("1.2.3.4", "0x10"), ServerAnswer("1&#46;2.3.4", "5"),
                      ServerAnswer("1.2.3.4\t", "5"), ServerAnswer("fe80::1%eth0", "5"),
                      ServerAnswer("1.2.3.4", "5") + "<", ServerAnswer("1.2.3.4", "5") + "abc<x/>",
                      ServerAnswer("1.2.3.4", "5") + "</Response>",
                      ServerAnswer("1.2.3.4", "5") + "&amp; ]]>",
                      ServerAnswer("1.2.3.4", "5") + "<!-- c -->",
                      "<?xml version=\"1.0\"?>" + ServerAnswer("1.2.3.4", "5"),
                      " " + ServerAnswer("1.2.3.4", "5"),
                      "<Response><Client Address=\"1.2.3.4\"  Port=\"5\"/></Response>",
                      "<Response><Client Address=\"1.2.3.4\" Port=\"5\" /></Response>",
                      "<Response><Client Address='1.2.3.4' Port='5'/></Response>",
                      "<Response><Client Address=\"1.2.3.4\" Port=\"5\"></Client></Response>",
                      "<Response><Client Address=\"1.2.3.4\" Port=\"5\"/></Response",
                      "<Response><Client Address=\"1.2.3.4\" Port=\"5\"/>",
                      "<Response><Client Address=\"1.2.3.4\"/></Response>",
                      "<Response><Client Port=\"5\" Address=\"1.2.3.4\"/></Response>",
                      "<Response><client Address=\"1.2.3.4\" Port=\"5\"/></Response>",
                      "<Response><Client Address=\"1.2.3.4\" Port=\"5\"/></Response>\0<"),
    [](const ::testing::TestParamInfo<std::string>& caseInfo) {
        return std::to_string(caseInfo.index) + "_" + std::to_string(caseInfo.param.size());
    });

TEST(AnswerReaderTest, NullTextGivesTheSameLineOnBothPaths)
{
    const ReadRun fast = ReadAnswer(PaserNatRsp, nullptr);
    const ReadRun slow = ReadAnswer(ParseNatRspDocument, nullptr);
    // States the result as a number, because equality alone would also hold if both paths accepted
    // a null text.
    EXPECT_EQ(fast.result, 0);
    EXPECT_EQ(fast.result, slow.result);
    EXPECT_EQ(fast.record, slow.record);
    EXPECT_EQ(fast.lines, slow.lines);
}

// The server's form, cut, grown and changed at random positions with the
// bytes that matter to markup, addresses and numbers.
TEST(AnswerReaderTest, RandomChangesToTheServerFormReadTheSameOnBothPaths)
{
    static const char kAlphabet[] = "<>/=\"' \t\n&#;x0123456789abcdef.:ResponClitAdPr!?-[]\x01\xc3";
    const std::string base = ServerAnswer("2001:db8::1", "3478") + kTrailer;
    std::mt19937 random(4787);
    for (int i = 0; i < kRandomCases; ++i) {
        std::string text = base;
        const unsigned edits = 1 + random() % 3;
        // An earlier cut at position 0 may have emptied the text, and the remainder by its size
        // would then divide by zero.
        for (unsigned edit = 0; edit < edits && !text.empty(); ++edit) {
            const std::size_t position = random() % text.size();
            const char c = kAlphabet[random() % (sizeof kAlphabet - 1)];
            switch (random() % 4) {
                case 0:
                    text[position] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(position), c);
                    break;
                case 2:
                    text.erase(position, 1);
                    break;
                default:
                    // Cuts the text from this position on; position 0 leaves nothing.
                    text.resize(position);
                    break;
            }
        }
        SCOPED_TRACE(CaseLabel(text));
        ExpectSameReading(text);
        // The checks inside ExpectSameReading don't end the test, so the loop stops here at the
        // first text that reads differently instead of reporting up to 20000 of them.
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
