// natwick --report as a user runs it: against the real natwick-server and
// against NATs imitated by the scripted responder on loopback, as text and
// as one JSON object, with good and bad command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integration/cli_hosts_file.h"
#include "integration/cli_json.h"
#include "integration/cli_process.h"
#include "integration/cli_support.h"
#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "server_process.h"
#include "support/closed_port.h"

namespace cli_test {
namespace {

using report_test::ImitatedNat;
using report_test::ImitateNat;
using scripted::Endpoint;
using scripted::Filter;
using scripted::ScriptedResponder;

// The report's arguments for a server on A and B with ports P and Q.
std::vector<std::string> ReportArguments(const std::string& a, uint16_t p, uint16_t q,
                                         const std::string& b)
{
    // The order matters to the callers: SERVER1 is element 3 and SERVER2 element 4, and both move
    // one place to the right once a test puts --json in front. Both servers get the port p, while
    // q goes only into --alt-port, where 0 skips that test. Address and port are joined with a
    // plain colon, so a and b must be IPv4 addresses; an IPv6 address would need brackets.
    return {"--report", "--alt-port", std::to_string(q), a + ":" + std::to_string(p),
            b + ":" + std::to_string(p)};
}

// Two clients run at the same time against one real server, one for each output form. Nothing
// translates addresses on loopback, so the expected type is open internet and the client's public
// and local addresses agree.
TEST(CliReportAgainstServer, PrintsEveryFieldAsJsonAndAsText)
{
    // Both ports are passed as 0, so the test cannot know them beforehand: it waits until the
    // server listens and only then reads the real ones from Endpoints().
    test_support::ServerProcess server(
        NATWICK_SERVER_BINARY, {"--primary", "127.0.0.1", "--secondary", "127.0.0.2", "--port", "0",
                                "--alt-port", "0", "--workers", "1"});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    const std::vector<test_support::ListeningEndpoint>& endpoints = server.Endpoints();
    // Endpoint 0 is A:P, endpoint 1 supplies the port Q and endpoint 2 the host B. B's own port is
    // not read, because ReportArguments gives both servers the port P.
    std::vector<std::string> arguments = ReportArguments(
        endpoints.at(0).host, endpoints.at(0).port, endpoints.at(1).port, endpoints.at(2).host);
    // Copied out before --json is inserted below, since the insertion moves both servers to other
    // indexes.
    const std::string server1 = arguments[3];
    const std::string server2 = arguments[4];
    // The lambda captures a copy of the arguments, so the insertion of --json below neither
    // changes this run's command line nor races with the thread that reads it.
    auto textRun =
        std::async(std::launch::async, [arguments] { return RunProcess(Cli(arguments)); });
    arguments.insert(arguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(arguments));
    const ProcessOutput text = textRun.get();

    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "");
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(object.keys, kReportKeys);
    EXPECT_EQ(Text(object, "type"), "open_internet");
    EXPECT_EQ(Integer(object, "type_code"), 5);
    EXPECT_EQ(Text(object, "p2p"), "direct");
    EXPECT_EQ(Text(object, "public_ip"), "127.0.0.1");
    // The local port differs from run to run, so the two fields are compared with each other. The
    // next check, that the local port is above 0, keeps two zeros from passing as a match.
    EXPECT_EQ(Integer(object, "public_port"), Integer(object, "local_port"));
    EXPECT_GT(Integer(object, "local_port"), 0);
    EXPECT_EQ(Text(object, "local_ip"), "127.0.0.1");
    EXPECT_EQ(Text(object, "server1"), server1);
    EXPECT_EQ(Text(object, "server2"), server2);
    EXPECT_EQ(Text(object, "mapping"), "endpoint_independent");
    EXPECT_EQ(Text(object, "filtering"), "endpoint_independent");
    EXPECT_EQ(Text(object, "hairpinning"), "yes");
    EXPECT_EQ(Text(object, "port_preservation"), "yes");
    // Every copy answered: round trips counted, none lost.
    EXPECT_GE(Integer(object, "round_trips"), 6);
    EXPECT_EQ(Integer(object, "round_trips_lost"), 0);
    EXPECT_EQ(Text(object, "port_allocation"), "preserved");
    // A step exists only for a sequential allocation; for a preserved one the key stays, with
    // null.
    EXPECT_TRUE(IsNull(object, "port_step"));
    EXPECT_EQ(Integer(object, "status"), 0);
    EXPECT_EQ(Text(object, "status_name"), "NAT_OK");
    // Every test is answered: no wait at all.
    EXPECT_LE(Integer(object, "elapsed_ms"), std::min<long long>(json.elapsed.count(), 250));

    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // With position 0, rfind can match only at the very start, so this tests a prefix. The prefix
    // stops before the public port, which changes from run to run.
    EXPECT_EQ(text.out.rfind("NAT type: Open internet (5)\n  Peers can reach this host directly.\n"
                             "Public address: 127.0.0.1:",
                             0),
              0u)
        << text.out;
    // Lines whose text is fixed are looked up as they stand. Those that hold a port, a time or a
    // count are searched further down by their constant part alone.
    for (const char* line :
         {"Mapping: endpoint-independent", "Filtering: endpoint-independent", "Hairpinning: yes",
          "Port preservation: yes", "Port allocation: preserved", "P2P: direct"}) {
        EXPECT_TRUE(HasLine(text.out, line)) << line << " in\n" << text.out;
    }
    EXPECT_NE(text.out.find("\nLocal address: 127.0.0.1, port "), std::string::npos) << text.out;
    EXPECT_TRUE(HasLine(text.out, "Servers: " + server1 + ", " + server2)) << text.out;
    EXPECT_NE(text.out.find("\nReport time: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" round trips lost (0 %)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nLoss: 0 of "), std::string::npos) << text.out;
    // Every test answered: nothing is unknown, no line says what did not answer.
    EXPECT_EQ(text.out.find("did not answer"), std::string::npos) << text.out;
}

// Each type through an imitated NAT, with its p2p verdict and terms.
struct TypeCase : NamedCase<TypeCase> {
    // What the imitated NAT does; its primary number also serves to compute the public address
    // that the report must print.
    ImitatedNat nat;
    int code;
    const char* type;
    const char* p2p;
    const char* mapping;
    const char* filtering;
};

// The first three numbers choose the mapping shown at A:P, B:P and A:Q: equal numbers mean the
// same mapping, different numbers different ones, and no value means that the endpoint stays
// silent. So 1, 1, 1 is a cone, 1, 2, 3 a symmetric NAT, and 0, 0, 0 a host without translation.
ImitatedNat Nat(std::optional<int> primary, std::optional<int> secondary,
                std::optional<int> otherPort, Filter filter, bool changeAddress = true)
{
    ImitatedNat nat;
    nat.primary = primary;
    nat.secondary = secondary;
    nat.otherPort = otherPort;
    nat.filter = filter;
    nat.answersChangeAddress = changeAddress;
    return nat;
}

class CliReportTypes : public ::testing::TestWithParam<TypeCase> {};

// The script must be in place before the client starts, because the verdict follows from which
// requests are answered and with which mapping. The report runs once, as JSON, and its terms are
// compared with the table's row.
TEST_P(CliReportTypes, NamesTheTypeItsVerdictAndItsTerms)
{
    const TypeCase& type = GetParam();
    ScriptedResponder responder;
    ImitateNat(&responder, type.nat);
    std::vector<std::string> arguments = ReportArguments(
        responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
        responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary));
    arguments.insert(arguments.begin(), "--json");

    const ProcessOutput run = RunProcess(Cli(arguments));

    ASSERT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, kReportKeys);
    EXPECT_EQ(Integer(object, "type_code"), type.code);
    EXPECT_EQ(Text(object, "type"), type.type);
    EXPECT_EQ(Text(object, "p2p"), type.p2p);
    EXPECT_EQ(Text(object, "mapping"), type.mapping);
    EXPECT_EQ(Text(object, "filtering"), type.filtering);
    // The client picks its local port itself, so the expected public address can be worked out
    // only afterwards: the port that the report printed goes through the same mapping number that
    // the responder used.
    if (type.nat.primary) {
        const test_support::UdpPeer mapping = responder.PublicMapping(
            {"127.0.0.1", static_cast<uint16_t>(Integer(object, "local_port"))}, *type.nat.primary);
        EXPECT_EQ(Text(object, "public_ip"), mapping.address);
        EXPECT_EQ(Integer(object, "public_port"), mapping.port);
    } else {
        // Without an answer from A:P no public address was learned, and both keys stay present
        // with null.
        EXPECT_TRUE(IsNull(object, "public_ip"));
        EXPECT_TRUE(IsNull(object, "public_port"));
    }
    // Two waits of the default 500 ms at most, and the process around them.
    EXPECT_LE(Integer(object, "elapsed_ms"), 1500);
}

// In a mapping slot of Nat() this leaves the endpoint without an answer. All three slots silent
// give UDP blocked; B:P alone silent gives the second server's failure.
const std::optional<int> kSilent = std::nullopt;

// One row for each type code from 1 to 8. Codes 1, 2 and 3 share the mappings 1, 1, 1 and differ
// only in the filter, and 5 and 6 differ likewise with 0, 0, 0. In the row for code 8 the
// filtering is still known, because the tests toward SERVER1 are answered; only the mapping needs
// B.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliReportTypes,
    ::testing::Values(TypeCase{"FullCone", Nat(1, 1, 1, Filter::kNone), 1, "full_cone", "direct",
                               "endpoint_independent", "endpoint_independent"},
                      TypeCase{"RestrictedCone", Nat(1, 1, 1, Filter::kAddress), 2,
                               "restricted_cone", "hole_punching", "endpoint_independent",
                               "address_dependent"},
                      TypeCase{"PortRestrictedCone", Nat(1, 1, 1, Filter::kAddressAndPort), 3,
                               "port_restricted_cone", "hole_punching_except_symmetric",
                               "endpoint_independent", "address_and_port_dependent"},
                      TypeCase{"Symmetric", Nat(1, 2, 3, Filter::kAddressAndPort), 4, "symmetric",
                               "relay_for_port_restricted_and_symmetric",
                               "address_and_port_dependent", "address_and_port_dependent"},
                      TypeCase{"OpenInternet", Nat(0, 0, 0, Filter::kNone), 5, "open_internet",
                               "direct", "endpoint_independent", "endpoint_independent"},
                      TypeCase{"SymmetricFirewall", Nat(0, 0, 0, Filter::kAddressAndPort), 6,
                               "symmetric_firewall", "hole_punching_except_symmetric",
                               "endpoint_independent", "address_and_port_dependent"},
                      TypeCase{"UdpBlocked", Nat(kSilent, kSilent, kSilent, Filter::kNone), 7,
                               "udp_blocked", "no_udp", "unknown", "unknown"},
                      TypeCase{"SecondServerFailed", Nat(1, kSilent, 1, Filter::kAddressAndPort), 8,
                               "second_server_failed", "unknown", "unknown",
                               "address_and_port_dependent"}),
    CaseName<TypeCase>);

