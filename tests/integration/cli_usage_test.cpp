// natwick's command line: what it refuses, with status 2 and the usage,
// --help and --version; and the texts it echoes when it refuses them, made
// safe for a JSON reader and for a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"

namespace cli_test {
namespace {

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

// The refusal is on stderr; with --json, stdout has it too as the one JSON
// object, every key of a result null but the error.
void ExpectJsonRefusal(const ProcessOutput& run, const std::string& reason)
{
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err, reason)) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, kFailureKeys);
    for (const std::string& key : kSuccessKeys) {
        EXPECT_TRUE(IsNull(object, key)) << key << " in " << run.out;
    }
    EXPECT_TRUE(Contains(Text(object, "error"), reason)) << run.out;
}

TEST_P(CliUsage, RefusesWithStatusTwoBeforeAnyDetection)
{
    const ProcessOutput run = RunProcess(Cli(GetParam().arguments));
    std::vector<std::string> jsonArguments = GetParam().arguments;
    jsonArguments.insert(jsonArguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(jsonArguments));

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("natwick: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage: natwick"), std::string::npos) << run.err;
    EXPECT_LT(run.elapsed.count(), 3000);
    ExpectJsonRefusal(json, GetParam().reason);
}

// --json counts wherever it stands among the options, even after the fault.
TEST(CliUsage, JsonAfterTheFaultyArgumentStillGetsJson)
{
    ExpectJsonRefusal(RunProcess(Cli({"--bogus", "--json", "127.0.0.1", "127.0.0.2"})),
                      "unknown option \"--bogus\"");
    ExpectJsonRefusal(RunProcess(Cli({"127.0.0.1", "127.0.0.2", "127.0.0.3", "--json"})),
                      "too many arguments");
}

