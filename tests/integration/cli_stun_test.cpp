// natwick --stun as a user runs it on loopback: with bad command lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"

namespace cli_test {
namespace {

class CliStunUsage : public ::testing::TestWithParam<UsageCase> {};

// Refused before anything is sent; with --json the object has --stun's keys.
TEST_P(CliStunUsage, RefusesWithStatusTwo)
{
    const ProcessOutput run = RunProcess(Cli(GetParam().arguments));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, GetParam().reason)) << run.err;

    std::vector<std::string> arguments = GetParam().arguments;
    arguments.insert(arguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(arguments));
    EXPECT_EQ(json.exitCode, 2);
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_TRUE(Contains(Text(object, "error"), GetParam().reason)) << json.out;
    EXPECT_TRUE(IsNull(object, "protocol")) << json.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliStunUsage,
    ::testing::Values(
        UsageCase{"WithServer2",
                  {"--stun", "127.0.0.1", "127.0.0.2"},
                  "--stun takes one SERVER, whose answers give its other address: no SERVER2 "
                  "\"127.0.0.2\""},
        UsageCase{"ReportWithServer2",
                  {"--stun", "--report", "127.0.0.1", "127.0.0.2"},
                  "no SERVER2 \"127.0.0.2\""},
        UsageCase{"WithAltPort",
                  {"--stun", "--report", "--alt-port", "3479", "127.0.0.1"},
                  "--alt-port does not go with --stun"},
        UsageCase{"NoServer", {"--stun"}, "missing SERVER"},
        UsageCase{"LifetimeAndReport",
                  {"--stun", "--lifetime", "--report", "127.0.0.1"},
                  "--lifetime and --report exclude each other"},
        UsageCase{"MaxWithoutLifetime",
                  {"--stun", "--max", "5", "127.0.0.1"},
                  "--max belongs to --lifetime"},
        UsageCase{"BadPort", {"--stun", "127.0.0.1:0"}, "bad port \"0\""}),
    CaseName<UsageCase>);

}  // namespace
}  // namespace cli_test