// The loss that the report measured, as JSON and as text: the first two
// copies of X's and of Y's mapping requests are lost, the third answered.
TEST(CliReportLoss, TellsTheRoundTripsThatTheReportLost)
{
    // The base is an open host that answers everything, so that the lost copies are the only loss
    // the report can count.
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(0, 0, 0, Filter::kNone));
    scripted::Script mapping;
    mapping.replies.push_back(
        scripted::Reply{Endpoint::kPrimary, scripted::Answer(scripted::SenderMapping())});
    mapping.lostCopiesOfEach = 2;
    // Set after ImitateNat, so that this script is the one in force for mapping requests at A:P;
    // the other endpoints keep the answers they already have.
    responder.SetScript(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, mapping);
    std::vector<std::string> arguments = ReportArguments(
        responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
        responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary));
    // Copies are counted per sender socket, so each run loses its own two.
    const ProcessOutput text = RunProcess(Cli(arguments));
    arguments.insert(arguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(arguments));

    ASSERT_EQ(json.exitCode, 0) << json.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    EXPECT_EQ(Text(object, "type"), "open_internet");
    // Two sockets, X and Y, each lose two copies before the third is answered: 2 times 2 makes 4.
    // The type stays open internet, since repeated copies make up for the loss.
    EXPECT_EQ(Integer(object, "round_trips_lost"), 4);
    EXPECT_GE(Integer(object, "round_trips"), 6);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("\nLoss: 4 of "), std::string::npos) << text.out;
}

