// The scripted responder: the tests' own system sockets, so that it stays
// independent of the runtime under test (real or fake) and of its counters.
#include "integration/scripted_responder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "osal_record.h"
#include "protocol/framing.h"
#include "support/stun_datagram.h"
#include "support/wire_datagram.h"

namespace scripted {

namespace {

using test_support::UdpPeer;
using test_support::UdpSocket;

// Indexed by the Endpoint's value. The order matters: entries 0 and 1 share the first address, 2
// and 3 the second, so adding 2 to an index gives the same port on the other address, and index %
// 2 gives the port alone. The binding and draining code relies on both.
const char* const kIpv4Addresses[kEndpointCount] = {"127.0.0.1", "127.0.0.1", "127.0.0.2",
                                                    "127.0.0.2"};
const char* const kIpv6Address = "::1";

// The sum is taken in 64 bits so that a negative delta works, then wraps back to 32 bits: sequence
// 0 with delta -1 becomes 4294967295, and 4294967295 with delta 1 becomes 0.
uint32_t Shifted(uint32_t sequence, int64_t delta)
{
    return static_cast<uint32_t>(static_cast<int64_t>(sequence) + delta);
}

wire::Header AnswerHeader(uint32_t sequence)
{
    wire::Header header;
    header.sequence = sequence;
    return header;
}

constexpr uint32_t kDelayedMappingRequest = 2080;
constexpr std::size_t kDelayOffset = 12;
constexpr std::size_t kTokenHighOffset = 20;
constexpr std::size_t kTokenLowOffset = 28;

void PutWord(Datagram* datagram, std::size_t offset, uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        (*datagram)[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// The sender's mapping with its token, as natwick-server answers a token request.
Datagram TokenAnswerReporting(const SeenRequest& request, uint16_t port)
{
    Datagram answer =
        wire::Framed(AnswerHeader(request.sequence), wire::AnswerBody(request.senderAddress, port));
    const uint64_t token = TokenOf(request);
    PutWord(&answer, kTokenHighOffset, static_cast<uint32_t>(token >> 32));
    PutWord(&answer, kTokenLowOffset, static_cast<uint32_t>(token));
    return answer;
}

Datagram TokenAnswer(const SeenRequest& request)
{
    return TokenAnswerReporting(request, request.senderPort);
}

Datagram PortZeroTokenAnswer(const SeenRequest& request)
{
    return TokenAnswerReporting(request, 0);
}

constexpr uint32_t kCookie = 0x2112A442u;

// The script command of a STUN Binding request with the cookie, 0 for any
// other datagram.
uint32_t StunCommandOf(const Datagram& datagram)
{
    const stun_wire::Parsed parsed = stun_wire::Parse(datagram);
    if (!parsed.ok || parsed.type != stun_wire::kBindingRequest || datagram.size() < 8 ||
        wire::WordAt(datagram, 4) != kCookie) {
        return 0;
    }
    uint32_t command = kStunBinding;
    const stun_wire::Attribute* change = stun_wire::Find(parsed, stun_wire::kChangeRequest);
    if (change != nullptr && change->value.size() == 4) {
        command |= change->value[3] & 0x06u;
    }
    if (stun_wire::Find(parsed, stun_wire::kResponsePort) != nullptr) {
        command |= kStunWithResponsePort;
    }
    return command;
}

stun_wire::Bytes ErrorValue(uint16_t code)
{
    const std::string reason = "refused";
    stun_wire::Bytes value = {0, 0, static_cast<uint8_t>(code / 100),
                              static_cast<uint8_t>(code % 100)};
    value.insert(value.end(), reason.begin(), reason.end());
    return value;
}

std::vector<stun_wire::Attribute> StunAttributes(const StunReply& reply, const UdpPeer& mapped,
                                                 const stun_wire::Bytes& transaction)
{
    if (reply.errorCode != 0) {
        return {{stun_wire::kErrorCode, ErrorValue(reply.errorCode)}};
    }
    std::vector<stun_wire::Attribute> attributes;
    if (reply.xorMapped) {
        attributes.push_back({stun_wire::kXorMappedAddress,
                              AddressValue(mapped.address, mapped.port, true, transaction)});
    } else {
        attributes.push_back({stun_wire::kMappedAddress,
                              AddressValue(mapped.address, mapped.port, false, transaction)});
    }
    if (reply.fault == StunReply::Fault::kDuplicated) {
        attributes.push_back({stun_wire::kXorMappedAddress,
                              AddressValue(mapped.address, static_cast<uint16_t>(mapped.port ^ 1),
                                           true, transaction)});
    }
    if (reply.other != StunReply::Other::kNone) {
        const uint16_t type = reply.other == StunReply::Other::kOtherAddress
                                  ? stun_wire::kOtherAddress
                                  : stun_wire::kChangedAddress;
        attributes.push_back(
            {type, AddressValue(reply.otherAddress, reply.otherPort, false, transaction)});
    }
    return attributes;
}

// The faults that change the message once it is framed.
void Spoil(StunReply::Fault fault, Datagram* message)
{
    switch (fault) {
        case StunReply::Fault::kTruncated:
            message->resize(message->size() - 2);
            (*message)[3] = static_cast<uint8_t>((*message)[3] - 2 + 4);  // the length says more
            break;
        case StunReply::Fault::kBadFingerprint:
            message->back() ^= 0x01;
            break;
        default:
            break;
    }
}

}  // namespace

stun_wire::Bytes AddressValue(const std::string& text, uint16_t port, bool xored,
                              const stun_wire::Bytes& transaction)
{
    uint8_t bytes[16] = {};
    const OSAL_Inet_Addr record = test_support::RecordOf(UdpPeer{text, port});
    const bool v6 = osal_record::FamilyOf(&record) == AF_INET6;
    if (v6) {
        sockaddr_in6 address{};
        std::memcpy(&address, osal_record::SocketAddressOf(&record), sizeof address);
        std::memcpy(bytes, &address.sin6_addr, 16);
    } else {
        sockaddr_in address{};
        std::memcpy(&address, osal_record::SocketAddressOf(&record), sizeof address);
        std::memcpy(bytes, &address.sin_addr, 4);
    }
    const std::size_t size = v6 ? 16 : 4;
    stun_wire::Bytes value = {0, static_cast<uint8_t>(v6 ? 2 : 1), static_cast<uint8_t>(port >> 8),
                              static_cast<uint8_t>(port)};
    for (std::size_t i = 0; i < size; ++i) {
        value.push_back(bytes[i]);
    }
    if (xored) {
        value[2] ^= transaction[0];  // the port with the cookie's high half
        value[3] ^= transaction[1];
        for (std::size_t i = 0; i < size; ++i) {
            value[4 + i] ^= transaction[i];  // the address with the cookie, then the ID
        }
    }
    return value;
}

DatagramMaker StunAnswer(const StunReply& reply)
{
    return [reply](const SeenRequest& request) {
        const UdpPeer sender{request.senderAddress, request.senderPort};
        const UdpPeer reported =
            reply.mapping.publicMapping == 0
                ? sender
                : request.publicMappings->MappingOf(sender, reply.mapping.publicMapping);
        const UdpPeer mapped{reply.mapping.address.value_or(reported.address),
                             reply.mapping.port.value_or(reported.port)};
        stun_wire::Bytes transaction(request.bytes.begin() + 4, request.bytes.begin() + 20);
        if (reply.fault == StunReply::Fault::kWrongTransaction) {
            transaction.back() ^= 0x01;
        } else if (reply.fault == StunReply::Fault::kWrongCookie) {
            transaction[0] ^= 0x01;
        }
        const uint16_t type = reply.fault == StunReply::Fault::kRequestClass
                                  ? stun_wire::kBindingRequest
                              : reply.errorCode != 0 ? stun_wire::kBindingError
                                                     : stun_wire::kBindingSuccess;
        const bool fingerprint = reply.fingerprint && reply.fault != StunReply::Fault::kTruncated;
        Datagram message = stun_wire::Message(
            type, transaction, StunAttributes(reply, mapped, transaction), fingerprint);
        Spoil(reply.fault, &message);
        return message;
    };
}

DatagramMaker Refusal()
{
    return [](const SeenRequest& request) {
        Datagram refusal = wire::Framed(AnswerHeader(request.sequence), "");
        PutWord(&refusal, kDelayOffset, 0x42555359u);  // "BUSY"
        return refusal;
    };
}

bool IsTokenRequest(const SeenRequest& request)
{
    return request.command == kDelayedMappingRequest && request.bytes.size() >= kDelayOffset + 4 &&
           wire::WordAt(request.bytes, kDelayOffset) == 0;
}

// FNV-1a of the sender's address and port: a fixed token per sender, which
// another sender does not share.
uint64_t TokenOf(const SeenRequest& request)
{
    const std::string sender = request.senderAddress + " " + std::to_string(request.senderPort);
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : sender) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
    }
    return hash;
}

bool CarriesItsToken(const SeenRequest& request)
{
    const uint64_t token = uint64_t{wire::WordOrZero(request.bytes, kTokenHighOffset)} << 32 |
                           wire::WordOrZero(request.bytes, kTokenLowOffset);
    return token == TokenOf(request);
}

const char* EndpointName(Endpoint endpoint)
{
    static const char* const kNames[kEndpointCount] = {"primary", "primary-other-port", "secondary",
                                                       "secondary-other-port"};
    return kNames[static_cast<int>(endpoint)];
}

// These first kSocketCount sockets are the pool MappingOf hands out in order. HoldPorts appends
// behind them, so an index of kSocketCount or more means a held port.
PublicMappings::PublicMappings(const char* address) : address_(address)
{
    for (int i = 0; i < kSocketCount; ++i) {
        sockets_.push_back(std::make_unique<UdpSocket>(address_, 0));
        if (!sockets_.back()->IsBound()) {
            throw std::runtime_error("cannot bind a public mapping on " + address_ + ": " +
                                     sockets_.back()->BindError());
        }
    }
}

// The answer is stable: a sender asking again for the same n gets the same socket. If X asks first
// for n = 1 it gets index 0, Y then gets index 1 for its own n = 1, and X still gets 0 later. With
// nothing pinned, the call throws once the pool is used up.
UdpPeer PublicMappings::MappingOf(const UdpPeer& sender, int n)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::string senderKey = sender.address + " " + std::to_string(sender.port);
    // Whoever asks first, for whatever n, stays the first sender, the one that pins apply to.
    if (firstSender_.empty()) {
        firstSender_ = senderKey;
    }
    const auto key = std::make_pair(senderKey, n);
    auto found = handedOut_.find(key);
    if (found == handedOut_.end()) {
        const auto pinned = pinned_.find(n);
        std::size_t index = 0;
        // A pin serves the first sender alone and uses up no socket of the pool. It is looked at
        // only when the pair is new, so a pin set after that pair was handed out changes nothing.
        if (senderKey == firstSender_ && pinned != pinned_.end()) {
            index = pinned->second;
        } else if (nextFree_ == static_cast<std::size_t>(kSocketCount)) {
            throw std::runtime_error("every public mapping of the responder is handed out");
        } else {
            index = nextFree_++;
        }
        found = handedOut_.emplace(key, index).first;
        // Collect reads this to tell whose mapping a datagram came to, and Forward sends it there.
        owners_[index] = sender;
    }
    return UdpPeer{address_, sockets_[found->second]->Port()};
}

