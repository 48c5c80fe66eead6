/*
 * Builds both ends of a scripted detection: the answers a responder gives to the client's four
 * tests, and the server arguments and result text that go with them. Follow must run before the
 * client starts, or its first requests find no answers registered.
 */
#include "integration/cli_detection_support.h"

#include "protocol/framing.h"

namespace cli_test {

using scripted::DatagramMaker;
using scripted::Endpoint;
using scripted::ScriptedResponder;

std::string ResultText(int code, const std::string& words, const std::string& meaning,
                       const std::string& publicIp, const std::string& server1,
                       const std::string& server2)
{
    // Callers compare the whole output with this, so spacing counts: code 5 gives "NAT type: Open
    // internet (5)", then the meaning indented by two spaces.
    return "NAT type: " + words + " (" + std::to_string(code) + ")\n  " + meaning +
           "\nPublic IP: " + publicIp + "\nServers: " + server1 + ", " + server2 + "\n";
}

DatagramMaker Sender()
{
    return scripted::Answer(scripted::SenderMapping());
}

DatagramMaker Fixed(const char* address, uint16_t port)
{
    return scripted::Answer(scripted::FixedMapping(address, port));
}

DatagramMaker RawBody(const std::string& body)
{
    return scripted::AnswerWithBody(body);
}

void Follow(const ResponderScript& script, ScriptedResponder* responder)
{
    struct Step {
        uint32_t command;
        Endpoint arrival;
        Endpoint from;
        // Refers into the caller's script, so a Step must not outlive this call.
        const DatagramMaker& answer;
    };
    // Two rows share the mapping command; only the arrival endpoint tells test 1 from test 3.
    const Step steps[] = {
        {NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary, script.firstMapping},
        {NAT_CMD_CHANGE_IP_PORT_REQ, Endpoint::kPrimary, Endpoint::kSecondaryOtherPort,
         script.changeIpPort},
        {NAT_CMD_MAPPING_REQ, Endpoint::kSecondary, Endpoint::kSecondary, script.secondMapping},
        {NAT_CMD_CHANGE_PORT_REQ, Endpoint::kPrimary, Endpoint::kPrimaryOtherPort,
         script.changePort},
    };
    for (const Step& step : steps) {
        // An empty maker, such as kSilent, registers nothing.
        if (step.answer) {
            responder->AnswerWith(step.command, step.arrival, step.from, step.answer);
        }
    }
}

std::string ServerArgument(const ScriptedResponder& responder, Endpoint endpoint)
{
    const std::string address = responder.Address(endpoint);
    // Only IPv6 text contains a colon; brackets keep the port apart, as in [::1]:3478.
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(responder.Port(endpoint));
}

std::vector<std::string> ServerArguments(const ScriptedResponder& responder)
{
    return {ServerArgument(responder, Endpoint::kPrimary),
            ServerArgument(responder, Endpoint::kSecondary)};
}

}  // namespace cli_test
