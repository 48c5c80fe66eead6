// A scripted stand-in for the detection server, for the detection's, the
// report's and the command-line client's tests: four UDP sockets on loopback
// laid out like the server's two addresses with two ports each, a background
// thread that records every request and answers as each test case's script
// says (at once or after a delay, through an imitated NAT filter if one is
// set), and a source of junk datagrams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/stun_datagram.h"
#include "support/system_socket.h"

namespace scripted {

// The loopback that the responder's sockets are bound to.
enum class Loopback {
    kIpv4,  // 127.0.0.1 and 127.0.0.2, each on the same two ports P and Q
    kIpv6,  // ::1 alone: the secondary endpoints get two ports of their own
};

// The responder's sockets: 127.0.0.1 and 127.0.0.2, each on the ports P and Q.
enum class Endpoint { kPrimary, kPrimaryOtherPort, kSecondary, kSecondaryOtherPort };
constexpr int kEndpointCount = 4;
const char* EndpointName(Endpoint endpoint);
inline void PrintTo(Endpoint endpoint, std::ostream* out)
{
    *out << EndpointName(endpoint);
}

using Datagram = std::vector<uint8_t>;

// The public side of an imitated NAT: sockets bound on the responder's
// loopback address when the responder starts and held until it goes, handed
// out as public mappings, one per sender and mapping number. A datagram that
// a client sends to a reported mapping (a hairpin datagram, say) therefore
// reaches a port that the test holds, never a neighbouring test's.
class PublicMappings {
public:
    // Throws std::runtime_error when the sockets cannot be bound.
    explicit PublicMappings(const char* address);
    PublicMappings(const PublicMappings&) = delete;
    PublicMappings& operator=(const PublicMappings&) = delete;

    // The sender's n-th (n >= 1) public mapping: the same endpoint for the
    // same sender and n, another one for another sender or n. Throws
    // std::runtime_error when every socket is handed out already.
    test_support::UdpPeer MappingOf(const test_support::UdpPeer& sender, int n);

    // Binds one more socket for each offset, at the port base + offset (the
    // first offset 0), the base taken from the system and tried anew when
    // one of the ports is taken, so that a test can imitate a NAT whose
    // ports follow a pattern with sockets that it holds. Returns their
    // ports in the offsets' order. Throws std::runtime_error when no base
    // fits within a hundred tries.
    std::vector<uint16_t> HoldPorts(const std::vector<int>& offsets);
    // Makes the held socket at port the n-th mapping (n >= 1) of the first
    // sender that asks for a mapping; other senders, and the first sender's
    // other numbers, get sockets as before. Throws std::runtime_error for a
    // port that HoldPorts did not hold.
    void GiveFirstSender(int n, uint16_t port);

    // A datagram that reached a mapping: the mapping, whose mapping it is,
    // and who sent it.
    struct Arrival {
        test_support::UdpPeer mapping;
        test_support::UdpPeer owner;
        test_support::UdpPeer sender;
        Datagram bytes;
    };
    // Takes the datagrams queued on the mappings and returns them; Arrivals()
    // keeps them all.
    std::vector<Arrival> Collect();
    // Every datagram collected so far.
    std::vector<Arrival> Arrivals();
    // Sends arrival's datagram on to the mapping's owner, from the mapping,
    // as a NAT that hairpins does.
    void Forward(const Arrival& arrival);

    std::vector<const test_support::UdpSocket*> Sockets() const;

private:
    // A report holds six mappings at most (four of X, one each of Y and
    // Z); a few reports or detections against one responder fit.
    static constexpr int kSocketCount = 24;