// Takes a base port from the system and then each further port at its offset from that base, all
// or nothing. Offsets {0, 1, 2} with base 50000 hold 50000, 50001 and 50002, returned in that
// order. The first offset stands for the base itself and its value is not read.
std::vector<uint16_t> PublicMappings::HoldPorts(const std::vector<int>& offsets)
{
    constexpr int kTries = 100;
    for (int tries = 0; tries < kTries; ++tries) {
        std::vector<std::unique_ptr<UdpSocket>> held;
        held.push_back(std::make_unique<UdpSocket>(address_, 0));
        if (!held.front()->IsBound()) {
            throw std::runtime_error("cannot bind a public mapping on " + address_ + ": " +
                                     held.front()->BindError());
        }
        const int base = held.front()->Port();
        for (std::size_t i = 1; i < offsets.size(); ++i) {
            const int port = base + offsets[i];
            // Checked before the narrowing cast: base 65535 plus 1 would otherwise become port 0,
            // which asks the system for an arbitrary port.
            if (port < 1 || port > 65535) {
                break;
            }
            held.push_back(std::make_unique<UdpSocket>(address_, static_cast<uint16_t>(port)));
            if (!held.back()->IsBound()) {
                break;
            }
        }
        // Both tests are needed. A port out of range or a failed bind midway leaves the list
        // short, but a failed bind at the last offset leaves it at full length with an unbound
        // socket at its end. Going on to the next try destroys the held sockets and so frees their
        // ports.
        if (held.size() != offsets.size() || !held.back()->IsBound()) {
            continue;  // another base
        }
        std::vector<uint16_t> ports;
        // Nothing is shared until the set is complete, so the lock covers just the handover. The
        // vector may grow while the responder's thread waits on its sockets: the sockets live on
        // the heap and do not move.
        std::lock_guard<std::mutex> guard(lock_);
        for (std::unique_ptr<UdpSocket>& socket : held) {
            ports.push_back(socket->Port());
            sockets_.push_back(std::move(socket));
        }
        return ports;
    }
    throw std::runtime_error("cannot hold public mappings at the ports asked for on " + address_);
}

