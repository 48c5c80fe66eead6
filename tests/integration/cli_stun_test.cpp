// natwick --stun as a user runs it on loopback: against natwick-server's own
// STUN (its two addresses and ports, RFC 5780) in each mode, as text and as
// JSON; against a STUN responder of the test's own that answers every
// request from where it was sent, change requests too (never a full cone);
// against a port where nothing listens; and with bad command lines. The
// namespace tests (tests/stun_servers) run it against coturn and stund.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/cli_hosts_file.h"
#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"
#include "integration/scripted_responder.h"
#include "server_process.h"
#include "support/closed_port.h"
#include "support/stun_datagram.h"
#include "support/system_socket.h"

namespace cli_test {
namespace {

// A detection's keys and, with --stun, the three that follow server2.
const std::vector<std::string> kStunDetectionKeys = {
    "type",    "type_code",   "p2p",       "public_ip",  "local_ip",
    "server1", "server2",     "protocol",  "stun_other", "stun_other_reason",
    "status",  "status_name", "elapsed_ms"};

std::vector<std::string> StunReportKeys()
{
    std::vector<std::string> keys = kReportKeys;
    const auto server2 = std::find(keys.begin(), keys.end(), "server2");
    keys.insert(server2 + 1, {"protocol", "stun_other", "stun_other_reason"});
    return keys;
}

const std::vector<std::string> kStunLifetimeKeys = {
    "lower_s",        "upper_s",   "keepalive_ms", "untranslated", "inconsistent", "rungs",
    "rungs_answered", "public_ip", "public_port",  "local_ip",     "local_port",   "server",
    "protocol",       "status",    "status_name",  "elapsed_ms"};

// natwick-server on 127.0.0.1 and 127.0.0.2 with ports P and Q that the
// system chose; it answers STUN on each of its four sockets.
class CliStunAgainstServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.WaitUntilListening()) << server_.Errors(); }

    // A:P, the one address that --stun is given.
    std::string Server() const { return server_.Endpoints().at(0).text; }
    // B:Q, which the server names in OTHER-ADDRESS.
    std::string Other() const
    {
        return server_.Endpoints().at(2).host + ":" +
               std::to_string(server_.Endpoints().at(1).port);
    }

    test_support::ServerProcess server_{NATWICK_SERVER_BINARY,
                                        {"--primary", "127.0.0.1", "--secondary", "127.0.0.2",
                                         "--port", "0", "--alt-port", "0", "--workers", "1"}};
};

TEST_F(CliStunAgainstServer, ReportsTheOpenPathAsJsonAndAsText)
{
    const ProcessOutput json = RunProcess(Cli({"--stun", "--report", "--json", Server()}));
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "");
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, StunReportKeys());
    EXPECT_EQ(Text(object, "type"), "open_internet");
    EXPECT_EQ(Text(object, "mapping"), "endpoint_independent");
    EXPECT_EQ(Text(object, "filtering"), "endpoint_independent");
    EXPECT_EQ(Text(object, "public_ip"), "127.0.0.1");
    EXPECT_EQ(Integer(object, "public_port"), Integer(object, "local_port"));
    EXPECT_EQ(Text(object, "server1"), Server());
    EXPECT_TRUE(IsNull(object, "server2"));
    EXPECT_EQ(Text(object, "protocol"), "rfc5780");
    EXPECT_EQ(Text(object, "stun_other"), Other());
    EXPECT_TRUE(IsNull(object, "stun_other_reason"));
    EXPECT_EQ(Text(object, "status_name"), "NAT_OK");
    EXPECT_EQ(Integer(object, "round_trips_lost"), 0);

    const ProcessOutput text = RunProcess(Cli({"--stun", "--report", Server()}));
    ASSERT_EQ(text.exitCode, 0) << text.err;
    for (const std::string& line :
         {std::string("NAT type: Open internet (5)"), std::string("Mapping: endpoint-independent"),
          std::string("Filtering: endpoint-independent"),
          "Server: " + Server() + " (STUN, RFC 5780)",
          "Other address: " + Other() + " (OTHER-ADDRESS)"}) {
        EXPECT_TRUE(HasLine(text.out, line)) << line << " in\n" << text.out;
    }
    EXPECT_FALSE(Contains(text.out, "Servers:")) << text.out;
    EXPECT_FALSE(Contains(text.out, "unknown")) << text.out;
}