// The NAT gives B:P another mapping than A:P, which is enough for the type symmetric. Whether the
// mapping depends on the address alone or also on the port could be seen only at A:Q, and that
// test is switched off here by port 0.
TEST(CliReportAltPort, ZeroSkipsTheTestToTheOtherPort)
{
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 2, 2, Filter::kAddressAndPort));
    std::vector<std::string> arguments =
        ReportArguments(responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
                        0, responder.Address(Endpoint::kSecondary));
    arguments.insert(arguments.begin(), "--json");

    const ProcessOutput run = RunProcess(Cli(arguments));
    // Stopped before Requests() is read, so that the list is complete and no longer changes.
    responder.Stop();

    ASSERT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(Text(object, "type"), "symmetric");
    // A new mapping toward B alone does not tell which dependent mapping.
    EXPECT_EQ(Text(object, "mapping"), "unknown");
    // An empty list would pass this loop, but it cannot be empty here: the type symmetric checked
    // above needs answers from the responder.
    for (const scripted::SeenRequest& request : responder.Requests()) {
        EXPECT_NE(request.arrival, Endpoint::kPrimaryOtherPort);
    }
}

// How the imitated NAT below answers a mapping request to one endpoint.
enum class Mapped { kSame, kOther, kUnanswered };

// A NAT whose public address is of the other family (the documentation
// prefix 2001:db8::/32), with the sender's own port, or another port for
// kOther: the report sees a translation, and sends no hairpin datagram,
// since it sends those only to addresses of its local family.
struct ForeignNat {
    // While this one is unanswered, the change requests below go unanswered as well, whatever the
    // two flags say, since they too are sent to A:P.
    Mapped primary = Mapped::kSame;    // A:P
    Mapped secondary = Mapped::kSame;  // B:P
    Mapped otherPort = Mapped::kSame;  // A:Q
    // Whether a request to answer from another address and port is answered, from B:Q. That answer
    // passes only a NAT without filtering, so the report takes it as a full cone.
    bool answersChangeAddress = false;
    bool answersChangePort = false;
};