// Searches the held sockets alone, hence the start at kSocketCount. Call it after HoldPorts and
// before the first sender's mapping n is first asked for.
void PublicMappings::GiveFirstSender(int n, uint16_t port)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t index = kSocketCount; index < sockets_.size(); ++index) {
        if (sockets_[index]->Port() == port) {
            pinned_[n] = index;
            return;
        }
    }
    throw std::runtime_error("no held public mapping at port " + std::to_string(port));
}

// Empties each socket and returns just what is new since the last call, while arrivals_ keeps the
// whole record for Arrivals.
std::vector<PublicMappings::Arrival> PublicMappings::Collect()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Arrival> collected;
    for (std::size_t index = 0; index < sockets_.size(); ++index) {
        Arrival arrival;
        while (sockets_[index]->Receive(&arrival.bytes, &arrival.sender)) {
            arrival.mapping = UdpPeer{address_, sockets_[index]->Port()};
            const auto owner = owners_.find(index);
            // An empty peer marks a mapping that nobody was handed. Forward recognises it by port
            // 0 and sends nothing.
            arrival.owner = owner != owners_.end() ? owner->second : UdpPeer{};
            collected.push_back(arrival);
        }
    }
    arrivals_.insert(arrivals_.end(), collected.begin(), collected.end());
    return collected;
}

