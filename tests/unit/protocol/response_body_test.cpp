// The answer body: reading Address and Port (PaserNatRsp) and writing them
// (BuildNatRsp).
#include "protocol/response_body.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>

#include "protocol/framing.h"
#include "support/debug_capture.h"
#include "unit/protocol/case_label.h"

namespace {

// What an answer carries behind its body: 32 hex characters of the body's MD5.
const std::string kTrailer = "0123456789abcdef0123456789abcdef";
// None of the port cases in the tables expects this value, so finding it means that the port was
// not written.
constexpr uint16_t kUntouchedPort = 0xBEEF;

// The fill covers the whole address array and leaves no NUL in it. Such a record must not be read
// as a C string until PaserNatRsp has succeeded.
NatMappedAddress UntouchedMapping()
{
    NatMappedAddress mapping;
    std::memset(mapping.address, '#', sizeof mapping.address);
    mapping.port = kUntouchedPort;
    return mapping;
}

// The address is compared with memcmp over its full size because the fill has no NUL to stop at,
// and because a single changed byte anywhere has to count.
bool IsUntouched(const NatMappedAddress& mapping)
{
    const NatMappedAddress untouched = UntouchedMapping();
    return std::memcmp(mapping.address, untouched.address, sizeof mapping.address) == 0 &&
           mapping.port == kUntouchedPort;
}

// The attributes go in exactly as given, so callers write references and quotes themselves. The
// trailer follows the root element directly, which means that the parser has to accept plain text
// after it.
std::string ClientAnswer(const std::string& clientAttributes)
{
    return "<Response><Client " + clientAttributes + " /></Response>" + kTrailer;
}

TEST(PaserNatRspTest, ReadsAddressAndPortOfAnAnswerWithItsTrailer)
{
    DebugCapture debug;
    NatMappedAddress mapping = UntouchedMapping();
    const std::string answer = ClientAnswer("Address=\"203.0.113.7\" Port=\"40000\"");
    // ASSERT stops the test on failure, since the address would then still be the fill without a
    // NUL and the string comparison below would run past the array.
    ASSERT_EQ(PaserNatRsp(answer.c_str(), &mapping), 1);
    EXPECT_STREQ(mapping.address, "203.0.113.7");
    EXPECT_EQ(mapping.port, 40000);
    EXPECT_EQ(debug.Text(), "");
}

// An answer that must be accepted, with the address as it reads after decoding.
struct AnswerCase {
    const char* name;
    std::string answer;
    std::string address;
    uint16_t port;
};

void PrintTo(const AnswerCase& answerCase, std::ostream* out)
{
    *out << answerCase.name;
}

class PaserNatRspAcceptTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PaserNatRspAcceptTest, ReadsTheFirstClientOfTheFirstResponse)
{
    NatMappedAddress mapping = UntouchedMapping();
    // The address is turned into a string next, which needs the NUL that only a successful call
    // has written.
    ASSERT_EQ(PaserNatRsp(GetParam().answer.c_str(), &mapping), 1);
    EXPECT_EQ(std::string(mapping.address), GetParam().address);
    EXPECT_EQ(mapping.port, GetParam().port);
}

