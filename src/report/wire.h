// The report library's one way to the wire, for a report's phases and a
// lifetime's rungs alike: its own sequence counter, a copy of a request
// framed and sent, the wait on all of a run's sockets, and a receive pass that
// matches each datagram to the copy of the test it answers.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal.h"
#include "protocol/response_body.h"
#include "report/loss.h"

// The report library's request counter: 1 at load, one step per framing,
// like natwick's g_msgSequence but apart from it; shared by every run on
// every thread.
extern std::atomic<uint16_t> g_reportSequence;

constexpr uint64_t kMicrosPerSecond = 1000000;

// True when a datagram waits on socket; does not wait.
bool SocketReadable(OSAL_Socket socket);

// The framing of a test's copies and answers: natwick's protocol (a
// sequence per copy), or STUN's Binding (a transaction ID per copy).
enum class WireProtocol : uint8_t { kNatwick, kStun };

// What one copy asks: a request of command (a hairpin datagram is a mapping
// request sent to a peer's public mapping), or, for
// NAT_CMD_DELAYED_MAPPING_REQ, a delayed mapping request that the server
// answers delaySeconds after it arrives, carrying the token that the server
// gave the socket (or, with delaySeconds 0, asking for one). Over STUN the
// command is a Binding request: the change commands carry CHANGE-REQUEST's
// flags, and a responsePort other than 0 RESPONSE-PORT.
struct CopyRequest {
    uint32_t command;
    uint32_t delaySeconds = 0;
    uint64_t token = 0;
    WireProtocol protocol = WireProtocol::kNatwick;
    uint16_t responsePort = 0;
};

// Frames a fresh request with a sequence of its own (natwick's) or a
// transaction ID of its own (STUN's, 96 bits from the system's random
// source), records it in *copy as sent at now and unanswered, and sends it
// from socket to destination. A failed send is a lost copy, marked so in
// *copy: its test may still be answered; so is a copy whose random ID the
// system could not give, which is never sent.
void SendCopy(OSAL_Socket socket, const OSAL_Inet_Addr& destination, const CopyRequest& request,
              uint64_t now, CopyRecord* copy);

// The sockets of one run, by index.
struct WireSockets {
    const OSAL_Socket* handles;
    int count;
};

// Waits until a datagram waits on one of the sockets, or until the moment
// `until` (now as the caller read it). Gives what OSAL_Select gave: above 0
// when something is readable, 0 at the limit, below 0 when the sockets
// cannot be waited on.
int WaitReadable(const WireSockets& sockets, uint64_t now, uint64_t until);

// A datagram as one of the sockets received it.
struct Arrival {
    const uint8_t* datagram = nullptr;
    int32_t received = 0;   // what the receive gave
    int socket = 0;         // the index of the socket it reached
    OSAL_Inet_Addr source;  // where it came from
    uint64_t micros = 0;    // when it was taken
};

// Where a test's answers must come from. An answer to a server test counts
// only from the endpoint that the test's route names; a hairpin datagram
// comes from a NAT's mapping, which no route names.
struct AnswerSource {
    enum class Rule {
        kAnySender,         // hairpin datagrams
        kEndpoint,          // this address and port
        kAddressOtherPort,  // this address, at any port but this one
    };
    Rule rule = Rule::kAnySender;
    OSAL_Inet_Addr endpoint;

    static AnswerSource Any() { return AnswerSource{}; }
    static AnswerSource From(const OSAL_Inet_Addr& endpoint)
    {
        return AnswerSource{Rule::kEndpoint, endpoint};
    }
    static AnswerSource FromAnotherPortOf(const OSAL_Inet_Addr& endpoint)
    {
        return AnswerSource{Rule::kAddressOtherPort, endpoint};
    }
};

// Whether a datagram from sender keeps the rule of source.
bool ComesFrom(const OSAL_Inet_Addr& sender, const AnswerSource& source);