std::vector<PublicMappings::Arrival> PublicMappings::Arrivals()
{
    std::lock_guard<std::mutex> guard(lock_);
    return arrivals_;
}

// The datagram leaves from the socket it came in on, so its owner sees the public mapping as the
// source, not the original sender.
void PublicMappings::Forward(const Arrival& arrival)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::unique_ptr<UdpSocket>& socket : sockets_) {
        if (socket->Port() == arrival.mapping.port && arrival.owner.port != 0) {
            socket->SendTo(arrival.bytes.data(), arrival.bytes.size(), arrival.owner);
        }
    }
}

// The pointers are used after the lock is released. That holds because the methods here only add
// sockets and never remove one.
std::vector<const UdpSocket*> PublicMappings::Sockets() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<const UdpSocket*> sockets;
    for (const std::unique_ptr<UdpSocket>& socket : sockets_) {
        sockets.push_back(socket.get());
    }
    return sockets;
}

// Leaves address and port unset, so Answer takes both from the sender itself for 0, or from the
// sender's public mapping of that number.
Mapping SenderMapping(int publicMapping)
{
    Mapping mapping;
    mapping.publicMapping = publicMapping;
    return mapping;
}

// With both set, Answer reports this address and port whoever asked.
Mapping FixedMapping(const std::string& address, uint16_t port)
{
    Mapping mapping;
    mapping.address = address;
    mapping.port = port;
    return mapping;
}

// The port stays unset, so the answer mixes this address with the port that Answer finds for the
// sender.
Mapping SenderPortWithAddress(const std::string& address)
{
    Mapping mapping;
    mapping.address = address;
    return mapping;
}

DatagramMaker Answer(const Mapping& mapping, int64_t sequenceDelta)
{
    return [mapping, sequenceDelta](const SeenRequest& request) {
        const UdpPeer sender{request.senderAddress, request.senderPort};
        const UdpPeer reported = mapping.publicMapping == 0 ? sender
                                                            : request.publicMappings->MappingOf(
                                                                  sender, mapping.publicMapping);
        const std::string address = mapping.address.value_or(reported.address);
        const uint16_t port = mapping.port.value_or(reported.port);
        return wire::Framed(AnswerHeader(Shifted(request.sequence, sequenceDelta)),
                            wire::AnswerBody(address, port));
    };
}

// Puts the given text where Answer would put the reported address and port, so a test can choose
// the body while the sequence still follows the request.
DatagramMaker AnswerWithBody(const std::string& body, int64_t sequenceDelta)
{
    return [body, sequenceDelta](const SeenRequest& request) {
        return wire::Framed(AnswerHeader(Shifted(request.sequence, sequenceDelta)), body);
    };
}

// Unlike the makers above, this one sets the command itself and appends the body's bytes unchanged
// behind a header built for the body's size.
DatagramMaker RawDatagram(const std::string& body, uint32_t command, int64_t sequenceDelta)
{
    return [body, command, sequenceDelta](const SeenRequest& request) {
        wire::Header header = AnswerHeader(Shifted(request.sequence, sequenceDelta));
        header.command = command;
        Datagram datagram = wire::HeaderBytes(header, body.size());
        datagram.insert(datagram.end(), body.begin(), body.end());
        return datagram;
    };
}