    const std::string address_;
    mutable std::mutex lock_;
    // The first kSocketCount are handed out in turn; the held ones follow.
    std::vector<std::unique_ptr<test_support::UdpSocket>> sockets_;
    std::size_t nextFree_ = 0;
    std::string firstSender_;            // "address port"; empty until one asks
    std::map<int, std::size_t> pinned_;  // the first sender's n -> a held socket
    // Which socket serves which sender ("address port") and n, and whom
    // each socket serves.
    std::map<std::pair<std::string, int>, std::size_t> handedOut_;
    std::map<std::size_t, test_support::UdpPeer> owners_;
    std::vector<Arrival> arrivals_;
};

// One datagram that reached the responder.
struct SeenRequest {
    Endpoint arrival = Endpoint::kPrimary;
    uint32_t command = 0;   // 0 when the datagram ends before the command word
    uint32_t sequence = 0;  // 0 when the datagram ends before the sequence word
    std::string senderAddress;
    uint16_t senderPort = 0;
    Datagram bytes;
    std::chrono::steady_clock::time_point arrived;
    // The responder's public mappings, which the answers report.
    std::shared_ptr<PublicMappings> publicMappings;
};

// Builds one reply datagram for the request that it answers.
using DatagramMaker = std::function<Datagram(const SeenRequest& request)>;

// How long after its request a reply leaves, from the request itself.
using DelayMaker = std::function<std::chrono::milliseconds(const SeenRequest& request)>;

struct Reply {
    Endpoint from;
    DatagramMaker datagram;
    std::chrono::milliseconds delay{0};  // sent this long after the request arrived
    DelayMaker delayOf{};                // set: takes the place of delay
};

// Which requests of a script are answered at all, e.g. those of one sender.
using RequestFilter = std::function<bool(const SeenRequest& request)>;

// What the responder does with the requests of one command arriving at one
// endpoint. Without a script it stays silent.
struct Script {
    std::vector<Reply> replies;  // sent in this order for every copy answered
    int ignoredCopies = 0;       // copies received before the first one answered
    // Copies of each sender's requests lost before one is answered: 1
    // answers the second copy, 3 the fourth.
    int lostCopiesOfEach = 0;
    RequestFilter answers;  // unset: every request
};

// An imitated NAT filter in front of the client: a reply passes only from
// where the client (its socket, or any socket of its host) has sent to.
enum class Filter {
    kNone,            // endpoint-independent: every reply passes
    kAddress,         // from an address that was sent to, from any of its ports
    kAddressAndPort,  // from an address and port that were sent to
};
enum class FilterScope {
    kPerSocket,  // what this socket (sender address and port) has sent to
    kHostWide,   // what any socket of the sender's address has sent to
};

// The public mapping that an answer reports. A fixed address or port is
// reported as it is: the detection never sends to a mapping, but the report
// does (its hairpin datagrams), so a report's test reports only mappings that
// the test holds.
struct Mapping {
    std::optional<std::string> address;  // absent: as publicMapping says
    std::optional<uint16_t> port;        // absent: as publicMapping says
    // 0: the request's real sender address and port (no translation);
    // n >= 1: the sender's n-th mapping among the responder's PublicMappings.
    int publicMapping = 0;
};
Mapping SenderMapping(int publicMapping = 0);
Mapping FixedMapping(const std::string& address, uint16_t port);
Mapping SenderPortWithAddress(const std::string& address);

// A framed answer (support/wire_datagram.h) reporting mapping; its sequence
// is the request's plus sequenceDelta (modulo 2^32).
DatagramMaker Answer(const Mapping& mapping, int64_t sequenceDelta = 0);
// A framed answer with the given body text.
DatagramMaker AnswerWithBody(const std::string& body, int64_t sequenceDelta = 0);
// The refusal of a delayed request, as natwick-server sends it: the answer
// command, the request's sequence, "BUSY" in reserved1, an empty body and its
// digest.
DatagramMaker Refusal();
// natwick's delayed mapping request (command 2080) with delay 0, which asks
// for a token.
bool IsTokenRequest(const SeenRequest& request);
// The token that the responder gives request's sender (its address and
// port), and whether request carries it in reserved2 and reserved3.
uint64_t TokenOf(const SeenRequest& request);
bool CarriesItsToken(const SeenRequest& request);
// A 32-byte header (the request's sequence plus sequenceDelta, the command)
// followed by exactly these body bytes, with no trailer.
DatagramMaker RawDatagram(const std::string& body, uint32_t command, int64_t sequenceDelta = 0);
// The first length bytes of a header with the request's sequence plus
// sequenceDelta and the command; length may be shorter than the header.
DatagramMaker HeaderPrefix(std::size_t length, uint32_t command, int64_t sequenceDelta = 0);

// A STUN Binding request (with the magic cookie) is scripted by what it
// asks, in place of natwick's command word: kStunBinding plus
// CHANGE-REQUEST's flags (0x04 change IP, 0x02 change port), plus
// kStunWithResponsePort when it carries RESPONSE-PORT. Its sequence is 0.
constexpr uint32_t kStunBinding = 0x53540000u;
constexpr uint32_t kStunWithResponsePort = 0x100u;
constexpr uint32_t kStunChangePort = kStunBinding | 0x02u;
constexpr uint32_t kStunChangeAddressAndPort = kStunBinding | 0x06u;

// A STUN answer as a scripted server gives it, built with the tests' own STUN
// writer (support/stun_datagram.h), the request's transaction echoed.
struct StunReply {
    Mapping mapping;  // XOR-MAPPED-ADDRESS (and MAPPED-ADDRESS as below)
    enum class Other { kNone, kOtherAddress, kChangedAddress };
    Other other = Other::kOtherAddress;
    std::string otherAddress;  // with other, as "127.0.0.2" or "::1"
    uint16_t otherPort = 0;
    bool xorMapped = true;  // false: MAPPED-ADDRESS alone, as RFC 3489 servers answer
    bool fingerprint = true;
    uint16_t errorCode = 0;  // not 0: an error response with this code, nothing else
    enum class Fault {
        kNone,
        kWrongTransaction,  // the ID's last byte changed
        kWrongCookie,       // the cookie's word changed, the ID kept
        kTruncated,         // the last attribute runs past the end
        kDuplicated,        // XOR-MAPPED-ADDRESS twice, naming two mappings
        kBadFingerprint,    // FINGERPRINT of other bytes
        kRequestClass,      // sent back as a request, not a response
    };
    Fault fault = Fault::kNone;
};
DatagramMaker StunAnswer(const StunReply& reply);
// An address attribute's value (RFC 8489 §14.1) for text ("127.0.0.2",
// "::1") and port, XORed with transaction's first bytes (the cookie, then
// the ID: §14.2) when xored.
stun_wire::Bytes AddressValue(const std::string& text, uint16_t port, bool xored,
                              const stun_wire::Bytes& transaction);

class ScriptedResponder {
public:
    // Throws std::runtime_error when the sockets cannot be bound, e.g. on a
    // host without IPv6 loopback.
    explicit ScriptedResponder(Loopback loopback = Loopback::kIpv4);
    ~ScriptedResponder();
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    void SetScript(uint32_t command, Endpoint arrival, Script script);
    // Puts an imitated NAT filter in front of every client (kNone: none).
    void SetFilter(Filter filter, FilterScope scope);
    // Loses this fraction of the datagrams that reach the endpoints (before
    // they are seen) and of the answers (as they leave), drawn from a
    // generator seeded with seed, as a path that loses datagrams both ways.
    void SetLoss(double requests, double answers, uint32_t seed);
    // Makes the imitated NAT hairpin: a datagram that reaches a public
    // mapping goes on to the mapping's owner when forwards says so (unset,
    // the default: it stays at the mapping).
    void SetHairpinning(std::function<bool(const PublicMappings::Arrival& arrival)> forwards);
    // A script answering every copy from one endpoint with one datagram.
    void AnswerWith(uint32_t command, Endpoint arrival, Endpoint from, DatagramMaker datagram);
    // Answers every token request at once, from the endpoint it reached, as
    // natwick-server does (or from `from`, as a misconfigured one would): the
    // sender's mapping with its TokenOf in the reserved2 and reserved3 words;
    // but the first lostCopiesOfEach token requests of each sender are lost.
    // Token requests then bypass the scripts (and their copy counts), which
    // see only the delayed requests proper.
    void HandOutTokens(int lostCopiesOfEach = 0, std::optional<Endpoint> from = std::nullopt);
    // The first count token answers to each sender (all of them for -1)
    // report port 0, no mapping, as a faulty server's would.
    void TokenAnswersReportPortZero(int count);
    void ClearScripts();