// Writes the scripts for one ForeignNat. An endpoint marked kUnanswered gets no mapping script at
// all, and its silence is what the report has to explain.
void ImitateForeignNat(ScriptedResponder* responder, const ForeignNat& nat)
{
    const char* const publicAddress = "2001:db8::7";
    const std::pair<Endpoint, Mapped> mappings[] = {{Endpoint::kPrimary, nat.primary},
                                                    {Endpoint::kSecondary, nat.secondary},
                                                    {Endpoint::kPrimaryOtherPort, nat.otherPort}};
    for (const auto& [endpoint, mapped] : mappings) {
        if (mapped != Mapped::kUnanswered) {
            // The endpoint is named twice because the request arrives there and the answer leaves
            // from there too. kSame returns the sender's own port, so all endpoints marked so show
            // one mapping; kOther returns port 40001, which the report sees as a second mapping.
            responder->AnswerWith(
                NAT_CMD_MAPPING_REQ, endpoint, endpoint,
                scripted::Answer(mapped == Mapped::kSame
                                     ? scripted::SenderPortWithAddress(publicAddress)
                                     : scripted::FixedMapping(publicAddress, 40001)));
        }
    }
    // The answers to the change requests carry the same mapping as kSame does, so they agree with
    // what A:P tells the client.
    const scripted::DatagramMaker answer =
        scripted::Answer(scripted::SenderPortWithAddress(publicAddress));
    // The request arrives at A:P but the answer leaves from B:Q, an address and port that the
    // client has not written to in this test.
    if (nat.primary != Mapped::kUnanswered && nat.answersChangeAddress) {
        responder->AnswerWith(NAT_CMD_CHANGE_IP_PORT_REQ, Endpoint::kPrimary,
                              Endpoint::kSecondaryOtherPort, answer);
    }
    // The answer leaves from A:Q: the same address as the request went to, but another port.
    if (nat.primary != Mapped::kUnanswered && nat.answersChangePort) {
        responder->AnswerWith(NAT_CMD_CHANGE_PORT_REQ, Endpoint::kPrimary,
                              Endpoint::kPrimaryOtherPort, answer);
    }
}

// The line under "Filtering:" when the mapping or the filtering is unknown:
// which server or port did not answer, or which test was skipped.
struct UnknownCase : NamedCase<UnknownCase> {
    // Who answers and who stays silent; together with altPort it decides the type and the
    // explaining line.
    ForeignNat nat;
    bool altPort;          // false: --alt-port 0
    const char* sentence;  // under the type line
    // With {A}, {B} and {Q} for SERVER1, SERVER2 and SERVER1's other port;
    // empty when nothing is unknown.
    const char* line;
};

class CliReportUnknown : public ::testing::TestWithParam<UnknownCase> {};