DatagramMaker HeaderPrefix(std::size_t length, uint32_t command, int64_t sequenceDelta)
{
    return [length, command, sequenceDelta](const SeenRequest& request) {
        wire::Header header = AnswerHeader(Shifted(request.sequence, sequenceDelta));
        header.command = command;
        Datagram datagram = wire::HeaderBytes(header, 0);
        // A length below the header's size cuts it short; a greater one pads it with zero bytes.
        datagram.resize(length);
        return datagram;
    };
}

// The public mappings' address is worked out from loopback_, which therefore has to be initialised
// before them. The sockets are bound before the thread starts, so a failed bind throws with no
// thread left to join.
ScriptedResponder::ScriptedResponder(Loopback loopback)
    : loopback_(loopback),
      publicMappings_(std::make_shared<PublicMappings>(Address(Endpoint::kPrimary)))
{
    if (!wake_.IsBound()) {
        throw std::runtime_error("cannot bind the wake socket: " + wake_.BindError());
    }
    Bind();
    thread_ = std::thread([this] { Run(); });
    // Whatever the thread's first socket calls open (Wine gives each thread
    // an event of its own for them) is open before a test counts handles.
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate covers a thread that set the flag and notified before this wait began.
    threadStarted_.wait(guard, [this] { return threadRunning_; });
}

ScriptedResponder::~ScriptedResponder()
{
    Stop();
}

// The same two ports on both addresses, like the server's layout: P and Q
// come from the system on 127.0.0.1 and are then taken on 127.0.0.2 too, as
// a socket of its own for each endpoint, so that a datagram to B arrives at
// B's socket alone and B's answers leave from B. IPv6 has one loopback
// address, so there all four ports come from the system.
void ScriptedResponder::Bind()
{
    if (loopback_ == Loopback::kIpv4) {
        for (int tries = 0; tries < 50; ++tries) {
            if (BindShared()) {
                return;
            }
        }
        throw std::runtime_error("cannot bind 127.0.0.2 at the ports of 127.0.0.1");
    }
    for (int index = 0; index < kEndpointCount; ++index) {
        const char* address = Address(static_cast<Endpoint>(index));
        sockets_[index] = std::make_unique<UdpSocket>(address, 0);
        if (!sockets_[index]->IsBound()) {
            throw std::runtime_error(std::string("cannot bind ") + address + ": " +
                                     sockets_[index]->BindError());
        }
        ports_[index] = sockets_[index]->Port();
    }
}

bool ScriptedResponder::BindShared()
{
    for (int first = 0; first < 2; ++first) {  // kPrimary or kPrimaryOtherPort
        const int second = first + 2;          // kSecondary or kSecondaryOtherPort
        sockets_[first] = std::make_unique<UdpSocket>(Address(static_cast<Endpoint>(first)), 0);
        if (!sockets_[first]->IsBound()) {
            throw std::runtime_error(std::string("cannot bind ") +
                                     Address(static_cast<Endpoint>(first)) + ": " +
                                     sockets_[first]->BindError());
        }
        ports_[first] = sockets_[first]->Port();
        sockets_[second] = BindSecondary(ports_[first]);
        if (!sockets_[second]) {
            return false;
        }
        ports_[second] = ports_[first];
    }
    return true;
}

// Where an IPv4 bind of 127.0.0.2 would take the port on all of loopback
// (Wine's; see test_support::Binding), B is bound in its IPv4-mapped form.
std::unique_ptr<UdpSocket> ScriptedResponder::BindSecondary(uint16_t port) const
{
    for (const test_support::Binding binding :
         {test_support::Binding::kNative, test_support::Binding::kIpv4Mapped}) {
        auto socket = std::make_unique<UdpSocket>(Address(Endpoint::kSecondary), port, binding);
        if (socket->IsBound()) {
            return socket;
        }
    }
    return nullptr;
}

