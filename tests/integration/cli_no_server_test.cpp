// natwick when no answer comes at all: the first test goes unanswered,
// which takes five seconds, and one more request to SERVER1 tells a closed
// port (nothing listens: exit 3) from a peer that drops everything (UDP
// blocked stays the result).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "integration/cli_detection_support.h"
#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"
#include "integration/scripted_responder.h"
#include "protocol/framing.h"
#include "support/closed_port.h"

namespace cli_test {
namespace {

using scripted::Endpoint;
using scripted::ScriptedResponder;

// The sentence under the type line once SERVER1's host answered "port
// unreachable": no server there, but UDP got through.
std::string NoServerMeaning(const std::string& server1)
{
    return "No server listens at " + server1 +
           ", but UDP reached its host (it answered \"port unreachable\").";
}

// Whether a socket can be bound to ::1.
bool HasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound =
        fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return bound;
}

struct NoServerCase : NamedCase<NoServerCase> {
    bool json;
    bool ipv6;
};

class CliNoServer : public ::testing::TestWithParam<NoServerCase> {};

// Nothing listens at SERVER1 on loopback: after the detection's UDP blocked
// result, the probe hears the closed port's ICMP port unreachable, and the
// client says that nothing listens there and exits with 3. stderr is a
// terminal here: the progress line shows in text mode only, and is cleared
// before the messages.
TEST_P(CliNoServer, SaysThatNothingListensAndExitsWithThree)
{
    const NoServerCase& mode = GetParam();
    if (mode.ipv6 && !HasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    const std::string portText = std::to_string(test_support::kClosedUdpPort);
    const std::string server1 = (mode.ipv6 ? "[::1]:" : "127.0.0.1:") + portText;
    const std::string server2 = (mode.ipv6 ? "[::1]:" : "127.0.0.2:") + portText;
    std::vector<std::string> arguments = {server1, server2};
    if (mode.json) {
        arguments.insert(arguments.begin(), "--json");
    }
    RunOptions options;
    options.stderrIsTerminal = true;
    const ProcessOutput run = RunProcess(Cli(arguments), options);

    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_GE(run.elapsed.count(), 4000);
    EXPECT_TRUE(Contains(run.err, "natwick: no answer from " + server1 + ": ")) << run.err;
    EXPECT_TRUE(Contains(run.err, kBlockedHint)) << run.err;
    EXPECT_TRUE(Contains(run.err, "natwick: no server at " + server1 + ": " + kNothingListens))
        << run.err;
    if (mode.json) {
        EXPECT_FALSE(Contains(run.err, "detecting")) << run.err;
        JsonObject object;
        ASSERT_TRUE(ParseOutput(run.out, &object));
        EXPECT_EQ(object.keys, kFailureKeys);
        EXPECT_EQ(Text(object, "type"), "udp_blocked");
        EXPECT_EQ(Integer(object, "type_code"), 7);
        EXPECT_EQ(Text(object, "p2p"), "no_udp");
        EXPECT_TRUE(IsNull(object, "public_ip"));
        EXPECT_EQ(Text(object, "server1"), server1);
        EXPECT_EQ(Text(object, "server2"), server2);
        EXPECT_EQ(Integer(object, "status"), 0);
        EXPECT_EQ(Text(object, "error"), "no server at " + server1);
        EXPECT_GE(Integer(object, "elapsed_ms"), 4000);
        return;
    }
    EXPECT_EQ(run.out,
              ResultText(7, "UDP blocked", NoServerMeaning(server1), "unknown", server1, server2));
    EXPECT_EQ(run.err.rfind("\rdetecting NAT type... 1s", 0), 0u) << run.err;
    EXPECT_TRUE(Contains(run.err, "\rdetecting NAT type... 4s")) << run.err;
    // Cleared before the messages: blanks over the last line shown, and back to its start.
    const std::size_t lastLine = run.err.rfind("\rdetecting");
    ASSERT_NE(lastLine, std::string::npos);
    const std::size_t lastLength = run.err.find('\r', lastLine + 1) - lastLine - 1;
    EXPECT_EQ(run.err.substr(lastLine + 1 + lastLength, lastLength + 2 + 9),
              "\r" + std::string(lastLength, ' ') + "\rnatwick: ")
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cli, CliNoServer,
                         ::testing::Values(NoServerCase{"Text", false, false},
                                           NoServerCase{"Json", true, false},
                                           NoServerCase{"Ipv6Json", true, true}),
                         CaseName<NoServerCase>);

// The same datagram with its sequence word cleared.
scripted::Datagram WithoutSequence(scripted::Datagram datagram)
{
    if (datagram.size() >= NAT_OFFSET_SEQUENCE + 4) {
        WriteHeaderWord(datagram.data(), NAT_OFFSET_SEQUENCE, 0);
    }
    return datagram;
}

// A peer that drops everything: the responder's sockets are bound and never
// answer, so no port unreachable comes back. After the detection exactly one
// more request reaches SERVER1, from a socket of its own: the detection's
// first request, but for the sequence word. The client waits the probe's
// 300 ms and keeps the result, UDP blocked, with exit 0 and the hint.
TEST(CliSilentServer, ProbesOnceFromAFreshSocketAndKeepsTheResult)
{
    ScriptedResponder responder;
    std::vector<std::string> arguments = ServerArguments(responder);
    arguments.insert(arguments.begin(), "--json");

    const ProcessOutput run = RunProcess(Cli(arguments));
    responder.Stop();

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, kBlockedHint)) << run.err;
    EXPECT_FALSE(Contains(run.err, kNothingListens)) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, kSuccessKeys);
    EXPECT_EQ(Text(object, "type"), "udp_blocked");
    // elapsed_ms covers the detection only; the probe's wait comes after it.
    EXPECT_GE(run.elapsed.count() - Integer(object, "elapsed_ms"), 300);

    const std::vector<scripted::SeenRequest> requests = responder.Requests();
    ASSERT_GE(requests.size(), 2u);
    std::map<uint16_t, int> perSender;
    for (const scripted::SeenRequest& request : requests) {
        EXPECT_EQ(request.arrival, Endpoint::kPrimary);
        EXPECT_EQ(request.command, NAT_CMD_MAPPING_REQ);
        ++perSender[request.senderPort];
    }
    const scripted::SeenRequest& probe = requests.back();
    const scripted::SeenRequest& firstTest = requests.front();
    ASSERT_EQ(perSender.size(), 2u);
    EXPECT_EQ(perSender[probe.senderPort], 1);
    EXPECT_NE(probe.senderPort, firstTest.senderPort);
    EXPECT_EQ(WithoutSequence(probe.bytes), WithoutSequence(firstTest.bytes));
}

}  // namespace
}  // namespace cli_test