    const char* Address(Endpoint endpoint) const;
    uint16_t Port(Endpoint endpoint) const;

    // Handles every datagram already queued on the sockets, then stops the
    // thread. Requests() is complete afterwards. Safe to call twice.
    void Stop();

    // The sender's n-th public mapping (n >= 1) as answers report it; the
    // sender itself for n = 0.
    test_support::UdpPeer PublicMapping(const test_support::UdpPeer& sender, int n) const;
    // The datagrams that reached the public mappings so far (all of them
    // once Stop() has returned).
    std::vector<PublicMappings::Arrival> MappingArrivals() const;
    // The public mappings themselves, e.g. to hold sockets at chosen ports.
    PublicMappings& Mappings() const { return *publicMappings_; }

    std::vector<SeenRequest> Requests() const;
    // The first copy of every request (by arrival endpoint and sequence), in
    // the order in which they first arrived.
    std::vector<SeenRequest> DistinctRequests() const;

private:
    void Bind();
    // The four endpoints on two addresses and two ports; false when a port
    // of 127.0.0.1 was not free on 127.0.0.2.
    bool BindShared();
    // A socket of 127.0.0.2 at port; null when the port is not free there.
    std::unique_ptr<test_support::UdpSocket> BindSecondary(uint16_t port) const;
    void Run();
    void DrainSocket(int index);
    void Handle(int index, const Datagram& datagram, const test_support::UdpPeer& sender);
    // What the scripts answer request with, its copy counted; called with
    // lock_ held.
    std::vector<Reply> ScriptedReplies(const SeenRequest& request);
    // The token's answer to a token request, unless it is lost; likewise.
    std::vector<Reply> TokenReplies(const SeenRequest& request);
    // Whether the imitated filter lets a reply from endpoint `from` reach the
    // sender of request; called with lock_ held.
    bool FilterPasses(const SeenRequest& request, Endpoint from) const;
    std::string FilterKey(const SeenRequest& request) const;
    void SendDueReplies();
    // Takes what reached the public mappings, and hairpins it as set.
    void HairpinArrivals();
    int MillisUntilNextReply() const;