// Works on its own copy of the text and replaces each mark wherever it occurs. The search starts
// again from the beginning after each replacement, so a value must not contain its own mark, or
// the loop would not end; the addresses and ports used here hold no braces.
std::string Filled(std::string text, const std::map<std::string, std::string>& marks)
{
    for (const auto& [mark, value] : marks) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// Cuts out whatever stands between the lines "Filtering:" and "Hairpinning:" and compares it as a
// whole, so an extra line fails the test just as a missing or wrong one does.
TEST_P(CliReportUnknown, SaysWhichServerOrPortDidNotAnswer)
{
    const UnknownCase& unknown = GetParam();
    ScriptedResponder responder;
    ImitateForeignNat(&responder, unknown.nat);
    const uint16_t p = responder.Port(Endpoint::kPrimary);
    // Read even when the test to it is skipped, because the {Q} mark below is filled from it in
    // any case.
    const uint16_t q = responder.Port(Endpoint::kPrimaryOtherPort);
    const std::vector<std::string> arguments =
        ReportArguments(responder.Address(Endpoint::kPrimary), p, unknown.altPort ? q : 0,
                        responder.Address(Endpoint::kSecondary));

    const ProcessOutput run = RunProcess(Cli(arguments));

    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The leading line break with two blanks and the line break at the end make this match a whole
    // indented line, not a part of a longer sentence.
    EXPECT_NE(run.out.find("\n  " + std::string(unknown.sentence) + "\n"), std::string::npos)
        << run.out;
    const std::size_t filtering = run.out.find("\nFiltering: ");
    const std::size_t hairpinning = run.out.find("\nHairpinning: ");
    ASSERT_NE(filtering, std::string::npos) << run.out;
    ASSERT_NE(hairpinning, std::string::npos) << run.out;
    // filtering points at the line break before "Filtering:", so the search for the end of that
    // line starts one character later. For "\nFiltering: x\nHairpinning: y" the end is at 13 and
    // lineStart is 14; hairpinning is 13, so the length is 13 + 1 - 14 = 0 and nothing stands
    // between. With a line in between, its own line break is included.
    const std::size_t lineStart = run.out.find('\n', filtering + 1) + 1;
    const std::string between = run.out.substr(lineStart, hairpinning + 1 - lineStart);
    // No --json is inserted in this test, so SERVER1 and SERVER2 are still at indexes 3 and 4.
    const std::map<std::string, std::string> marks = {
        {"{A}", arguments[3]},
        {"{B}", arguments[4]},
        {"{Q}", std::string(responder.Address(Endpoint::kPrimary)) + ":" + std::to_string(q)}};
    const std::string line = Filled(unknown.line, marks);
    EXPECT_EQ(between, line.empty() ? "" : "  " + line + "\n") << run.out;
    // Holds in both directions: an explaining line appears exactly when the mapping is unknown.
    EXPECT_EQ(HasLine(run.out, "Mapping: unknown"), !line.empty()) << run.out;
}

// Leaves A:P answering with the sender's port and the change-port request unanswered. The case of
// a silent A:P cannot be built with it and spells out its ForeignNat instead.
ForeignNat Foreign(Mapped secondary, Mapped otherPort, bool answersChangeAddress)
{
    ForeignNat nat;
    nat.secondary = secondary;
    nat.otherPort = otherPort;
    nat.answersChangeAddress = answersChangeAddress;
    return nat;
}

// Sentences are kept without their indentation, which the test adds.
const char* const kFullConeSentence = "Peers can reach this host directly.";
const char* const kSymmetricSentence =
    "Direct only with open, full-cone and restricted-cone peers; others need a relay.";

// The answers choose the type first: a change-address answer gives a full cone, another mapping at
// B:P a symmetric NAT, and a silent B:P without the change-address answer the second server's
// failure. The line then names the endpoint whose silence, or whose skipped test, left the mapping
// open. The rows for one situation with and without the port Q show how the wording changes with
// --alt-port 0.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliReportUnknown,
    ::testing::Values(
        UnknownCase{"NothingUnknown", Foreign(Mapped::kSame, Mapped::kSame, true), true,
                    kFullConeSentence, ""},
        UnknownCase{"SecondServerFailed", Foreign(Mapped::kUnanswered, Mapped::kSame, false), true,
                    "The detection could not finish; the server's second address did not answer.",
                    "SERVER2 {B} did not answer: the mapping is unknown."},
        UnknownCase{"SymmetricWithoutTheOtherPort",
                    Foreign(Mapped::kOther, Mapped::kUnanswered, false), true, kSymmetricSentence,
                    "SERVER1's other port {Q} did not answer: the mapping is unknown."},
        UnknownCase{"SymmetricWithTheOtherPortSkipped",
                    Foreign(Mapped::kOther, Mapped::kOther, false), false, kSymmetricSentence,
                    "The test to SERVER1's other port was skipped (--alt-port 0): the mapping is "
                    "unknown."},
        // A full cone is told by the change-address test alone: B:P's silence
        // and A:Q's are not told apart.
        UnknownCase{"FullConeWithoutTheSecondServer",
                    Foreign(Mapped::kUnanswered, Mapped::kSame, true), true, kFullConeSentence,
                    "SERVER2 {B} or SERVER1's other port {Q} did not answer: the mapping is "
                    "unknown."},
        UnknownCase{"FullConeWithoutTheSecondServerAndSkipped",
                    Foreign(Mapped::kUnanswered, Mapped::kSame, true), false, kFullConeSentence,
                    "SERVER2 {B} did not answer, or answered with another mapping and the test "
                    "to SERVER1's other port was skipped (--alt-port 0): the mapping is unknown."},
        UnknownCase{"UdpBlocked",
                    ForeignNat{Mapped::kUnanswered, Mapped::kUnanswered, Mapped::kUnanswered}, true,
                    "No UDP at all: only a relay over TCP or TLS can carry traffic.",
                    "SERVER1 {A} did not answer: mapping and filtering are unknown."}),
    CaseName<UnknownCase>);

// Nothing listens at SERVER1: the report's first test goes unanswered and,
// as after the detection, one more request hears the closed port's ICMP
// port unreachable. The type stays UDP blocked; the sentence under it says
// that no server listens there but UDP reached its host; the hint and the
// no-server message follow on stderr, and the exit status is 3.
TEST(CliReportNoServer, SaysThatNothingListensAndExitsWithThree)
{
    // The same closed port serves as P and as Q, so none of the report's tests finds a listener.
    const std::string port = std::to_string(test_support::kClosedUdpPort);
    const std::string server1 = "127.0.0.1:" + port;
    const std::string server2 = "127.0.0.2:" + port;
    std::vector<std::string> arguments = {"--report", "--alt-port", port, server1, server2};
    // The copy is taken before --json is added, so the two runs differ in that option alone and
    // can go on side by side.
    auto textRun =
        std::async(std::launch::async, [arguments] { return RunProcess(Cli(arguments)); });
    arguments.insert(arguments.begin(), "--json");
    const ProcessOutput json = RunProcess(Cli(arguments));
    const ProcessOutput text = textRun.get();

    // Both messages go to stderr in either form, so the JSON on stdout stays a single object that
    // can be parsed.
    for (const ProcessOutput* run : {&text, &json}) {
        EXPECT_EQ(run->exitCode, 3) << run->err;
        EXPECT_NE(run->err.find("natwick: no answer from " + server1 + ": besides a firewall"),
                  std::string::npos)
            << run->err;
        EXPECT_NE(run->err.find("natwick: no server at " + server1 +
                                ": nothing listens at that address and port"),
                  std::string::npos)
            << run->err;
    }
    EXPECT_EQ(text.out.rfind("NAT type: UDP blocked (7)\n  No server listens at " + server1 +
                                 ", but UDP reached its host (it answered \"port unreachable\").\n"
                                 "Public address: unknown\n",
                             0),
              0u)
        << text.out;
    EXPECT_TRUE(HasLine(text.out, "Servers: " + server1 + ", " + server2)) << text.out;
    EXPECT_TRUE(HasLine(text.out, "P2P: no_udp")) << text.out;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(json.out, &object));
    // Here the error key joins the report's own keys, although the type is filled in as for a
    // finished report.
    EXPECT_EQ(object.keys, WithError(kReportKeys));
    EXPECT_EQ(Text(object, "type"), "udp_blocked");
    EXPECT_EQ(Text(object, "server1"), server1);
    EXPECT_EQ(Text(object, "server2"), server2);
    // The status is the report's own, and the report did finish. That no server was found is told
    // by the error key and the exit status 3, so a caller must not rely on status alone.
    EXPECT_EQ(Integer(object, "status"), 0);
    EXPECT_EQ(Text(object, "error"), "no server at " + server1);
}