// The cases fix how the mapping is found: attribute order and unknown attributes do not matter,
// and unrelated elements before Response or Client are skipped. With two Clients and two Responses
// the answer is "a" and 3, not "b" or "c". In the numeric case &#49;, &#50; and &#x31; are the
// digits 1, 2 and 1, which gives 127.0.0.1. An empty Address is accepted, unlike a missing one.
INSTANTIATE_TEST_SUITE_P(
    Answers, PaserNatRspAcceptTest,
    ::testing::Values(
        AnswerCase{"declaration_and_indentation",
                   "<?xml version=\"1.0\"?>\n<Response>\n\t<Client Address=\"192.0.2.1\" "
                   "Port=\"3478\"></Client>\n</Response>\n" +
                       kTrailer,
                   "192.0.2.1", 3478},
        AnswerCase{"ipv6_port_first", ClientAnswer("Port=\"1\" Address=\"2001:db8::1\""),
                   "2001:db8::1", 1},
        AnswerCase{"other_attributes", ClientAnswer("Extra=\"x\" Address=\"10.0.0.1\" Port=\"2\""),
                   "10.0.0.1", 2},
        AnswerCase{"first_client_of_first_response",
                   "<Other/><Response><Note/><Client Address=\"a\" Port=\"3\"/><Client "
                   "Address=\"b\" Port=\"4\"/></Response><Response><Client Address=\"c\" "
                   "Port=\"5\"/></Response>",
                   "a", 3},
        // References are decoded before the text is copied.
        AnswerCase{"numeric_references",
                   ClientAnswer("Address=\"&#49;&#50;7.0.0.&#x31;\" Port=\"9\""), "127.0.0.1", 9},
        AnswerCase{"entity_references",
                   ClientAnswer("Address=\"&lt;&amp;&gt;&quot;&apos;\" Port=\"9\""), "<&>\"'", 9},
        // Tab, line feed and CR LF arrive as one space each; nothing is trimmed.
        AnswerCase{"white_space_as_spaces", ClientAnswer("Address=\" a\tb\nc\r\nd \" Port=\"9\""),
                   " a b c d ", 9},
        AnswerCase{"empty_address", ClientAnswer("Address=\"\" Port=\"9\""), "", 9}));

// The port value as it is written in the attribute, which may contain references, and the number
// that must come out.
struct PortCase {
    std::string portValue;
    uint16_t port;
};

void PrintTo(const PortCase& portCase, std::ostream* out)
{
    *out << CaseLabel(portCase.portValue);
}

class PaserNatRspPortTest : public ::testing::TestWithParam<PortCase> {};

// Port is read as a 32-bit strtoul in base 10 would, then cut to 16 bits.
TEST_P(PaserNatRspPortTest, ConvertsLikeA32BitStrtoul)
{
    NatMappedAddress mapping = UntouchedMapping();
    const std::string answer =
        ClientAnswer("Address=\"198.51.100.1\" Port=\"" + GetParam().portValue + "\"");
    // Each port text in this suite counts as success, even one without digits: a conversion that
    // yields 0 is not an error.
    ASSERT_EQ(PaserNatRsp(answer.c_str(), &mapping), 1);
    EXPECT_EQ(mapping.port, GetParam().port) << "Port=\"" << GetParam().portValue << "\"";
}

// The cut keeps the low 16 bits: 65536 is 0x10000 and gives 0, and "-65535" becomes 4294901761, or
// 0xFFFF0001, and gives 1. Where unsigned long has 64 bits, a plain strtoul would turn 4294967296
// into 0 after the cut, so saturation at 32 bits has to be explicit. Leading white space is
// skipped, vertical tab and form feed included. A sign must stand directly before a digit, and
// "0x10" stops at the x.
INSTANTIATE_TEST_SUITE_P(
    Values, PaserNatRspPortTest,
    ::testing::Values(PortCase{"3478", 3478}, PortCase{"65535", 65535}, PortCase{"65536", 0},
                      PortCase{"70000", 4464},        // 70000 - 65536
                      PortCase{"4294901760", 0},      // 0xFFFF0000
                      PortCase{"4294967295", 65535},  // the largest 32-bit value
                      PortCase{"4294967296", 65535},  // saturates
                      PortCase{"99999999999999999999999", 65535},
                      PortCase{"-4294967296", 65535},  // the magnitude saturates first
                      PortCase{"-1", 65535},           // 2^32 - 1
                      PortCase{"-65535", 1},           // 2^32 - 65535
                      PortCase{"+7", 7}, PortCase{"  12", 12}, PortCase{"&#11;&#12;13", 13},
                      PortCase{"12abc", 12}, PortCase{"00012", 12}, PortCase{"0x10", 0},
                      PortCase{"", 0}, PortCase{"abc", 0}, PortCase{"- 5", 0}, PortCase{"+-5", 0},
                      PortCase{"-", 0}));

// An answer that must be refused, with the exact debug text that names the step where reading
// stopped.
struct FailureCase {
    const char* name;
    std::string answer;
    std::string debugLine;
};

void PrintTo(const FailureCase& failureCase, std::ostream* out)
{
    *out << failureCase.name;
}

class PaserNatRspFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PaserNatRspFailureTest, FailsWithItsLineAndLeavesTheRecordAlone)
{
    DebugCapture debug;
    NatMappedAddress mapping = UntouchedMapping();
    EXPECT_EQ(PaserNatRsp(GetParam().answer.c_str(), &mapping), 0);
    EXPECT_EQ(debug.Text(), GetParam().debugLine);
    // The failures in this table are found before anything is stored, so both the address and the
    // port must still hold the fill.
    EXPECT_TRUE(IsUntouched(mapping));
}

// These lines belong to successive steps: the text is loaded, then Response, Client and Address
// are looked up in turn. The line therefore tells how far an answer got.
const char kNoResponse[] = "PaserNatRsp find Response node failed";
const char kNoClient[] = "PaserNatRsp find Client node failed";
const char kNoAddress[] = "PaserNatRsp find Address node failed";
const char kLoadFailed[] = "PaserNatRsp load string failed";

// Names are case-sensitive, and each element is looked for only directly below its parent, so a
// Response inside Outer does not count. The whole text has to load before anything is looked up:
// the last case holds a complete mapping and still fails because of the open Tail. In the
// unterminated case the value runs to the next quote and becomes "a Port=", and the 1 and the
// quote behind it are then no valid attribute.
INSTANTIATE_TEST_SUITE_P(
    Refused, PaserNatRspFailureTest,
    ::testing::Values(
        // Texts without any element load as an empty document.
        FailureCase{"empty_text", "", kNoResponse},
        FailureCase{"white_space_only", " \t\r\n ", kNoResponse},
        FailureCase{"trailer_only", kTrailer, kNoResponse},
        FailureCase{"comment_only", "<!-- nothing -->", kNoResponse},
        FailureCase{"nested_response",
                    "<Outer><Response><Client Address=\"a\" Port=\"1\"/></Response></Outer>",
                    kNoResponse},
        FailureCase{"lowercase_response", "<response><Client Address=\"a\" Port=\"1\"/></response>",
                    kNoResponse},
        FailureCase{"lowercase_client", "<Response><client Address=\"a\" Port=\"1\"/></Response>",
                    kNoClient},
        FailureCase{"nested_client",
                    "<Response><Inner><Client Address=\"a\" Port=\"1\"/></Inner></Response>",
                    kNoClient},
        FailureCase{"empty_response", "<Response/>" + kTrailer, kNoClient},
        FailureCase{"child_elements",
                    "<Response><Client><Address>a</Address><Port>1</Port></Client></Response>",
                    kNoAddress},
        FailureCase{"lowercase_address", ClientAnswer("address=\"a\" Port=\"1\""), kNoAddress},
        // Only the first Client counts.
        FailureCase{"first_client_without_address",
                    "<Response><Client Port=\"1\"/><Client Address=\"a\" Port=\"1\"/></Response>",
                    kNoAddress},
        FailureCase{"open_at_end", "<Response>", kLoadFailed},
        FailureCase{"mismatched_end_tag", "<Response></Client>", kLoadFailed},
        FailureCase{"end_tag_at_top_level", "<Response/></Response>", kLoadFailed},
        FailureCase{"ends_with_lt", "<Response/><", kLoadFailed},
        FailureCase{"unterminated_attribute",
                    "<Response><Client Address=\"a Port=\"1\"/></Response>", kLoadFailed},
        FailureCase{"element_open_after_response",
                    "<Response><Client Address=\"a\" Port=\"1\"/></Response><Tail>", kLoadFailed}));

// A null text is refused as a bad parameter, whereas an empty text loads as an empty document and
// fails at the Response step.
TEST(PaserNatRspTest, NullTextIsAParamError)
{
    DebugCapture debug;
    NatMappedAddress mapping = UntouchedMapping();
    EXPECT_EQ(PaserNatRsp(nullptr, &mapping), 0);
    EXPECT_EQ(debug.Text(), "PaserNatRsp param error");
    EXPECT_TRUE(IsUntouched(mapping));
}