    struct PendingReply {
        std::chrono::steady_clock::time_point due;
        SeenRequest request;
        Endpoint from;
        Datagram datagram;
        test_support::UdpPeer sender;
    };

    const Loopback loopback_;
    std::unique_ptr<test_support::UdpSocket> sockets_[kEndpointCount];
    const std::shared_ptr<PublicMappings> publicMappings_;
    uint16_t ports_[kEndpointCount];
    // Stop() sends it a datagram of its own to wake the thread.
    test_support::UdpSocket wake_{"127.0.0.1", 0};
    std::thread thread_;
    bool stopped_ = false;
    std::condition_variable threadStarted_;
    bool threadRunning_ = false;

    mutable std::mutex lock_;
    std::map<std::pair<uint32_t, Endpoint>, Script> scripts_;
    std::map<std::pair<uint32_t, Endpoint>, int> copiesSeen_;
    std::map<std::string, int> copiesOfRequest_;  // by sender, command and arrival
    bool handsOutTokens_ = false;
    int lostTokenRequests_ = 0;
    std::optional<Endpoint> tokensFrom_;
    int portZeroTokenAnswers_ = 0;
    std::map<std::string, int> tokenRequestsOf_;  // by sender
    std::vector<SeenRequest> requests_;
    Filter filter_ = Filter::kNone;
    FilterScope filterScope_ = FilterScope::kPerSocket;
    // What each filter key (socket or host) has sent to: "address port".
    std::map<std::string, std::vector<std::string>> contacted_;
    std::vector<PendingReply> pending_;  // the thread's alone; dropped at Stop
    std::function<bool(const PublicMappings::Arrival& arrival)> hairpinning_;  // under lock_
    // The imitated loss, under lock_.
    double requestLoss_ = 0;
    double answerLoss_ = 0;
    std::mt19937 lossDraws_;
    bool Lost(double fraction);  // called with lock_ held
};

// Scripts the answers of a server on an open host: test 1 (a mapping request
// to the primary endpoint) answered from there, and test 2 (change address
// and port) from the secondary address's other port, each with the real sender.
void AnswerAsOpenHost(ScriptedResponder* responder);

// Sends junk datagrams (too short, foreign headers, full-size filler) from a
// socket of its own to 127.0.0.1:port every interval, until it is destroyed or
// maxDuration has passed.
class JunkFlood {
public:
    JunkFlood(uint16_t port, std::chrono::milliseconds interval,
              std::chrono::milliseconds maxDuration);
    ~JunkFlood();
    JunkFlood(const JunkFlood&) = delete;
    JunkFlood& operator=(const JunkFlood&) = delete;

    int SentCount() const;

private:
    void Run(uint16_t port, std::chrono::milliseconds interval,
             std::chrono::milliseconds maxDuration);

    test_support::UdpSocket socket_{"127.0.0.1", 0};
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int sent_ = 0;
    std::thread thread_;
};

}  // namespace scripted