// A test as matching sees it: the socket that its answers reach, the command
// that an answer carries, where it must come from, and the copies it sent so
// far.
struct AwaitedAnswer {
    int receiver;
    uint32_t answerCommand;  // natwick's; a STUN answer is a Binding response
    AnswerSource source;
    const CopyRecord* copies;
    int copyCount;
    WireProtocol protocol = WireProtocol::kNatwick;
};

struct AwaitedAnswers {
    const AwaitedAnswer* tests;
    int count;
};

// Which copy of which test an arrival answers, and what it says.
struct AnswerMatch {
    int test = -1;  // the index among the awaited tests; -1: it answers none
    int copy = -1;  // the index among that test's copies
    // It carries that copy's sequence and the answer command on the test's
    // socket, but came from elsewhere than the test's answers must: it
    // answers nothing, and its run counts it as foreign.
    bool foreign = false;
    const uint8_t* answer = nullptr;
    int32_t answerLength = 0;

    bool Found() const { return test >= 0 && !foreign; }
};

// The one place where a datagram becomes an answer: it answers the first
// awaited test, in order, whose answers reach the socket it reached and one
// of whose copies' sequences it carries with the test's answer command (over
// STUN: a Binding response with one of its copies' transaction IDs), when
// it comes from where that test's answers must (else it is foreign to that
// test); a datagram that does not fit the receive buffer answers nothing.
// When it arrived is the caller's to judge. Pure: no sockets.
AnswerMatch MatchAnswer(const Arrival& arrival, const AwaitedAnswers& awaited);

// The mapping that an answer reports, read as the detection reads it
// (ReadAnswerMapping), but for a port of 0, which no mapping has: true when
// the answer reports one. An answer that reports none is unreadable, and its
// run drops it.
bool ReadReportedMapping(const uint8_t* answer, int32_t length, NatMappedAddress* mapping);

// What a matched answer says, in either framing.
struct AnswerReading {
    enum class Kind {
        kAnswer,      // it answers its test
        kRefused,     // a STUN error response: the server refused the test
        kUnreadable,  // dropped and counted: its test stays open
    };
    Kind kind = Kind::kUnreadable;
    NatMappedAddress mapping{};  // when the test reads one
    // STUN: the attribute that named the server's other address, and that
    // address (kNone: none named).
    int otherSource = 0;  // StunOtherSource
    NatMappedAddress other{};
    int otherFamily = 0;     // AF_INET or AF_INET6, 0 when none
    uint16_t errorCode = 0;  // STUN: an error response's code
};

// Reads an answer that MatchAnswer found: natwick's reports a mapping when
// readsMapping (ReadReportedMapping), else counts by arriving; STUN's is read
// by ReadStunAnswer (report/stun_answer.h), its addresses written as the
// system writes numeric texts.
AnswerReading ReadAnswer(WireProtocol protocol, const uint8_t* answer, int32_t length,
                         bool readsMapping);

// What a run does with an answer that a receive pass matched, and with a
// datagram that would have answered a test had it come from where the test's
// answers must (AnswerMatch::foreign).
class AnswerSink {
public:
    virtual void Take(const Arrival& arrival, const AnswerMatch& match) = 0;
    virtual void TakeForeign(const Arrival& arrival, const AnswerMatch& match) = 0;

protected:
    ~AnswerSink() = default;
};

// How much one receive pass may take: at most perSocket datagrams from each
// socket, and from each no more once the clock has reached `until` (at least
// one from every socket that is readable, so that a flood on one socket holds
// back no answer waiting on another).
struct ReceiveLimits {
    int perSocket;
    uint64_t until;
};

// The datagrams that a socket gives in one pass at most: more than the
// answers a run's copies can bring at once, few enough that a flood of junk
// holds a pass for well under a millisecond per socket.
constexpr int kReceiveBatch = 32;

// Takes, socket by socket in order, datagrams from each socket while one
// waits there, within limits (a failed receive ends that socket's turn), and
// hands each that answers an awaited test to sink. Does not wait. However
// fast datagrams arrive, it returns: the caller's loop keeps its clock.
void ReceivePass(const WireSockets& sockets, const ReceiveLimits& limits,
                 const AwaitedAnswers& awaited, AnswerSink* sink);