TEST_F(CliStunAgainstServer, GivesTheTypeAsADetectionDoes)
{
    const ProcessOutput json = RunProcess(Cli({"--json", "--stun", Server()}));
    ASSERT_EQ(json.exitCode, 0) << json.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, kStunDetectionKeys);
    EXPECT_EQ(Text(object, "type"), "open_internet");
    EXPECT_EQ(Integer(object, "type_code"), 5);
    EXPECT_EQ(Text(object, "p2p"), "direct");
    EXPECT_EQ(Text(object, "public_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "protocol"), "rfc5780");
    EXPECT_EQ(Text(object, "stun_other"), Other());
    EXPECT_TRUE(IsNull(object, "server2"));

    const ProcessOutput text = RunProcess(Cli({"--stun", Server()}));
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out,
              "NAT type: Open internet (5)\n  Peers can reach this host directly.\n"
              "Public IP: 127.0.0.1\nServer: " +
                  Server() + " (STUN, RFC 5780)\nOther address: " + Other() + " (OTHER-ADDRESS)\n");
}

TEST_F(CliStunAgainstServer, MeasuresTheLifetimeByResponsePort)
{
    const ProcessOutput json =
        RunProcess(Cli({"--json", "--stun", "--lifetime", "--max", "2", Server()}));
    ASSERT_EQ(json.exitCode, 0) << json.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, kStunLifetimeKeys);
    EXPECT_EQ(Integer(object, "lower_s"), 2);
    EXPECT_TRUE(IsNull(object, "upper_s"));
    EXPECT_EQ(Integer(object, "rungs_answered"), 2);
    EXPECT_EQ(Text(object, "protocol"), "rfc5780");
    EXPECT_EQ(Text(object, "server"), Server());

    const ProcessOutput text = RunProcess(Cli({"--stun", "--lifetime", "--max", "2", Server()}));
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(HasLine(text.out, "Mapping lifetime: at least 2 s (every rung answered)"))
        << text.out;
    EXPECT_TRUE(HasLine(text.out, "Server: " + Server() + " (STUN, RFC 5780)")) << text.out;
}

// A server by name, resolved as every mode resolves it: the name is given,
// the numeric address it resolved to is the one used.
TEST_F(CliStunAgainstServer, ResolvesTheServersName)
{
    if (!HostsFile::Readable()) {
        GTEST_SKIP() << HostsFile::kUnreadable;
    }
    const HostsFile hosts(kTestHosts);
    RunOptions options;
    options.environment = hosts.Environment();
    const std::string byName = "one.natwick.test:" + std::to_string(server_.Endpoints().at(0).port);
    const ProcessOutput run = RunProcess(Cli({"--json", "--stun", byName}), options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "server1"), Server());
    EXPECT_EQ(Text(object, "type"), "open_internet");
    EXPECT_EQ(Text(object, "stun_other"), Other());
}

// The example of --help (which natwick(1) prints too), run as written but
// for the server's port: natwick-server answers STUN on its ports.
TEST_F(CliStunAgainstServer, RunsTheExampleOfTheHelp)
{
    const std::string help = RunProcess(Cli({"--help"})).out;
    const std::string prefix = "\n  natwick --stun ";
    const std::size_t start = help.find(prefix);
    ASSERT_NE(start, std::string::npos) << help;
    const std::string line = help.substr(start + 3, help.find('\n', start + 1) - start - 3);
    std::vector<std::string> arguments;
    std::istringstream words(line.substr(std::string("natwick ").size()));
    for (std::string word; words >> word;) {
        arguments.push_back(word == "127.0.0.1" ? Server() : word);
    }
    ASSERT_EQ(arguments.back(), Server()) << line;
    const ProcessOutput run = RunProcess(Cli(arguments));
    ASSERT_EQ(run.exitCode, 0) << line << "\n" << run.err;
    EXPECT_TRUE(HasLine(run.out, "Server: " + Server() + " (STUN, RFC 5780)")) << run.out;
}