// Each round waits for a readable socket or the next due reply, sends what is due, then reads what
// came in. pending_ is touched by this thread alone and so needs no lock.
void ScriptedResponder::Run()
{
    for (int index = 0; index < kEndpointCount; ++index) {
        DrainSocket(index);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        threadRunning_ = true;
    }
    threadStarted_.notify_all();
    std::vector<bool> ready;
    for (;;) {
        // The endpoints, the wake socket, and the public mappings, which a
        // test may add to while the thread runs.
        std::vector<const UdpSocket*> waited;
        for (const std::unique_ptr<UdpSocket>& socket : sockets_) {
            waited.push_back(socket.get());
        }
        waited.push_back(&wake_);
        const std::vector<const UdpSocket*> mappings = publicMappings_->Sockets();
        waited.insert(waited.end(), mappings.begin(), mappings.end());
        if (!UdpSocket::WaitReadable(waited, &ready, MillisUntilNextReply())) {
            return;
        }
        SendDueReplies();
        // The last round drains every socket whether or not it was reported readable, so requests
        // that came in before the stop are still recorded. Replies not yet due are dropped.
        const bool stopping = ready[kEndpointCount];
        if (stopping || std::any_of(ready.begin() + kEndpointCount + 1, ready.end(),
                                    [](bool readable) { return readable; })) {
            HairpinArrivals();
        }
        for (int index = 0; index < kEndpointCount; ++index) {
            if (stopping || ready[static_cast<std::size_t>(index)]) {
                DrainSocket(index);
            }
        }
        if (stopping) {
            return;
        }
    }
}

void ScriptedResponder::DrainSocket(int index)
{
    Datagram datagram;
    UdpPeer sender;
    while (sockets_[index]->Receive(&datagram, &sender)) {
        Handle(index, datagram, sender);
    }
}

// The caller must hold lock_, which guards the generator. A fraction of 0 draws nothing and so
// leaves the sequence of draws untouched. For 0.25 the limit is 1073741824, a quarter of the
// range; for 1 every draw falls below it.
bool ScriptedResponder::Lost(double fraction)
{
    // Drawn as 32-bit words, the same on every platform.
    return fraction > 0 && lossDraws_() < fraction * 4294967296.0;
}

// Requests and answers draw from the one generator. Seeding it here makes the draws repeatable,
// but which datagram meets which draw still depends on their order.
void ScriptedResponder::SetLoss(double requests, double answers, uint32_t seed)
{
    std::lock_guard<std::mutex> guard(lock_);
    requestLoss_ = requests;
    answerLoss_ = answers;
    lossDraws_.seed(seed);
}

void ScriptedResponder::Handle(int index, const Datagram& datagram, const UdpPeer& sender)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (Lost(requestLoss_)) {
            return;
        }
    }
    SeenRequest request;
    request.arrived = std::chrono::steady_clock::now();
    request.arrival = static_cast<Endpoint>(index);
    const uint32_t stunCommand = StunCommandOf(datagram);
    request.command =
        stunCommand != 0 ? stunCommand : wire::WordOrZero(datagram, wire::kCommandOffset);
    request.sequence = stunCommand != 0 ? 0 : wire::WordOrZero(datagram, wire::kSequenceOffset);
    request.senderAddress = sender.address;
    request.senderPort = sender.port;
    request.bytes = datagram;
    request.publicMappings = publicMappings_;

    std::vector<Reply> replies;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        contacted_[FilterKey(request)].push_back(std::string(Address(request.arrival)) + " " +
                                                 std::to_string(Port(request.arrival)));
        replies = handsOutTokens_ && IsTokenRequest(request) ? TokenReplies(request)
                                                             : ScriptedReplies(request);
    }
    for (const Reply& reply : replies) {
        const auto delay = reply.delayOf ? reply.delayOf(request) : reply.delay;
        pending_.push_back(PendingReply{request.arrived + delay, request, reply.from,
                                        reply.datagram(request), sender});
    }
    SendDueReplies();
}

std::vector<Reply> ScriptedResponder::ScriptedReplies(const SeenRequest& request)
{
    const auto key = std::make_pair(request.command, request.arrival);
    const int copy = ++copiesSeen_[key];
    const int copyOfRequest =
        ++copiesOfRequest_[request.senderAddress + " " + std::to_string(request.senderPort) + " " +
                           std::to_string(request.command) + " " + EndpointName(request.arrival)];
    const auto script = scripts_.find(key);
    if (script != scripts_.end() && copy > script->second.ignoredCopies &&
        copyOfRequest > script->second.lostCopiesOfEach &&
        (!script->second.answers || script->second.answers(request))) {
        return script->second.replies;
    }
    return {};
}

std::vector<Reply> ScriptedResponder::TokenReplies(const SeenRequest& request)
{
    const int copy =
        ++tokenRequestsOf_[request.senderAddress + " " + std::to_string(request.senderPort)];
    if (copy <= lostTokenRequests_) {
        return {};
    }
    const bool portZero =
        portZeroTokenAnswers_ < 0 || copy - lostTokenRequests_ <= portZeroTokenAnswers_;
    return {
        Reply{tokensFrom_.value_or(request.arrival), portZero ? PortZeroTokenAnswer : TokenAnswer}};
}