// This is the one failure tested here that changes the record: Address is stored before Port is
// looked up. A caller has to go by the return value, since a filled address alone does not mean
// success.
TEST(PaserNatRspTest, MissingPortLeavesTheAddressWrittenAndThePortAlone)
{
    DebugCapture debug;
    NatMappedAddress mapping = UntouchedMapping();
    // The temporary answer lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    EXPECT_EQ(PaserNatRsp(ClientAnswer("Address=\"192.0.2.9\"").c_str(), &mapping), 0);
    EXPECT_EQ(debug.Text(), "PaserNatRsp find Port node failed");
    EXPECT_STREQ(mapping.address, "192.0.2.9");
    EXPECT_EQ(mapping.port, kUntouchedPort);
}

struct AddressLengthCase {
    const char* name;
    std::string addressValue;  // as written in the attribute
    // The length in bytes after references are decoded. The test derives from it whether the
    // address must be accepted.
    std::size_t decodedLength;
};

void PrintTo(const AddressLengthCase& lengthCase, std::ostream* out)
{
    *out << lengthCase.name;
}

class PaserNatRspAddressLengthTest : public ::testing::TestWithParam<AddressLengthCase> {};

// The record holds 63 characters and the NUL; the decoded byte length counts.
TEST_P(PaserNatRspAddressLengthTest, AcceptsUpTo63BytesAndRefusesLongerWhole)
{
    DebugCapture debug;
    NatMappedAddress mapping = UntouchedMapping();
    const std::string answer =
        ClientAnswer("Address=\"" + GetParam().addressValue + "\" Port=\"7\"");
    const int32_t result = PaserNatRsp(answer.c_str(), &mapping);
    if (GetParam().decodedLength <= 63) {
        ASSERT_EQ(result, 1);
        EXPECT_EQ(std::strlen(mapping.address), GetParam().decodedLength);
        EXPECT_EQ(mapping.port, 7);
        EXPECT_EQ(debug.Text(), "");
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(debug.Text(), "PaserNatRsp Address too long");
        // A long address is not cut to fit. Neither a shortened address nor the valid port 7
        // reaches the record.
        EXPECT_TRUE(IsUntouched(mapping));
    }
}