// A peer that drops everything: the probe hears nothing, so UDP blocked
// stays a result with exit 0, the hint and no error key. The probe is one
// more mapping request to SERVER1, from a socket of its own.
TEST(CliReportSilentServer, ProbesOnceAndKeepsTheResult)
{
    // No script is set, so the sockets receive requests but send nothing back, and no port
    // unreachable arises either.
    ScriptedResponder responder;
    std::vector<std::string> arguments = ReportArguments(
        responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
        responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary));
    arguments.insert(arguments.begin(), "--json");

    const ProcessOutput run = RunProcess(Cli(arguments));
    responder.Stop();

    EXPECT_EQ(run.exitCode, 0) << run.err;
    // With --json in front, index 4 is SERVER1 here; without it, it would be SERVER2.
    EXPECT_NE(run.err.find("natwick: no answer from " + arguments[4] + ": besides a firewall"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("nothing listens"), std::string::npos) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    // Compared with the plain key list, so an error key would fail the test.
    EXPECT_EQ(object.keys, kReportKeys);
    EXPECT_EQ(Text(object, "type"), "udp_blocked");
    const std::vector<scripted::SeenRequest> requests = responder.Requests();
    // Guards the call of back() below, which is undefined on an empty vector.
    ASSERT_FALSE(requests.empty());
    const scripted::SeenRequest& probe = requests.back();
    EXPECT_EQ(probe.arrival, Endpoint::kPrimary);
    EXPECT_EQ(probe.command, NAT_CMD_MAPPING_REQ);
    // Goes over all requests but the last, which is the probe itself: with 5 requests, indexes 0
    // to 3. Another sender port in each of them shows that the probe used a socket of its own.
    for (std::size_t index = 0; index + 1 < requests.size(); ++index) {
        EXPECT_NE(requests[index].senderPort, probe.senderPort) << index;
    }
}

// The port allocation through an imitated NAT whose ports for X toward A:Q,
// B:P and B:Q are sockets held at base + offset: its line, its keys, and the
// sentence under the type of a symmetric NAT whose ports follow a step.
struct AllocationCase : NamedCase<AllocationCase> {
    ImitatedNat nat;
    std::vector<int> offsets;  // empty: the imitated NAT's numbers alone
    const char* allocation;
    // Empty when the ports follow no step; the JSON key is then null.
    std::optional<long long> step;
    const char* line;
    // Whether the text must carry the sentence on port prediction.
    bool predictable;
};

// One natwick --report (with --json when json is set) through the case's
// NAT, whose held ports go to the first sender: the report's X.
ProcessOutput ReportThrough(const AllocationCase& allocation, bool json)
{
    // A new responder for each call: the held ports go to the first sender only, so with a shared
    // one the second run's X would not get them. It stays alive until RunProcess has returned.
    ScriptedResponder responder;
    ImitateNat(&responder, allocation.nat);
    if (!allocation.offsets.empty()) {
        // Comes after ImitateNat, which supplies the answers for the requests that the held ports
        // do not cover.
        report_test::HoldPortsForX(&responder, allocation.offsets);
    }
    std::vector<std::string> arguments = ReportArguments(
        responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
        responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary));
    if (json) {
        arguments.insert(arguments.begin(), "--json");
    }
    return RunProcess(Cli(arguments));
}

class CliReportAllocation : public ::testing::TestWithParam<AllocationCase> {};

