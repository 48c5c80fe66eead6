// A scripted detection server on loopback for the command-line tests: it
// answers each kind of request as its script says, or not at all, so that
// every NAT type can be produced without a NAT.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace cli_test {

// How one kind of request is treated.
struct Reply {
    enum class Kind {
        kSilent,   // dropped: the test goes unanswered
        kSender,   // answered with the sender's own address and port, as a real server does
        kFixed,    // answered with address and port, as if a NAT had translated
        kRawBody,  // answered with body as it is, well-formed or not
    };
    Kind kind = Kind::kSilent;
    std::string address;
    uint16_t port = 0;
    std::string body;
};

struct ResponderScript {
    Reply firstMapping;   // a mapping request to the first address
    Reply changeIpPort;   // a change-address-and-port request
    Reply secondMapping;  // a mapping request to the second address
    Reply changePort;     // a change-port request
};

// Two UDP sockets on ports chosen by the system, answered by one thread. All
// answers leave from the socket the request came to: the client accepts an
// answer from any sender, so no other address is needed.
class ScriptedResponder {
public:
    explicit ScriptedResponder(ResponderScript script) : script_(std::move(script)) {}
    ~ScriptedResponder();
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    // Binds firstIp and secondIp (numeric, one family) and starts answering.
    bool Start(const std::string& firstIp, const std::string& secondIp, std::string* error);

    // "127.0.0.1:PORT" or "[::1]:PORT": the client's server arguments.
    std::string Server1Argument() const { return argument_[0]; }
    std::string Server2Argument() const { return argument_[1]; }

private:
    void Run();
    void Answer(int socketIndex);
    const Reply& ReplyFor(int socketIndex, uint32_t command) const;

    ResponderScript script_;
    int sockets_[2] = {-1, -1};
    int stopEvent_ = -1;
    std::string argument_[2];
    std::thread thread_;
};

}  // namespace cli_test