// Repeats a piece of several characters, which the counting constructor of std::string cannot do.
std::string Repeated(const std::string& piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// The 63 entities take 315 bytes in the attribute but decode to 63, so a check on the written
// length would wrongly refuse them. In UTF-8, 31 two-byte characters plus "x" make 63 bytes and
// fit, while 32 such characters make 64 and do not.
INSTANTIATE_TEST_SUITE_P(
    Limit, PaserNatRspAddressLengthTest,
    ::testing::Values(AddressLengthCase{"digits_63", std::string(63, '1'), 63},
                      AddressLengthCase{"digits_64", std::string(64, '1'), 64},
                      AddressLengthCase{"digits_500", std::string(500, '1'), 500},
                      AddressLengthCase{"entities_63", Repeated("&amp;", 63), 63},
                      AddressLengthCase{"references_64", Repeated("&#x41;", 64), 64},
                      AddressLengthCase{"utf8_63_bytes", Repeated("\xc3\xa9", 31) + "x", 63},
                      AddressLengthCase{"utf8_64_bytes", Repeated("\xc3\xa9", 32), 64}));

TEST(BuildNatRspTest, WritesTheCompactBodyWithoutNul)
{
    std::array<char, 128> out;
    out.fill('#');
    const std::string expected =
        "<Response><Client Address=\"198.51.100.20\" Port=\"3478\"/></Response>";
    // The return value is the body length. The sentinel behind the body shows below that no NUL is
    // added, so the result is not a C string.
    ASSERT_EQ(BuildNatRsp("198.51.100.20", 3478, out.data(), out.size()), expected.size());
    EXPECT_EQ(std::string(out.data(), expected.size()), expected);
    EXPECT_EQ(out[expected.size()], '#');
}

// The value stands in double quotes, so the apostrophe and the greater-than sign can stay raw.
// Tab, line feed and carriage return become references because a reader turns the raw characters
// into spaces, as the white space case of PaserNatRsp shows.
TEST(BuildNatRspTest, EscapesWhatTheAttributeCannotHoldAsIs)
{
    std::array<char, 256> out;
    const std::size_t length = BuildNatRsp("a&<>\"'\t\n\r", 0, out.data(), out.size());
    EXPECT_EQ(std::string(out.data(), length),
              "<Response><Client Address=\"a&amp;&lt;>&quot;'&#09;&#10;&#13;\" "
              "Port=\"0\"/></Response>");
}

TEST(BuildNatRspTest, RefusesWhatDoesNotFitAndWritesNothing)
{
    const std::string expected =
        "<Response><Client Address=\"192.0.2.1\" Port=\"65535\"/></Response>";
    std::array<char, 128> out;
    out.fill('#');
    // One byte less than the body needs is refused, and the last call of this test accepts exactly
    // the needed size, since no room for a NUL is required.
    EXPECT_EQ(BuildNatRsp("192.0.2.1", 65535, out.data(), expected.size() - 1), 0u);
    EXPECT_EQ(BuildNatRsp(nullptr, 1, out.data(), out.size()), 0u);
    // This check comes before the successful call at the end, which does write into the same
    // buffer.
    EXPECT_EQ(std::string(out.data(), out.size()), std::string(out.size(), '#'));
    EXPECT_EQ(BuildNatRsp("192.0.2.1", 65535, nullptr, out.size()), 0u);
    EXPECT_EQ(BuildNatRsp("192.0.2.1", 65535, out.data(), expected.size()), expected.size());
}

struct RoundTripCase {
    std::string address;
    uint16_t port;
};

void PrintTo(const RoundTripCase& roundTrip, std::ostream* out)
{
    *out << CaseLabel(roundTrip.address) << "_" << roundTrip.port;
}

class BuildNatRspRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// The server's answer, framed with its trailer, reads back on the client side.
TEST_P(BuildNatRspRoundTripTest, FramedAnswerReadsBackTheSameAddressAndPort)
{
    // The extra byte leaves room for the NUL behind an answer that fills the whole message buffer.
    std::array<uint8_t, NAT_MSG_BUFFER_SIZE + 1> answer{};
    // The body is built at its final place behind the header, so PackNatRsp gets a source that
    // already lies inside its own output buffer.
    char* body = reinterpret_cast<char*>(answer.data() + NAT_MSG_HEADER_SIZE);
    const std::size_t bodyLength =
        BuildNatRsp(GetParam().address.c_str(), GetParam().port, body, NAT_MSG_MAX_BODY);
    ASSERT_NE(bodyLength, 0u);
    const std::size_t length = PackNatRsp(77, body, bodyLength, answer.data(), NAT_MSG_BUFFER_SIZE);
    // Framing adds 64 bytes, made up of the header in front and the 32-character trailer behind.
    ASSERT_EQ(length, bodyLength + 64);
    answer[length] = 0;  // the receiver ends the text behind the datagram

    NatMappedAddress mapping = UntouchedMapping();
    // Parsing starts at the body and skips the header. PaserNatRsp gets no length and relies on
    // the NUL written just before.
    ASSERT_EQ(PaserNatRsp(body, &mapping), 1);
    EXPECT_EQ(std::string(mapping.address), GetParam().address);
    EXPECT_EQ(mapping.port, GetParam().port);
}

// The cases reach both ends of the port range and the longest address the record holds, 63
// characters. The address is carried as plain text, so a zone suffix, control bytes and markup
// characters all have to survive. Raw tabs or line ends would come back as spaces, so that row
// passes only because the writer uses references.
INSTANTIATE_TEST_SUITE_P(Addresses, BuildNatRspRoundTripTest,
                         ::testing::Values(RoundTripCase{"203.0.113.250", 54321},
                                           RoundTripCase{"0.0.0.0", 0},
                                           RoundTripCase{"2001:db8:85a3::8a2e:370:7334", 65535},
                                           RoundTripCase{"fe80::1%eth0", 1},
                                           RoundTripCase{"a&<>\"' \t\n\r\x01\x7f\xc3\xa9", 2},
                                           RoundTripCase{std::string(63, 'f'), 3478}));

}  // namespace