void ScriptedResponder::TokenAnswersReportPortZero(int count)
{
    std::lock_guard<std::mutex> guard(lock_);
    portZeroTokenAnswers_ = count;
}

void ScriptedResponder::HandOutTokens(int lostCopiesOfEach, std::optional<Endpoint> from)
{
    std::lock_guard<std::mutex> guard(lock_);
    handsOutTokens_ = true;
    lostTokenRequests_ = lostCopiesOfEach;
    tokensFrom_ = from;
}

// Replies leave when they are due and only if the imitated filter lets them
// through at that moment, as a NAT decides when a datagram arrives.
void ScriptedResponder::SendDueReplies()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingReply> later;
    for (PendingReply& reply : pending_) {
        if (reply.due > now) {
            later.push_back(std::move(reply));
            continue;
        }
        bool passes = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            passes = FilterPasses(reply.request, reply.from) && !Lost(answerLoss_);
        }
        if (passes) {
            sockets_[static_cast<int>(reply.from)]->SendTo(reply.datagram.data(),
                                                           reply.datagram.size(), reply.sender);
        }
    }
    pending_ = std::move(later);
}

// Returns -1 when nothing is pending and 0 when a reply is already due. The conversion cuts off
// fractions, so 1 is added: 2.7 ms left gives 3. Without it, 0.4 ms left would give 0 and the loop
// would spin until the reply was due.
int ScriptedResponder::MillisUntilNextReply() const
{
    if (pending_.empty()) {
        return -1;
    }
    auto next = pending_.front().due;
    for (const PendingReply& reply : pending_) {
        next = std::min(next, reply.due);
    }
    const auto left = next - std::chrono::steady_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    return millis > 0 ? static_cast<int>(millis) : 0;
}

// Used both to record a contact and to look it up, so the two agree as long as the scope stays the
// same. Host-wide, all ports of one address share what any of them has opened.
std::string ScriptedResponder::FilterKey(const SeenRequest& request) const
{
    return filterScope_ == FilterScope::kHostWide
               ? request.senderAddress
               : request.senderAddress + " " + std::to_string(request.senderPort);
}

bool ScriptedResponder::FilterPasses(const SeenRequest& request, Endpoint from) const
{
    if (filter_ == Filter::kNone) {
        return true;
    }
    const auto contacted = contacted_.find(FilterKey(request));
    if (contacted == contacted_.end()) {
        return false;
    }
    const std::string address = std::string(Address(from)) + " ";
    const std::string endpoint = address + std::to_string(Port(from));
    for (const std::string& destination : contacted->second) {
        const bool sameAddress = destination.rfind(address, 0) == 0;
        if (filter_ == Filter::kAddress ? sameAddress : destination == endpoint) {
            return true;
        }
    }
    return false;
}

// Contacts already recorded keep the key of the scope they came in under, so set the scope before
// the traffic it is meant for.
void ScriptedResponder::SetFilter(Filter filter, FilterScope scope)
{
    std::lock_guard<std::mutex> guard(lock_);
    filter_ = filter;
    filterScope_ = scope;
}

// The function is called on the responder's thread, so whatever it captures must stay valid until
// it is replaced or the responder stops.
void ScriptedResponder::SetHairpinning(
    std::function<bool(const PublicMappings::Arrival& arrival)> forwards)
{
    std::lock_guard<std::mutex> guard(lock_);
    hairpinning_ = std::move(forwards);
}

void ScriptedResponder::HairpinArrivals()
{
    std::function<bool(const PublicMappings::Arrival& arrival)> forwards;
    {
        std::lock_guard<std::mutex> guard(lock_);
        forwards = hairpinning_;
    }
    // Arrivals are collected even when no function is set. That keeps them on record for
    // MappingArrivals, and it empties the sockets, which would otherwise stay readable and keep
    // Run from waiting. The function is called without the lock and may use the responder.
    for (const PublicMappings::Arrival& arrival : publicMappings_->Collect()) {
        if (forwards && forwards(arrival)) {
            publicMappings_->Forward(arrival);
        }
    }
}

// Replaces the whole script for this command and endpoint; other pairs keep theirs.
void ScriptedResponder::SetScript(uint32_t command, Endpoint arrival, Script script)
{
    std::lock_guard<std::mutex> guard(lock_);
    scripts_[std::make_pair(command, arrival)] = std::move(script);
}

void ScriptedResponder::AnswerWith(uint32_t command, Endpoint arrival, Endpoint from,
                                   DatagramMaker datagram)
{
    Script script;
    script.replies.push_back(Reply{from, std::move(datagram)});
    SetScript(command, arrival, std::move(script));
}