// A STUN server on 127.0.0.1 and 127.0.0.2 that ignores CHANGE-REQUEST, as
// many public servers do: each socket answers every Binding request itself,
// naming the other socket in OTHER-ADDRESS, but for one with RESPONSE-PORT,
// which it does not know: that draws a 420 (RFC 8489 §14.13). Refusing, it
// answers every request with a 403 instead. It sends only to the senders of
// the requests it answers.
class IgnoringResponder {
public:
    explicit IgnoringResponder(bool refusing = false) : refusing_(refusing)
    {
        if (!first_.IsBound() || !second_.IsBound()) {
            throw std::runtime_error("the responder's sockets could not be bound");
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~IgnoringResponder()
    {
        stop_ = true;
        thread_.join();
    }
    IgnoringResponder(const IgnoringResponder&) = delete;
    IgnoringResponder& operator=(const IgnoringResponder&) = delete;

    std::string First() const { return "127.0.0.1:" + std::to_string(first_.Port()); }

private:
    void Serve()
    {
        std::vector<const test_support::UdpSocket*> sockets = {&first_, &second_};
        while (!stop_) {
            std::vector<bool> ready;
            if (!test_support::UdpSocket::WaitReadable(sockets, &ready, 50)) {
                return;
            }
            Answer(&first_, {"127.0.0.2", second_.Port()});
            Answer(&second_, {"127.0.0.1", first_.Port()});
        }
    }

    // An error response: ERROR-CODE (its class, its number, a reason) and
    // the attributes that follow it.
    static stun_wire::Bytes ErrorAnswer(const stun_wire::Parsed& request, uint8_t errorClass,
                                        uint8_t number, const std::string& reason,
                                        std::vector<stun_wire::Attribute> attributes)
    {
        stun_wire::Bytes code = {0, 0, errorClass, number};
        code.insert(code.end(), reason.begin(), reason.end());
        attributes.insert(attributes.begin(), {stun_wire::kErrorCode, code});
        return stun_wire::Message(stun_wire::kBindingError, request.transaction, attributes, true);
    }

    stun_wire::Bytes AnswerTo(const stun_wire::Parsed& request, const test_support::UdpPeer& sender,
                              const test_support::UdpPeer& other) const
    {
        if (refusing_) {
            return ErrorAnswer(request, 4, 3, "Forbidden", {});
        }
        if (stun_wire::Find(request, stun_wire::kResponsePort) != nullptr) {
            const stun_wire::Bytes unknown = {stun_wire::kResponsePort >> 8,
                                              stun_wire::kResponsePort & 0xFF};
            return ErrorAnswer(request, 4, 20, "Unknown Attribute",
                               {{stun_wire::kUnknownAttributes, unknown}});
        }
        return stun_wire::Message(
            stun_wire::kBindingSuccess, request.transaction,
            {{stun_wire::kXorMappedAddress,
              scripted::AddressValue(sender.address, sender.port, true, request.transaction)},
             {stun_wire::kOtherAddress,
              scripted::AddressValue(other.address, other.port, false, request.transaction)}},
            true);
    }

    void Answer(test_support::UdpSocket* socket, const test_support::UdpPeer& other) const
    {
        std::vector<uint8_t> datagram;
        test_support::UdpPeer sender;
        while (socket->Receive(&datagram, &sender)) {
            const stun_wire::Parsed request = stun_wire::Parse(datagram);
            if (request.ok && request.type == stun_wire::kBindingRequest) {
                const stun_wire::Bytes answer = AnswerTo(request, sender, other);
                socket->SendTo(answer.data(), answer.size(), sender);
            }
        }
    }

    const bool refusing_;
    test_support::UdpSocket first_{"127.0.0.1", 0};
    test_support::UdpSocket second_{"127.0.0.2", 0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Its answers to change requests come from the address the request went to:
// no change test is answered, so the path is no full cone and no open
// internet, and the filtering is not endpoint-independent.
TEST(CliStunIgnoringChangeRequests, IsNotReadAsAFullCone)
{
    IgnoringResponder responder;
    const ProcessOutput run = RunProcess(Cli({"--json", "--stun", "--report", responder.First()}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_NE(Text(object, "type"), "full_cone") << run.out;
    EXPECT_NE(Text(object, "type"), "open_internet") << run.out;
    EXPECT_NE(Text(object, "filtering"), "endpoint_independent") << run.out;
    EXPECT_EQ(Text(object, "protocol"), "rfc5780");
    EXPECT_EQ(Text(object, "public_ip"), "127.0.0.1");
}

// The lifetime needs RESPONSE-PORT: the control rung's probes draw a 420,
// which the client tells at once, as stund's answers to the rung's own port.
TEST(CliStunWithoutResponsePort, SaysTheServerDoesNotSupportIt)
{
    IgnoringResponder responder;
    const std::string message = "the server does not support RESPONSE-PORT";
    const ProcessOutput text =
        RunProcess(Cli({"--stun", "--lifetime", "--max", "2", responder.First()}));
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_TRUE(Contains(text.err, "NAT_ERR_STUN_NO_RESPONSE_PORT (-18): " + message)) << text.err;

    const ProcessOutput json =
        RunProcess(Cli({"--json", "--stun", "--lifetime", "--max", "2", responder.First()}));
    EXPECT_EQ(json.exitCode, 1);
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, WithError(kStunLifetimeKeys));
    EXPECT_EQ(Integer(object, "status"), -18);
    EXPECT_EQ(Text(object, "status_name"), "NAT_ERR_STUN_NO_RESPONSE_PORT");
    EXPECT_TRUE(Contains(Text(object, "error"), message)) << json.out;
    EXPECT_TRUE(IsNull(object, "lower_s"));
}

// A server that refuses every Binding request from here: the report fails
// with the STUN refusal's status, never reads UDP blocked.
TEST(CliStunRefusingServer, SaysTheServerRefusesBindingRequests)
{
    IgnoringResponder responder(true);
    const ProcessOutput run = RunProcess(Cli({"--json", "--stun", "--report", responder.First()}));
    EXPECT_EQ(run.exitCode, 1);
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Integer(object, "status"), -19);
    EXPECT_EQ(Text(object, "status_name"), "NAT_ERR_STUN_REFUSED");
    EXPECT_TRUE(IsNull(object, "type"));
    EXPECT_TRUE(Contains(Text(object, "error"),
                         "answered every Binding request with an error "
                         "response: it refuses them from here"))
        << run.out;
    EXPECT_TRUE(Contains(run.err, "report failed: NAT_ERR_STUN_REFUSED (-19)")) << run.err;
}

// Nothing listens: UDP blocked, and the probe that follows finds the port
// closed, with the words of a STUN server.
TEST(CliStunNoServer, SaysThatNoStunServerRunsThere)
{
    const std::string server = "127.0.0.1:" + std::to_string(test_support::kClosedUdpPort);
    const ProcessOutput run = RunProcess(Cli({"--stun", server}));
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_TRUE(HasLine(run.out, "NAT type: UDP blocked (7)")) << run.out;
    EXPECT_TRUE(Contains(run.err, "may not be a STUN server")) << run.err;
    EXPECT_TRUE(Contains(run.err, "that a STUN server runs there")) << run.err;
}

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