const std::string kLongText(300, '1');
const std::string kLongLabel(63, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cli, CliUsage,
    ::testing::Values(
        UsageCase{"NoArguments", {}, "missing SERVER1 and SERVER2"},
        UsageCase{"OneServer", {"127.0.0.1"}, "missing SERVER2"},
        UsageCase{"ThreeServers", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "too many arguments"},
        UsageCase{"UnknownFlag", {"--bogus", "127.0.0.1", "127.0.0.2"}, "unknown option"},
        UsageCase{"PortZero", {"127.0.0.1:0", "127.0.0.2"}, "bad port \"0\""},
        UsageCase{"PortTooLarge",
                  {"127.0.0.1:65536", "127.0.0.2"},
                  "bad port \"65536\": a port is a number from 1 to 65535"},
        UsageCase{"PortTooLong", {"127.0.0.1", "127.0.0.2:0003479"}, "bad port"},
        UsageCase{"PortNotANumber", {"127.0.0.1:abc", "127.0.0.2"}, "bad port"},
        UsageCase{"PortEmpty", {"127.0.0.1:", "127.0.0.2"}, "bad port \"\""},
        UsageCase{"PortSigned", {"127.0.0.1:+80", "127.0.0.2"}, "bad port"},
        UsageCase{"PortNegative", {"127.0.0.1", "127.0.0.2:-1"}, "bad port"},
        UsageCase{"BadIpv4", {"300.1.1.1", "127.0.0.2"}, "bad SERVER1 address \"300.1.1.1\""},
        // Host names are resolved, but only a text written as a host name is one.
        UsageCase{"NameWithBadCharacter",
                  {"bad_name.natwick.test", "127.0.0.2"},
                  "bad SERVER1 address \"bad_name.natwick.test\": expected a host name"},
        UsageCase{
            "NameWithEmptyLabel", {"127.0.0.1", "two..natwick.test:3479"}, "bad SERVER2 address"},
        UsageCase{"NameWithHyphenAtALabelsEnd",
                  {"one-.natwick.test", "127.0.0.2"},
                  "bad SERVER1 address"},
        UsageCase{"NameLabelTooLong",
                  {std::string(64, 'a') + ".test", "127.0.0.2"},
                  "bad SERVER1 address"},
        // 254 characters without a final dot: one more than a name may have.
        UsageCase{"NameTooLong",
                  {kLongLabel + "." + kLongLabel + "." + kLongLabel + "." + kLongLabel.substr(1),
                   "127.0.0.2"},
                  "bad SERVER1 address"},
        UsageCase{
            "NameInBrackets", {"[one.natwick.test]:3478", "127.0.0.2"}, "IPv6 address in brackets"},
        UsageCase{"NameAllDigitsAtTheEnd", {"127.0.0.1", "one.natwick.404"}, "bad SERVER2 address"},
        UsageCase{"TwoColonsNotIpv6", {"1.2.3.4:5:6", "127.0.0.2"}, "bad SERVER1 address"},
        UsageCase{"EmptyServer", {"", "127.0.0.2"}, "bad server address"},
        UsageCase{"OverlongServer", {kLongText, "127.0.0.2"}, "bad server address"},
        UsageCase{"UnclosedBracket", {"[::1", "::1"}, "missing ']'"},
        UsageCase{"JunkAfterBracket", {"[::1]x", "::1"}, "expected ':PORT'"},
        UsageCase{"Ipv4InBrackets", {"[127.0.0.1]:3478", "127.0.0.2"}, "IPv6 address in brackets"},
        UsageCase{"MixedServerFamilies", {"::1", "127.0.0.2"}, "both be IPv4 or both be IPv6"},
        // -4 and -6 force a family: one numeric address of the other is refused.
        UsageCase{
            "FourAndSix", {"-4", "-6", "127.0.0.1", "127.0.0.2"}, "-4 and -6 exclude each other"},
        UsageCase{"FourWithIpv6Server",
                  {"-4", "one.natwick.test", "::1"},
                  "-4 asks for IPv4, but SERVER2 ::1 is an IPv6 address"},
        UsageCase{"SixWithIpv4Server",
                  {"127.0.0.1", "two.natwick.test", "-6"},
                  "-6 asks for IPv6, but SERVER1 127.0.0.1 is an IPv4 address"},
        UsageCase{"SixWithIpv4Local",
                  {"-6", "--local", "127.0.0.1", "one.natwick.test", "two.natwick.test"},
                  "-6 asks for IPv6, but the local address 127.0.0.1 is an IPv4 address"},
        UsageCase{"LocalWithoutValue",
                  {"127.0.0.1", "127.0.0.2", "--local"},
                  "--local needs an IP address"},
        UsageCase{"LocalNotAnAddress",
                  {"--local", "nope", "127.0.0.1", "127.0.0.2"},
                  "bad local address \"nope\""},
        UsageCase{"LocalEmpty", {"--local=", "127.0.0.1", "127.0.0.2"}, "bad local address"},
        UsageCase{"LocalOverlong",
                  {"--local", kLongText.substr(0, 64), "127.0.0.1", "127.0.0.2"},
                  "bad local address"},
        UsageCase{"LocalTwice",
                  {"--local", "127.0.0.1", "--local", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
                  "--local given twice"},
        UsageCase{"LocalFamilyDiffers",
                  {"--local", "::1", "127.0.0.1", "127.0.0.2"},
                  "the local address and the servers"},
        // The wildcard never equals the address a server reports, so every
        // path would look translated. (Port 9 of loopback, should the refusal
        // ever fail: nothing of this project listens there.)
        UsageCase{"LocalWildcardIpv4",
                  {"--local", "0.0.0.0", "127.0.0.1:9", "127.0.0.2:9"},
                  "bad local address \"0.0.0.0\": a wildcard address"},
        UsageCase{
            "LocalWildcardIpv6", {"--local", "::", "[::1]:9", "[::1]:9"}, "a wildcard address"},
        UsageCase{"LocalWildcardSpelledOut",
                  {"--local=0:0::0", "[::1]:9", "[::1]:9"},
                  "a wildcard address"},
        UsageCase{"LocalWildcardMapped",
                  {"--local", "::ffff:0.0.0.0", "[::1]:9", "[::1]:9"},
                  "a wildcard address"}),
    CaseName<UsageCase>);

TEST(CliUsage, HelpPrintsUsageOnStdout)
{
    const ProcessOutput run = RunProcess(Cli({"--help"}));

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("Usage: natwick [--local IP] [--json] [--verbose] SERVER1[:PORT] "
                            "SERVER2[:PORT]\n",
                            0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("--json"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(CliUsage, VersionPrintsTheProjectVersion)
{
    const ProcessOutput run = RunProcess(Cli({"--version"}));

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "natwick " NATWICK_PROJECT_VERSION "\n");
    EXPECT_EQ(run.err, "");
}

// Texts from the command line, echoed: the JSON object keeps valid UTF-8 as
// it is, writes U+FFFD for each ill-formed part (the longest piece that
// could have begun a character) and escapes control characters; standard
// error keeps valid UTF-8 too and writes the bytes of control characters and
// ill-formed parts as \xNN, a backslash doubled. Each text is refused as
// SERVER1 (none is a host name), which echoes it.
struct EchoCase : NamedCase<EchoCase> {
    std::string argument;
    std::string json;     // between the quotes in the JSON text
    std::string decoded;  // what a JSON reader reads back
    std::string shown;    // on stderr
};

class CliEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(CliEcho, JsonKeepsUtf8AndStderrShowsNoControlByte)
{
    const EchoCase& echo = GetParam();
    const ProcessOutput run = RunProcess(Cli({"--json", echo.argument, "127.0.0.2"}));

    EXPECT_EQ(run.exitCode, 2);
    const std::string reason = ": expected a host name or a numeric IPv4 or IPv6 address";
    EXPECT_NE(run.out.find("\"error\":\"bad SERVER1 address \\\"" + echo.json + "\\\"" + reason),
              std::string::npos)
        << run.out;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "error"), "bad SERVER1 address \"" + echo.decoded + "\"" + reason);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "natwick: bad SERVER1 address \"" + echo.shown + "\"" + reason + "\n")
        << run.err;
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string Replaced(const std::string& before, int count, const std::string& after)
{
    std::string text = before;
    for (int i = 0; i < count; ++i) {
        text += kReplacement;
    }
    return text + after;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliEcho,
    ::testing::Values(
        EchoCase{"TwoByteLetter", "caf\xC3\xA9.test", "caf\xC3\xA9.test", "caf\xC3\xA9.test",
                 "caf\xC3\xA9.test"},
        EchoCase{"ThreeByteSign", "\xE2\x82\xAC.test", "\xE2\x82\xAC.test", "\xE2\x82\xAC.test",
                 "\xE2\x82\xAC.test"},
        EchoCase{"FourByteEmoji", "\xF0\x9F\x98\x80.test", "\xF0\x9F\x98\x80.test",
                 "\xF0\x9F\x98\x80.test", "\xF0\x9F\x98\x80.test"},
        EchoCase{"LargestCodePoint", "a\xF4\x8F\xBF\xBF", "a\xF4\x8F\xBF\xBF", "a\xF4\x8F\xBF\xBF",
                 "a\xF4\x8F\xBF\xBF"},
        EchoCase{"OverlongTwoBytes",
                 "a\xC0\xAF"
                 "b",
                 Replaced("a", 2, "b"), Replaced("a", 2, "b"), "a\\xc0\\xafb"},
        EchoCase{"OverlongThreeBytes",
                 "a\xE0\x80\xAF"
                 "b",
                 Replaced("a", 3, "b"), Replaced("a", 3, "b"), "a\\xe0\\x80\\xafb"},
        EchoCase{"OverlongFourBytes", "a\xF0\x8F\xBF\xBF", Replaced("a", 4, ""),
                 Replaced("a", 4, ""), "a\\xf0\\x8f\\xbf\\xbf"},
        EchoCase{"TruncatedAtTheEnd", "a\xE2\x82", Replaced("a", 1, ""), Replaced("a", 1, ""),
                 "a\\xe2\\x82"},
        EchoCase{"TruncatedBeforeAscii",
                 "a\xF0\x9F\x98"
                 "b",
                 Replaced("a", 1, "b"), Replaced("a", 1, "b"), "a\\xf0\\x9f\\x98b"},
        EchoCase{"HighSurrogate",
                 "a\xED\xA0\x80"
                 "b",
                 Replaced("a", 3, "b"), Replaced("a", 3, "b"), "a\\xed\\xa0\\x80b"},
        EchoCase{"LowSurrogate",
                 "a\xED\xBF\xBF"
                 "b",
                 Replaced("a", 3, "b"), Replaced("a", 3, "b"), "a\\xed\\xbf\\xbfb"},
        EchoCase{"PastTheLastCodePoint", "a\xF4\x90\x80\x80", Replaced("a", 4, ""),
                 Replaced("a", 4, ""), "a\\xf4\\x90\\x80\\x80"},
        EchoCase{"StrayBytes",
                 "a\x80"
                 "b\xFF",
                 Replaced("a", 1, "b" + kReplacement), Replaced("a", 1, "b" + kReplacement),
                 "a\\x80b\\xff"},
        EchoCase{"EscapeSequence", "a\x1B[2Jb", "a\\u001b[2Jb", "a\x1B[2Jb", "a\\x1b[2Jb"},
        EchoCase{"TabAndNewline", "a\tb\nc", "a\\u0009b\\u000ac", "a\tb\nc", "a\\x09b\\x0ac"},
        EchoCase{"Delete",
                 "a\x7F"
                 "b",
                 "a\\u007fb",
                 "a\x7F"
                 "b",
                 "a\\x7fb"},
        // U+009B, the eight-bit control sequence introducer, valid UTF-8.
        EchoCase{"C1Control",
                 "a\xC2\x9B"
                 "b",
                 "a\\u009bb",
                 "a\xC2\x9B"
                 "b",
                 "a\\xc2\\x9bb"},
        EchoCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c", "a\"b\\\\c"}),
    CaseName<EchoCase>);

// The option parser echoes what it refuses the same way.
TEST(CliEcho, AnUnknownOptionIsEchoedWithoutItsControlBytes)
{
    const ProcessOutput run = RunProcess(Cli({"--json", "--x\x1B]0;title\x07", "a", "b"}));

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "natwick: unknown option \"--x\\x1b]0;title\\x07\"\n")
        << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "error"), "unknown option \"--x\x1B]0;title\x07\"");
    EXPECT_NE(run.out.find("--x\\u001b]0;title\\u0007"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace cli_test
