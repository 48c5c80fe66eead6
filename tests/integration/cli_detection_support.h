// What the tests of the client's detection share: the real server on two
// loopback addresses, a scripted responder's answers to the four tests, and
// the text of a result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "integration/scripted_responder.h"
#include "server_process.h"

namespace cli_test {

// The text output of a detection: type, meaning, public address, servers.
std::string ResultText(int code, const std::string& words, const std::string& meaning,
                       const std::string& publicIp, const std::string& server1,
                       const std::string& server2);

const char* const kOpenMeaning = "Peers can reach this host directly.";
// The line that follows every UDP blocked result, on stderr.
const char* const kBlockedHint =
    "besides a firewall that blocks UDP, the server may not be running, or may not be a "
    "natwick-server";
const char* const kNothingListens = "nothing listens at that address and port";

// A natwick-server on 127.0.0.1 and 127.0.0.2 with ports that the system
// chooses, so that tests running side by side never collide.
class CliAgainstServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.WaitUntilListening()) << server_.Output() << server_.Errors();
    }

    // "127.0.0.1:P" and "127.0.0.2:Q", the endpoints (A,P) and (B,Q).
    std::vector<std::string> ServerArguments() const
    {
        // The second address with the primary port, as users give it.
        return {server_.Endpoints().at(0).text, server_.Endpoints().at(2).text};
    }

    test_support::ServerProcess server_{NATWICK_SERVER_BINARY,
                                        {"--primary", "127.0.0.1", "--secondary", "127.0.0.2",
                                         "--port", "0", "--alt-port", "0", "--workers", "1"}};
};

// A scripted responder's answers: every NAT type without a NAT.
scripted::DatagramMaker Sender();
scripted::DatagramMaker Fixed(const char* address, uint16_t port);
scripted::DatagramMaker RawBody(const std::string& body);

const scripted::DatagramMaker kSilent;

// How the responder treats each test of the client; kSilent leaves it unanswered.
struct ResponderScript {
    scripted::DatagramMaker firstMapping;   // test 1: a mapping request to SERVER1
    scripted::DatagramMaker changeIpPort;   // test 2: to SERVER1, for the other address and port
    scripted::DatagramMaker secondMapping;  // test 3: a mapping request to SERVER2
    scripted::DatagramMaker changePort;     // test 4: to SERVER1, for the other port
};

// Every answered test leaves from where a real server answers it: test 2 from
// the other address and port, test 4 from the other port.
void Follow(const ResponderScript& script, scripted::ScriptedResponder* responder);

// "127.0.0.1:PORT" or "[::1]:PORT": an endpoint as a server argument of the client.
std::string ServerArgument(const scripted::ScriptedResponder& responder,
                           scripted::Endpoint endpoint);

// SERVER1 and SERVER2: the responder's first and second address.
std::vector<std::string> ServerArguments(const scripted::ScriptedResponder& responder);

}  // namespace cli_test
