// natwick with servers given by name: which addresses it takes, by family,
// SERVER1's order, --local, -4 and -6, and why it refuses a name before
// anything is sent. The names come from cli_hosts_file.h.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/cli_detection_support.h"
#include "integration/cli_hosts_file.h"
#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"
#include "integration/scripted_responder.h"

namespace cli_test {
namespace {

using scripted::Endpoint;
using scripted::ScriptedResponder;

struct NameCase : NamedCase<NameCase> {
    // Before the servers' own text: {P} stands for the server's first port
    // and {Q} for the port of SERVER2 given to the client.
    std::vector<std::string> arguments;
    const char* server1;  // null when resolving fails
    const char* server2;
    const char* error;  // the reason, when resolving fails
};

class CliServerNames : public CliAgainstServer, public ::testing::WithParamInterface<NameCase> {
protected:
    std::string WithPorts(std::string text) const
    {
        const std::string ports[2] = {std::to_string(server_.Endpoints().at(0).port),
                                      std::to_string(server_.Endpoints().at(3).port)};
        const char* const marks[2] = {"{P}", "{Q}"};
        for (int i = 0; i < 2; ++i) {
            for (std::size_t at = text.find(marks[i]); at != std::string::npos;
                 at = text.find(marks[i])) {
                text.replace(at, 3, ports[i]);
            }
        }
        return text;
    }
};

// Text and JSON side by side: the addresses used are shown, or resolving
// fails with exit 1 and the reason before anything is sent.
TEST_P(CliServerNames, ResolvesTheServersAndShowsTheAddressesUsed)
{
    const NameCase& names = GetParam();
    if (!HostsFile::Readable()) {
        GTEST_SKIP() << HostsFile::kUnreadable;
    }
    const HostsFile hosts(kTestHosts);
    RunOptions options;
    options.environment = hosts.Environment();
    std::vector<std::string> arguments;
    for (const std::string& argument : names.arguments) {
        arguments.push_back(WithPorts(argument));
    }
    auto textRun = std::async(std::launch::async,
                              [&, arguments] { return RunProcess(Cli(arguments), options); });
    arguments.insert(arguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(arguments), options);
    const ProcessOutput text = textRun.get();

    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object)) << json.err;
    if (names.server1 == nullptr) {
        const std::string error = names.error;
        EXPECT_EQ(text.exitCode, 1);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "natwick: " + error + "\n");
        EXPECT_EQ(json.exitCode, 1);
        EXPECT_EQ(object.keys, kFailureKeys);
        EXPECT_EQ(Text(object, "error"), error);
        EXPECT_TRUE(IsNull(object, "server1") && IsNull(object, "status")) << json.out;
        return;
    }
    const std::string server1 = WithPorts(names.server1);
    const std::string server2 = WithPorts(names.server2);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out,
              ResultText(5, "Open internet", kOpenMeaning, "127.0.0.1", server1, server2));
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(object.keys, kSuccessKeys);
    EXPECT_EQ(Text(object, "server1"), server1);
    EXPECT_EQ(Text(object, "server2"), server2);
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "type"), "open_internet");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliServerNames,
    ::testing::Values(
        NameCase{"BothServers",
                 {"one.natwick.test:{P}", "two.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // both1 and both2 list ::1 first: the family decides, not the order.
        NameCase{"SecondOfTheFirstsFamily",
                 {"127.0.0.1:{P}", "both2.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        NameCase{"FirstOfTheLocalFamily",
                 {"--local", "127.0.0.1", "both1.natwick.test:{P}", "two.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        NameCase{"FirstOfTheNumericSecondsFamily",
                 {"both1.natwick.test:{P}", "127.0.0.2:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // both1 (::1 first, then 127.0.0.1) with two (127.0.0.2 only): IPv6
        // comes first but SERVER2 lacks it, so both are taken in IPv4.
        NameCase{"FirstFamilyThatBothHave",
                 {"both1.natwick.test:{P}", "two.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // SERVER1's order decides, not SERVER2's (both2 lists ::1 first).
        NameCase{"FamilyInTheFirstsOrder",
                 {"ipv4first.natwick.test:{P}", "both2.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // Both have IPv6 first; -4 takes them in IPv4.
        NameCase{"FourForcesIpv4",
                 {"-4", "both1.natwick.test:{P}", "both2.natwick.test:{Q}"},
                 "127.0.0.1:{P}",
                 "127.0.0.2:{Q}",
                 nullptr},
        // The family is named only when none is common.
        NameCase{"SixWithoutIpv6OnTheSecond",
                 {"-6", "both1.natwick.test:{P}", "two.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER2 \"two.natwick.test\" has no usable IPv6 address to match -6 (it "
                 "resolves to 127.0.0.2)"},
        NameCase{"NoFamilyInCommon",
                 {"six.natwick.test:{P}", "two.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER2 \"two.natwick.test\" has no usable IPv6 address to match SERVER1 ::1 "
                 "(it resolves to 127.0.0.2)"},
        NameCase{"NumericSecondsFamilyMissingOnTheFirst",
                 {"six.natwick.test:{P}", "127.0.0.2:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER1 \"six.natwick.test\" has no usable IPv4 address to match SERVER2 "
                 "127.0.0.2 (it resolves to ::1)"},
        NameCase{"SecondWithoutTheFirstsFamily",
                 {"127.0.0.1:{P}", "six.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER2 \"six.natwick.test\" has no usable IPv4 address to match SERVER1 "
                 "127.0.0.1 (it resolves to ::1)"},
        NameCase{"FirstWithoutTheLocalFamily",
                 {"--local", "127.0.0.1", "six.natwick.test:{P}", "two.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER1 \"six.natwick.test\" has no usable IPv4 address to match --local "
                 "127.0.0.1 (it resolves to ::1)"},
        // A name that a blocking hosts file sends to 0.0.0.0 reaches no server.
        NameCase{"OnlyTheWildcard",
                 {"zero.natwick.test:{P}", "two.natwick.test:{Q}"},
                 nullptr,
                 nullptr,
                 "SERVER1 \"zero.natwick.test\" has no usable address (it resolves to 0.0.0.0)"}),
    CaseName<NameCase>);

// -6 takes the IPv6 address of a name that lists its IPv4 address first,
// which would be taken without it.
TEST(CliServerNamesIpv6, SixTakesTheIpv6AddressOfANameListedIpv4First)
{
    if (!HostsFile::Readable()) {
        GTEST_SKIP() << HostsFile::kUnreadable;
    }
    std::unique_ptr<ScriptedResponder> responder;
    try {
        responder = std::make_unique<ScriptedResponder>(scripted::Loopback::kIpv6);
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "no IPv6 loopback: " << error.what();
    }
    Follow({Sender(), Sender(), kSilent, kSilent}, responder.get());
    const HostsFile hosts(kTestHosts);
    RunOptions options;
    options.environment = hosts.Environment();
    const std::string port1 = std::to_string(responder->Port(Endpoint::kPrimary));
    const std::string port2 = std::to_string(responder->Port(Endpoint::kSecondary));

    const ProcessOutput run = RunProcess(
        Cli({"--json", "-6", "ipv4first.natwick.test:" + port1, "ipv4first.natwick.test:" + port2}),
        options);

    EXPECT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "server1"), "[::1]:" + port1);
    EXPECT_EQ(Text(object, "server2"), "[::1]:" + port2);
    EXPECT_EQ(Text(object, "local_ip"), "::1");
    EXPECT_EQ(Text(object, "type"), "open_internet");
}

}  // namespace
}  // namespace cli_test