// Runs the report twice in turn, as text for the line and the sentence and as JSON for the two
// keys, each time through a NAT of its own.
TEST_P(CliReportAllocation, PrintsTheAllocationAndWhetherPortsCanBePredicted)
{
    const AllocationCase& allocation = GetParam();

    const ProcessOutput text = ReportThrough(allocation, false);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(HasLine(text.out, allocation.line)) << text.out;
    const std::string sentence =
        "Direct only with open, full-cone and restricted-cone peers; "
        "others need a relay.";
    // std::to_string writes a minus but no plus, so the plus is added for positive steps: 2 gives
    // "(+2)" and -1 gives "(-1)". Without a step the string stays empty, and it is then not used.
    const std::string predicted =
        allocation.step
            ? sentence + " Its public ports follow one step (" + (*allocation.step > 0 ? "+" : "") +
                  std::to_string(*allocation.step) + "), so port prediction can work."
            : "";
    if (allocation.predictable) {
        EXPECT_TRUE(HasLine(text.out, "  " + predicted)) << text.out;
    } else {
        // Searched in the whole output, so the sentence may not appear in another place either.
        EXPECT_EQ(text.out.find("port prediction"), std::string::npos) << text.out;
    }

    const ProcessOutput run = ReportThrough(allocation, true);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, kReportKeys);
    EXPECT_EQ(Text(object, "port_allocation"), allocation.allocation);
    if (allocation.step) {
        EXPECT_EQ(Integer(object, "port_step"), *allocation.step);
    } else {
        EXPECT_TRUE(IsNull(object, "port_step"));
    }
}

// Offsets 0, 2, 4 rise by 2 each time, and 0, -1, -2 fall by 1, so both are sequential. With 0, 7,
// 3 the differences are +7 and -4, which share no step, so the allocation is random. The cone
// holds no ports: its number 1 at all three endpoints already gives one port.
INSTANTIATE_TEST_SUITE_P(Cli, CliReportAllocation,
                         ::testing::Values(AllocationCase{"SymmetricSequential",
                                                          report_test::PatternedNat(),
                                                          {0, 2, 4},
                                                          "sequential",
                                                          2,
                                                          "Port allocation: sequential, step +2",
                                                          true},
                                           AllocationCase{"SymmetricCountingDown",
                                                          report_test::PatternedNat(),
                                                          {0, -1, -2},
                                                          "sequential",
                                                          -1,
                                                          "Port allocation: sequential, step -1",
                                                          true},
                                           AllocationCase{"SymmetricRandom",
                                                          report_test::PatternedNat(),
                                                          {0, 7, 3},
                                                          "random",
                                                          std::nullopt,
                                                          "Port allocation: random",
                                                          false},
                                           AllocationCase{"ConeOnePort",
                                                          Nat(1, 1, 1, Filter::kAddressAndPort),
                                                          {},
                                                          "one_port",
                                                          std::nullopt,
                                                          "Port allocation: one port",
                                                          false}),
                         CaseName<AllocationCase>);

// The report is started but fails at once. What the command line supplied, the local address and
// both servers, is still printed; what only a finished report could know is null.
TEST(CliReportFailure, KeepsEveryKeyWithNullAndNamesTheStatus)
{
    // 192.0.2.1 (TEST-NET-1) belongs to no interface: the bind fails and
    // nothing is sent.
    const ProcessOutput run = RunProcess(
        Cli({"--json", "--report", "--local", "192.0.2.1", "127.0.0.1:9", "127.0.0.2:9"}));

    EXPECT_EQ(run.exitCode, 1);
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, WithError(kReportKeys));
    for (const char* key : {"type", "type_code", "p2p", "public_ip", "public_port", "local_port",
                            "mapping", "filtering", "hairpinning", "port_preservation",
                            "port_allocation", "port_step", "elapsed_ms"}) {
        EXPECT_TRUE(IsNull(object, key)) << key;
    }
    EXPECT_EQ(Text(object, "local_ip"), "192.0.2.1");
    EXPECT_EQ(Text(object, "server1"), "127.0.0.1:9");
    EXPECT_EQ(Text(object, "server2"), "127.0.0.2:9");
    EXPECT_EQ(Integer(object, "status"), -5);
    EXPECT_EQ(Text(object, "status_name"), "NAT_ERR_BIND");
    // The JSON error and the message on stderr both carry the status name, so either one alone
    // tells the cause.
    EXPECT_NE(Text(object, "error").find("NAT_ERR_BIND"), std::string::npos);
    EXPECT_NE(run.err.find("natwick: report failed: NAT_ERR_BIND"), std::string::npos) << run.err;
}

// A command line that ends before any report starts, with the one message expected for it.
struct BeforeReportCase : NamedCase<BeforeReportCase> {
    std::vector<std::string> arguments;  // after --report
    int exitCode;
    // Checked twice: as the first line on stderr after "natwick: ", and unchanged as the JSON
    // error.
    const char* error;
};

class CliReportBeforeItRuns : public ::testing::TestWithParam<BeforeReportCase> {};

