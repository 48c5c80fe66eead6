// The request body: exact bytes, escaping of the serial text, refusals.
#include "protocol/request_body.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "protocol/framing.h"
#include "support/debug_capture.h"
#include "unit/protocol/case_label.h"

namespace {

// Room for the largest body and its NUL, and sentinel bytes behind them.
using Output = std::array<char, NAT_MSG_MAX_BODY + 16>;

// Every byte starts as '#', so a test can tell what BuildNatReq wrote from what it left alone. A
// second call to this function gives the expected value wherever a refusal must not have touched
// the buffer.
Output FilledOutput()
{
    Output output;
    output.fill('#');
    return output;
}

// The body for an empty device serial; each comment names the body line below it.
// clang-format off
const unsigned char kEmptySerialBody[85] = {
    // <?xml version="1.0" encoding="UTF-8"?>\n
    0x3C, 0x3F, 0x78, 0x6D, 0x6C, 0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E,
    0x3D, 0x22, 0x31, 0x2E, 0x30, 0x22, 0x20, 0x65, 0x6E, 0x63, 0x6F, 0x64, 0x69,
    0x6E, 0x67, 0x3D, 0x22, 0x55, 0x54, 0x46, 0x2D, 0x38, 0x22, 0x3F, 0x3E, 0x0A,
    // <Request>\n
    0x3C, 0x52, 0x65, 0x71, 0x75, 0x65, 0x73, 0x74, 0x3E, 0x0A,
    // \t<DevSerial></DevSerial>\n
    0x09, 0x3C, 0x44, 0x65, 0x76, 0x53, 0x65, 0x72, 0x69, 0x61, 0x6C, 0x3E,
    0x3C, 0x2F, 0x44, 0x65, 0x76, 0x53, 0x65, 0x72, 0x69, 0x61, 0x6C, 0x3E, 0x0A,
    // </Request>\n
    0x3C, 0x2F, 0x52, 0x65, 0x71, 0x75, 0x65, 0x73, 0x74, 0x3E, 0x0A,
};
// clang-format on

std::string BodyWithSerialText(const std::string& escapedSerial)
{
    // The fixed text around the serial is 39 + 10 + 12 + 13 + 11 = 85 bytes, so the result is 85
    // plus the length of the argument. Nothing is escaped here: the caller passes the serial as it
    // must appear in the body.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n\t<DevSerial>" + escapedSerial +
           "</DevSerial>\n</Request>\n";
}

TEST(BuildNatReqTest, EmptySerialGivesThe85ByteBody)
{
    DebugCapture debug;
    Output output = FilledOutput();
    int32_t bodyLength = 0;
    ASSERT_EQ(BuildNatReq(&bodyLength, "", output.data()), 1);
    EXPECT_EQ(bodyLength, 85);
    // Both strings are built with an explicit length because kEmptySerialBody has exactly 85
    // elements and no NUL at its end.
    EXPECT_EQ(std::string(output.data(), 85),
              std::string(reinterpret_cast<const char*>(kEmptySerialBody), 85));
    // The NUL stands behind the body and is not counted in the length. The sentinel after it shows
    // that the write ends there.
    EXPECT_EQ(output[85], '\0');
    EXPECT_EQ(output[86], '#');
    EXPECT_EQ(debug.Text(), "");
}

TEST(BuildNatReqTest, SameSerialGivesIdenticalBodies)
{
    Output first = FilledOutput();
    Output second = FilledOutput();
    int32_t firstLength = 0;
    int32_t secondLength = 0;
    ASSERT_EQ(BuildNatReq(&firstLength, "AB-12", first.data()), 1);
    ASSERT_EQ(BuildNatReq(&secondLength, "AB-12", second.data()), 1);
    EXPECT_EQ(firstLength, secondLength);
    // This compares the whole arrays, including the bytes behind the body. It works because both
    // buffers started with the same fill.
    EXPECT_EQ(first, second);
}

// One serial as the caller passes it, and the same serial as it must stand in the body. The two
// are equal where nothing needs escaping.
struct EscapeCase {
    std::string serial;
    std::string written;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints. Without it the parameter would be shown as raw bytes.
void PrintTo(const EscapeCase& escapeCase, std::ostream* out)
{
    *out << CaseLabel(escapeCase.serial);
}

class BuildNatReqEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(BuildNatReqEscapeTest, SerialStandsEscapedBetweenTheTags)
{
    Output output = FilledOutput();
    int32_t bodyLength = 0;
    ASSERT_EQ(BuildNatReq(&bodyLength, GetParam().serial.c_str(), output.data()), 1);
    const std::string expected = BodyWithSerialText(GetParam().written);
    // A wrong length ends the test here, because the comparisons below take their positions from
    // the expected text.
    ASSERT_EQ(bodyLength, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(output.data(), expected.size()), expected);
    EXPECT_EQ(output[expected.size()], '\0');
}

// Quotes and apostrophes stay as they are, since the serial is element text and not an attribute
// value. Bytes from 0x80 up pass unchanged even where they are not valid UTF-8, as the lone 0xFF
// shows. The bars between the control bytes also end each hexadecimal escape in the literal.
INSTANTIATE_TEST_SUITE_P(CharacterData, BuildNatReqEscapeTest,
                         ::testing::Values(EscapeCase{"a&b", "a&amp;b"},  // 92 bytes in all
                                           EscapeCase{"<tag>", "&lt;tag&gt;"},
                                           EscapeCase{"\x01|\x08|\x0b|\x0c|\x1f",
                                                      "&#01;|&#08;|&#11;|&#12;|&#31;"},
                                           EscapeCase{"\"quoted\" 'single'", "\"quoted\" 'single'"},
                                           EscapeCase{"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
                                           EscapeCase{"\x80\xc3\xa9\xff", "\x80\xc3\xa9\xff"},
                                           EscapeCase{"SN 0042-x", "SN 0042-x"}));

TEST(BuildNatReqEscapeTest, EveryControlByteButTabLfCrIsANumericReference)
{
    // The loop starts at 1 because a zero byte would end the C string and give the empty serial
    // instead.
    for (int value = 1; value < 32; ++value) {
        const std::string serial(1, static_cast<char>(value));
        const bool keptAsIs = value == '\t' || value == '\n' || value == '\r';
        // The reference has two decimal digits: 8 gives "&#08;" and 31 gives "&#31;". Tab, line
        // feed and carriage return are written raw.
        const std::string written =
            keptAsIs ? serial
                     : "&#" + std::to_string(value / 10) + std::to_string(value % 10) + ";";
        Output output = FilledOutput();
        int32_t bodyLength = 0;
        ASSERT_EQ(BuildNatReq(&bodyLength, serial.c_str(), output.data()), 1);
        EXPECT_EQ(std::string(output.data(), static_cast<std::size_t>(bodyLength)),
                  BodyWithSerialText(written))
            << "byte " << value;
    }
}

TEST(BuildNatReqTest, NullArgumentsAreRefusedWithOutputsUntouched)
{
    Output output = FilledOutput();
    // A marker value that a refused call must leave in place.
    int32_t bodyLength = 1234;
    {
        // Each call has a capture in its own scope, so the line of the first refusal cannot
        // satisfy the check of the second.
        DebugCapture debug;
        EXPECT_EQ(BuildNatReq(&bodyLength, nullptr, output.data()), 0);
        EXPECT_EQ(debug.Text(), "BuildNatReq param error");
    }
    {
        DebugCapture debug;
        EXPECT_EQ(BuildNatReq(&bodyLength, "", nullptr), 0);
        EXPECT_EQ(debug.Text(), "BuildNatReq param error");
    }
    EXPECT_EQ(bodyLength, 1234);
    EXPECT_EQ(output, FilledOutput());
}

struct LengthLimitCase {
    std::string serial;
    // Whether the body for this serial fits. An accepted case has to reach the limit exactly,
    // because the test expects a length of 960 for it.
    bool accepted;
};

void PrintTo(const LengthLimitCase& limitCase, std::ostream* out)
{
    *out << CaseLabel(limitCase.serial);
}

class BuildNatReqLimitTest : public ::testing::TestWithParam<LengthLimitCase> {};

// The body is 85 bytes plus the escaped serial, and may have at most 960.
TEST_P(BuildNatReqLimitTest, AcceptsBodiesUpTo960Bytes)
{
    DebugCapture debug;
    Output output = FilledOutput();
    int32_t bodyLength = 1234;
    const int32_t result = BuildNatReq(&bodyLength, GetParam().serial.c_str(), output.data());
    if (GetParam().accepted) {
        ASSERT_EQ(result, 1);
        EXPECT_EQ(bodyLength, 960);
        EXPECT_EQ(output[960], '\0');
        EXPECT_EQ(output[961], '#');
        EXPECT_EQ(debug.Text(), "");
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(debug.Text(), "BuildNatReq body too long");
        EXPECT_EQ(bodyLength, 1234);
        // A refused serial leaves no partial body behind: the buffer still equals a fresh fill,
        // and the length keeps its marker.
        EXPECT_EQ(output, FilledOutput());
    }
}

// The accepted cases give 85 + 875 = 960, once from plain characters and once from 175 * 5 escaped
// bytes. One more character makes 961 and is refused. The serial of 5000 characters is longer than
// the whole output buffer, so it would overrun the array if the limit were checked only after
// writing.
INSTANTIATE_TEST_SUITE_P(
    Limit, BuildNatReqLimitTest,
    ::testing::Values(LengthLimitCase{std::string(875, 'x'), true},
                      LengthLimitCase{std::string(876, 'x'), false},
                      // Escaping counts: 175 ampersands are written as 875 bytes.
                      LengthLimitCase{std::string(175, '&'), true},
                      LengthLimitCase{std::string(175, '&') + "x", false},
                      LengthLimitCase{std::string(5000, 'x'), false}));

TEST(BuildNatReqTest, NoByteOrderMarkAndNoCarriageReturn)
{
    Output output = FilledOutput();
    int32_t bodyLength = 0;
    ASSERT_EQ(BuildNatReq(&bodyLength, "serial", output.data()), 1);
    const std::string body(output.data(), static_cast<std::size_t>(bodyLength));
    // Searching backwards from position 0 can match only at the very start, so bytes in front of
    // the declaration would fail this.
    EXPECT_EQ(body.rfind("<?xml", 0), 0u);
    // The serial holds no carriage return, so one found here could only come from the line ends of
    // the fixed text.
    EXPECT_EQ(body.find('\r'), std::string::npos);
}

}  // namespace