// Later requests are still recorded but get no answer. Replies already pending leave as planned.
void ScriptedResponder::ClearScripts()
{
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.clear();
}

// With IPv6 all endpoints share one address, so the port alone tells them apart.
const char* ScriptedResponder::Address(Endpoint endpoint) const
{
    return loopback_ == Loopback::kIpv6 ? kIpv6Address : kIpv4Addresses[static_cast<int>(endpoint)];
}

// Read without the lock, because the ports are set before the thread starts and do not change
// afterwards.
uint16_t ScriptedResponder::Port(Endpoint endpoint) const
{
    return ports_[static_cast<int>(endpoint)];
}

// Wakes the thread with a datagram to its wake socket and joins it. A second call returns at once,
// so the destructor may follow an explicit Stop. The recorded requests stay readable.
void ScriptedResponder::Stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    const uint8_t wake = 1;
    if (!wake_.SendTo(&wake, 1, UdpPeer{"127.0.0.1", wake_.Port()})) {
        // The thread would never wake up to be joined.
        std::abort();
    }
    thread_.join();
}

// Asking counts as a use: it can hand out mapping n before the sender has sent anything, and can
// make this sender the first one.
UdpPeer ScriptedResponder::PublicMapping(const UdpPeer& sender, int n) const
{
    return n == 0 ? sender : publicMappings_->MappingOf(sender, n);
}

std::vector<PublicMappings::Arrival> ScriptedResponder::MappingArrivals() const
{
    return publicMappings_->Arrivals();
}

std::vector<SeenRequest> ScriptedResponder::Requests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

// Keeps the first of the requests that share an arrival endpoint and a sequence, in order of
// arrival. Sequence 7 seen twice at the primary and once at the secondary gives two entries. The
// sender and the command are not compared.
std::vector<SeenRequest> ScriptedResponder::DistinctRequests() const
{
    std::vector<SeenRequest> distinct;
    for (const SeenRequest& request : Requests()) {
        bool seen = false;
        for (const SeenRequest& earlier : distinct) {
            seen = seen ||
                   (earlier.arrival == request.arrival && earlier.sequence == request.sequence);
        }
        if (!seen) {
            distinct.push_back(request);
        }
    }
    return distinct;
}

void AnswerAsOpenHost(ScriptedResponder* responder)
{
    responder->AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                          Answer(SenderMapping()));
    // This answer comes from an address and port the sender need not have contacted, so a filter
    // can hold it back while the mapping answer above gets through.
    responder->AnswerWith(NAT_CMD_CHANGE_IP_PORT_REQ, Endpoint::kPrimary,
                          Endpoint::kSecondaryOtherPort, Answer(SenderMapping()));
}

// The thread starts last, once the socket is known to be bound. It ends by itself after
// maxDuration, or earlier when the object is destroyed.
JunkFlood::JunkFlood(uint16_t port, std::chrono::milliseconds interval,
                     std::chrono::milliseconds maxDuration)
{
    if (!socket_.IsBound()) {
        throw std::runtime_error("cannot bind the flood's socket: " + socket_.BindError());
    }
    thread_ =
        std::thread([this, port, interval, maxDuration] { Run(port, interval, maxDuration); });
}

JunkFlood::~JunkFlood()
{
    {
        // Set under the lock so that the thread cannot miss the notification between testing the
        // flag and going to sleep.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int JunkFlood::SentCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
}

void JunkFlood::Run(uint16_t port, std::chrono::milliseconds interval,
                    std::chrono::milliseconds maxDuration)
{
    const UdpPeer target{"127.0.0.1", port};
    // Too short to compare, a full header of another sequence, and a
    // full-size datagram of filler.
    const Datagram junk[] = {Datagram{'a', 'b', 'c'},
                             wire::HeaderBytes(AnswerHeader(0xFFFFFFFFu), 0),
                             Datagram(NAT_MSG_BUFFER_SIZE, 'x')};
    const auto end = std::chrono::steady_clock::now() + maxDuration;
    // Held through the loop and released while waiting, which is when SentCount and the destructor
    // get their turn.
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        // The three kinds take turns by the count: a count of 4 picks index 1, the bare header.
        const Datagram& datagram = junk[sent_ % 3];
        socket_.SendTo(datagram.data(), datagram.size(), target);
        ++sent_;
        // Waits out the interval but returns at once on stopping, so the destructor need not sit
        // through a long interval.
        wake_.wait_for(guard, interval, [this] { return stopping_; });
    }
}

}  // namespace scripted