// Whatever stops a report before it runs, its one object has the report's
// keys, every one null but the error.
TEST_P(CliReportBeforeItRuns, KeepsTheReportsKeys)
{
    const BeforeReportCase& stop = GetParam();
    if (!HostsFile::Readable()) {
        GTEST_SKIP() << HostsFile::kUnreadable;
    }
    // The test names in the table are resolved through this file: its environment entries are
    // handed to the child, so the result does not depend on the machine's own name service.
    const HostsFile hosts(kTestHosts);
    RunOptions options;
    options.environment = hosts.Environment();
    std::vector<std::string> arguments = stop.arguments;
    arguments.insert(arguments.begin(), {"--json", "--report"});

    const ProcessOutput run = RunProcess(Cli(arguments), options);

    EXPECT_EQ(run.exitCode, stop.exitCode) << run.err;
    // Takes the first line with its line break; further lines may follow and are not compared. If
    // there is no line break, find gives npos, npos + 1 wraps to 0, and the empty result fails the
    // comparison.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "natwick: " + std::string(stop.error) + "\n");
    JsonObject object;
    ASSERT_TRUE(ParseOutput(run.out, &object));
    EXPECT_EQ(object.keys, WithError(kReportKeys));
    EXPECT_EQ(Text(object, "error"), stop.error);
    // Stricter than after a failed bind: status, local address and both servers must be null as
    // well, because no report was begun.
    for (const std::string& key : kReportKeys) {
        EXPECT_TRUE(IsNull(object, key)) << key << " in " << run.out;
    }
}

// The exit status tells the two kinds apart: 1 when a well-formed name leads to no usable address,
// 2 when the command line itself is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliReportBeforeItRuns,
    ::testing::Values(
        BeforeReportCase{"NameWithoutUsableAddress",
                         {"zero.natwick.test:9", "two.natwick.test:9"},
                         1,
                         "SERVER1 \"zero.natwick.test\" has no usable address (it resolves to "
                         "0.0.0.0)"},
        BeforeReportCase{"NoFamilyInCommon",
                         {"six.natwick.test:9", "two.natwick.test:9"},
                         1,
                         "SERVER2 \"two.natwick.test\" has no usable IPv6 address to match "
                         "SERVER1 ::1 (it resolves to 127.0.0.2)"},
        BeforeReportCase{"BadAddress",
                         {"300.1.1.1", "127.0.0.2"},
                         2,
                         "bad SERVER1 address \"300.1.1.1\": expected a host name or a numeric "
                         "IPv4 or IPv6 address"},
        BeforeReportCase{"AltPortOutOfRange",
                         {"--alt-port", "70000", "127.0.0.1", "127.0.0.2"},
                         2,
                         "bad port \"70000\": a port is a number from 0 to 65535 (0 skips the "
                         "test to SERVER1's other port)"}),
    CaseName<BeforeReportCase>);

class CliReportUsage : public ::testing::TestWithParam<UsageCase> {};

// Without --json a usage error leaves stdout empty. The reason is searched within stderr, so a row
// may give just a part of the message, or all of it with "natwick: " and the line break.
TEST_P(CliReportUsage, RefusesWithStatusTwo)
{
    const ProcessOutput run = RunProcess(Cli(GetParam().arguments));

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
}

// The two port ranges differ: --alt-port takes 0 to 65535, as 0 means skip, while a server's port
// starts at 1. The value is tried both as a separate argument and after an equals sign, and the
// row with the option given twice mixes the two forms.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliReportUsage,
    ::testing::Values(
        UsageCase{"AltPortWithoutReport",
                  {"--alt-port", "3479", "127.0.0.1", "127.0.0.2"},
                  "--alt-port belongs to --report"},
        UsageCase{"AltPortWithoutValue",
                  {"--report", "127.0.0.1", "127.0.0.2", "--alt-port"},
                  "--alt-port needs a port"},
        UsageCase{"AltPortNotANumber",
                  {"--report", "--alt-port=q", "127.0.0.1", "127.0.0.2"},
                  "bad port \"q\""},
        // The message names the 0 that the option takes, beside the ports.
        UsageCase{"AltPortTooLarge",
                  {"--report", "--alt-port", "70000", "127.0.0.1", "127.0.0.2"},
                  "natwick: bad port \"70000\": a port is a number from 0 to 65535 "
                  "(0 skips the test to SERVER1's other port)\n"},
        UsageCase{"ServerPortTooLargeWithReport",
                  {"--report", "127.0.0.1:70000", "127.0.0.2"},
                  "natwick: bad port \"70000\": a port is a number from 1 to 65535\n"},
        UsageCase{"AltPortTwice",
                  {"--report", "--alt-port", "1", "--alt-port=2", "127.0.0.1", "127.0.0.2"},
                  "--alt-port given twice"}),
    CaseName<UsageCase>);

// A plain test without a parameter. It can share the name with the class above because GoogleTest
// registers the parameterized suite with the prefix Cli/, so the two remain separate suites.
TEST(CliReportUsage, HelpNamesTheReport)
{
    const ProcessOutput run = RunProcess(Cli({"--help"}));

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("natwick --report [--alt-port PORT]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--alt-port PORT"), std::string::npos);
}

}  // namespace
}  // namespace cli_test
