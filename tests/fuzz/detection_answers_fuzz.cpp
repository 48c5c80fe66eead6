// The client's answer path: one whole detection (Stun_GetNATType) on the fake
// runtime's scripted network, so that every datagram the detection receives,
// and every time-out, comes from the input. It reaches the exchange's wait and
// answer matching, PaserNatRsp on each answer body, the address check and the
// decision tree; nothing reaches a real network.
//
// The input: one setup byte (bit 0: IPv6 instead of IPv4), then events until
// the input ends, at most kMaxEvents. An event is a tag byte, whose bits 3-7
// are the arrival delay in steps of 50 ms after the event before, and whose
// bits 0-2 are its kind:
//   0, 6, 7  the wait in progress times out
//   1        the wait in progress fails
//   2        the socket turns readable and its receive fails
//   3        an answer to the last request sent: a 2-byte big-endian length
//            and that many body bytes, framed with the request's sequence,
//            NAT_CMD_RSP, the body length and the body's digest
//   4        a datagram: a 2-byte big-endian length and that many bytes, its
//            sequence word made the last request's
//   5        a datagram as given
// Once the events are used up, every wait times out.
//
// Checks, against a model of the procedure built from what the fake recorded:
// each test sends one well-formed request of its command to its server, five
// copies per attempt and at most five attempts; an attempt's waits take at
// most one second in all; a test ends at the first datagram that echoes its
// sequence with NAT_CMD_RSP and nothing is read after it; the tests follow
// RFC 3489's tree from the answers they got, and the status and type are the
// tree's; Stun_GetNATIP gives the first test's address, a plain IPv4 or IPv6
// text, after a classified answered detection, and the text it had otherwise.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_osal/fake_osal.h"
#include "fuzz_support.h"
#include "natwick.h"
#include "osal.h"  // the platform's socket names and inet_pton
#include "protocol/framing.h"
#include "protocol/response_body.h"

namespace {

using fake_osal::ScriptedEvent;
using fake_osal::ScriptRecord;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kMaxEvents = 64;
constexpr std::size_t kMaxDatagram = 1100;  // past the receive buffer, which cuts it
constexpr uint64_t kDelayStepMicros = 50000;
constexpr uint64_t kAttemptMicros = 1000000;
constexpr int kSendsPerAttempt = 5;
constexpr int kAttempts = 5;
constexpr int32_t kServerPort = 3478;
constexpr uint16_t kLocalPort = 40000;
constexpr int32_t kUntouchedType = -77;

struct Setup {
    int family;
    const char* local;
    const char* server1;
    const char* server2;
};

constexpr Setup kSetups[] = {
    {AF_INET, "127.0.0.1", "127.0.0.2", "127.0.0.3"},
    {AF_INET6, "::1", "::2", "::3"},
};

// Reads the input as the header of this file describes it.
class InputReader {
public:
    InputReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool AtEnd() const { return offset_ >= size_; }
    uint8_t Byte() { return AtEnd() ? 0 : data_[offset_++]; }
    Bytes Chunk()
    {
        std::size_t length = static_cast<std::size_t>(Byte()) << 8;
        length |= Byte();
        length = std::min({length, kMaxDatagram, size_ - offset_});
        Bytes chunk(data_ + offset_, data_ + offset_ + length);
        offset_ += length;
        return chunk;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

Bytes FramedAnswer(const Bytes& body)
{
    const std::size_t length = std::min(body.size(), NAT_MSG_MAX_BODY);
    Bytes datagram(NAT_MSG_BUFFER_SIZE);
    const std::size_t framed = PackNatRsp(0, reinterpret_cast<const char*>(body.data()), length,
                                          datagram.data(), datagram.size());
    FUZZ_CHECK(framed == length + NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE);
    datagram.resize(framed);
    return datagram;
}

ScriptedEvent NextEvent(InputReader& input)
{
    const uint8_t tag = input.Byte();
    ScriptedEvent event;
    event.delayMicros = static_cast<uint64_t>(tag >> 3) * kDelayStepMicros;
    switch (tag & 7) {
        case 1:
            event.kind = ScriptedEvent::Kind::kWaitError;
            break;
        case 2:
            event.kind = ScriptedEvent::Kind::kReceiveError;
            break;
        case 3:
            event.kind = ScriptedEvent::Kind::kDatagram;
            event.bytes = FramedAnswer(input.Chunk());
            event.echoSequence = true;
            break;
        case 4:
        case 5:
            event.kind = ScriptedEvent::Kind::kDatagram;
            event.bytes = input.Chunk();
            event.echoSequence = (tag & 7) == 4;
            break;
        default:
            event.kind = ScriptedEvent::Kind::kTimeout;
            break;
    }
    return event;
}

uint32_t WordAt(const Bytes& datagram, std::size_t offset)
{
    uint32_t value = 0;
    ReadHeaderWord(datagram.data(), datagram.size(), offset, &value);
    return value;
}

std::string AddressText(const OSAL_Inet_Addr& address)
{
    char text[64] = {};
    FUZZ_CHECK(OSAL_GetAddrString(&address, text, sizeof text) == 0);
    return text;
}

// One test as the detection ran it: the request, its sends and its answer.
struct ObservedTest {
    Bytes request;
    std::string destination;
    int destinationPort = 0;
    int sends = 0;
    std::vector<uint64_t> attemptStarts;
    bool answered = false;
    Bytes answer;
};

// A request as the client frames one: magic, version, a known command, the
// body length that the datagram has, and the body's digest behind it.
void CheckRequest(const Bytes& request)
{
    FUZZ_CHECK(request.size() >= NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE &&
               request.size() <= NAT_MSG_BUFFER_SIZE);
    FUZZ_CHECK(WordAt(request, NAT_OFFSET_MAGIC) == NAT_MSG_MAGIC);
    FUZZ_CHECK(WordAt(request, NAT_OFFSET_VERSION) == NAT_MSG_VERSION);
    const uint32_t command = WordAt(request, NAT_OFFSET_COMMAND);
    FUZZ_CHECK(command >= NAT_CMD_MAPPING_REQ && command <= NAT_CMD_CHANGE_PORT_REQ);
    const std::size_t bodyLength = request.size() - NAT_MSG_HEADER_SIZE - NAT_MSG_DIGEST_SIZE;
    FUZZ_CHECK(WordAt(request, NAT_OFFSET_BODY_LENGTH) == bodyLength);
    char digest[NAT_MSG_DIGEST_SIZE];
    AppendBodyDigest(request.data() + NAT_MSG_HEADER_SIZE, static_cast<int32_t>(bodyLength),
                     digest);
    FUZZ_CHECK(
        std::memcmp(digest, request.data() + NAT_MSG_HEADER_SIZE + bodyLength, sizeof digest) == 0);
}

// The answer as the exchange matches one: long enough to hold the command
// word, no longer than the buffer, the request's sequence and NAT_CMD_RSP.
bool Answers(const Bytes& request, const ScriptRecord& received)
{
    return received.result >= static_cast<int>(NAT_OFFSET_COMMAND + 4) &&
           received.result <= static_cast<int>(NAT_MSG_BUFFER_SIZE) &&
           WordAt(received.bytes, NAT_OFFSET_SEQUENCE) == WordAt(request, NAT_OFFSET_SEQUENCE) &&
           WordAt(received.bytes, NAT_OFFSET_COMMAND) == NAT_CMD_RSP;
}

void AddSend(std::vector<ObservedTest>& tests, const ScriptRecord& sent)
{
    const bool newTest = tests.empty() || WordAt(tests.back().request, NAT_OFFSET_SEQUENCE) !=
                                              WordAt(sent.bytes, NAT_OFFSET_SEQUENCE);
    if (newTest) {
        CheckRequest(sent.bytes);
        tests.emplace_back();
        tests.back().request = sent.bytes;
        tests.back().destination = AddressText(sent.destination);
        tests.back().destinationPort = OSAL_GetAddrPort(&sent.destination);
    }
    ObservedTest& test = tests.back();
    FUZZ_CHECK(!test.answered);  // an answered test sends nothing more
    FUZZ_CHECK(sent.bytes == test.request);
    FUZZ_CHECK(sent.result == static_cast<int>(sent.bytes.size()));
    FUZZ_CHECK(AddressText(sent.destination) == test.destination &&
               OSAL_GetAddrPort(&sent.destination) == test.destinationPort);
    if (test.sends % kSendsPerAttempt == 0) {
        test.attemptStarts.push_back(sent.clockMicros);
    }
    ++test.sends;
}

// Splits the records into tests and checks each test's exchange.
std::vector<ObservedTest> ObservedTests(const std::vector<ScriptRecord>& records)
{
    std::vector<ObservedTest> tests;
    for (const ScriptRecord& record : records) {
        if (record.kind == ScriptRecord::Kind::kSent) {
            AddSend(tests, record);
            continue;
        }
        FUZZ_CHECK(!tests.empty());  // nothing is read before the first request
        ObservedTest& test = tests.back();
        FUZZ_CHECK(!test.answered);  // nor after the answer
        if (Answers(test.request, record)) {
            test.answered = true;
            test.answer = record.bytes;
        }
    }
    // Every attempt waits at most its second, up to the next attempt's sends
    // or the end of the detection.
    std::vector<uint64_t> starts;
    for (const ObservedTest& test : tests) {
        FUZZ_CHECK(test.sends % kSendsPerAttempt == 0);
        FUZZ_CHECK(test.answered || test.sends == kSendsPerAttempt * kAttempts);
        FUZZ_CHECK(test.sends <= kSendsPerAttempt * kAttempts);
        starts.insert(starts.end(), test.attemptStarts.begin(), test.attemptStarts.end());
    }
    starts.push_back(fake_osal::ScriptClockMicros());
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        FUZZ_CHECK(starts[i + 1] - starts[i] <= kAttemptMicros);
    }
    return tests;
}

bool IsAddressText(const char* text)
{
    unsigned char address[16];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

// The mapping an answer reports, read from its body bytes up to the first NUL.
bool ReadsAsMapping(const Bytes& answer, NatMappedAddress* mapping)
{
    std::string body;
    if (answer.size() > NAT_MSG_HEADER_SIZE) {
        body.assign(answer.begin() + NAT_MSG_HEADER_SIZE, answer.end());
    }
    *mapping = NatMappedAddress{};
    return PaserNatRsp(body.c_str(), mapping) == 1 && IsAddressText(mapping->address);
}

// What the procedure must have done: the tests it ran, and its result.
struct Expected {
    struct Test {
        uint32_t command;
        const char* destination;
    };
    std::vector<Test> tests;
    int32_t status = NAT_OK;
    int32_t natType = 0;
    std::string badResponseLine;
    NatMappedAddress firstMapping{};
};

// Whether observed test index exists and was answered; a test the procedure
// did not run counts as unanswered, and the count check reports it.
bool AnsweredAt(const std::vector<ObservedTest>& tests, std::size_t index)
{
    return index < tests.size() && tests[index].answered;
}

void ExpectTranslatedPath(const std::vector<ObservedTest>& tests, const Setup& setup,
                          Expected* expected)
{
    if (AnsweredAt(tests, 1)) {
        expected->natType = NAT_FULL_CONE;
        return;
    }
    expected->tests.push_back({NAT_CMD_MAPPING_REQ, setup.server2});
    if (!AnsweredAt(tests, 2)) {
        expected->natType = NAT_SECOND_SERVER_FAILED;
        return;
    }
    NatMappedAddress secondMapping;
    if (!ReadsAsMapping(tests[2].answer, &secondMapping)) {
        expected->status = NAT_ERR_BAD_RESPONSE;
        expected->badResponseLine = "vela: bad response to test 3";
        return;
    }
    if (std::strcmp(secondMapping.address, expected->firstMapping.address) != 0 ||
        secondMapping.port != expected->firstMapping.port) {
        expected->natType = NAT_SYMMETRIC;
        return;
    }
    expected->tests.push_back({NAT_CMD_CHANGE_PORT_REQ, setup.server1});
    expected->natType = AnsweredAt(tests, 3) ? NAT_RESTRICTED_CONE : NAT_PORT_RESTRICTED_CONE;
}

Expected ExpectedRun(const std::vector<ObservedTest>& tests, const Setup& setup)
{
    Expected expected;
    expected.tests.push_back({NAT_CMD_MAPPING_REQ, setup.server1});
    if (!AnsweredAt(tests, 0)) {
        expected.natType = NAT_UDP_BLOCKED;
        return expected;
    }
    if (!ReadsAsMapping(tests[0].answer, &expected.firstMapping)) {
        expected.status = NAT_ERR_BAD_RESPONSE;
        expected.badResponseLine = "vela: bad response to test 1";
        return expected;
    }
    expected.tests.push_back({NAT_CMD_CHANGE_IP_PORT_REQ, setup.server1});
    const bool untranslated = std::strcmp(expected.firstMapping.address, setup.local) == 0 &&
                              expected.firstMapping.port == kLocalPort;
    if (untranslated) {
        expected.natType = AnsweredAt(tests, 1) ? NAT_OPEN_INTERNET : NAT_SYMMETRIC_FIREWALL;
        return expected;
    }
    ExpectTranslatedPath(tests, setup, &expected);
    return expected;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted)
{
    for (const std::string& line : lines) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

void CheckDetection(const Setup& setup, int32_t status, int32_t natType,
                    const std::string& publicBefore, const std::vector<std::string>& debugLines)
{
    const std::vector<ObservedTest> tests = ObservedTests(fake_osal::ScriptRecords());
    const Expected expected = ExpectedRun(tests, setup);
    FUZZ_CHECK(tests.size() == expected.tests.size());
    for (std::size_t i = 0; i < tests.size(); ++i) {
        FUZZ_CHECK(WordAt(tests[i].request, NAT_OFFSET_COMMAND) == expected.tests[i].command);
        FUZZ_CHECK(tests[i].destination == expected.tests[i].destination);
        FUZZ_CHECK(tests[i].destinationPort == kServerPort);
    }
    FUZZ_CHECK(status == expected.status);
    char* publicAddress = nullptr;
    FUZZ_CHECK(Stun_GetNATIP(&publicAddress) == 1 && publicAddress != nullptr);
    if (status != NAT_OK) {
        FUZZ_CHECK(natType == kUntouchedType);
        FUZZ_CHECK(HasLine(debugLines, expected.badResponseLine));
        FUZZ_CHECK(publicBefore == publicAddress);
        return;
    }
    FUZZ_CHECK(natType == expected.natType);
    if (natType == NAT_UDP_BLOCKED) {
        FUZZ_CHECK(publicBefore == publicAddress);
        return;
    }
    FUZZ_CHECK(std::strcmp(publicAddress, expected.firstMapping.address) == 0);
    FUZZ_CHECK(IsAddressText(publicAddress));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = Stun_Init() == 1;
    FUZZ_CHECK(started);

    InputReader input(data, size);
    const Setup& setup = kSetups[input.Byte() & 1];
    std::vector<ScriptedEvent> events;
    while (!input.AtEnd() && events.size() < kMaxEvents) {
        events.push_back(NextEvent(input));
    }

    char* publicAddress = nullptr;
    Stun_GetNATIP(&publicAddress);
    const std::string publicBefore = publicAddress;

    fake_osal::Reset();
    fake_osal::RunScript(std::move(events), kLocalPort);
    int32_t natType = kUntouchedType;
    int32_t status;
    {
        DebugCapture debug;
        status = Stun_GetNATType(setup.local, setup.server1, kServerPort, setup.server2,
                                 kServerPort, &natType);
        CheckDetection(setup, status, natType, publicBefore, debug.Lines());
    }
    fake_osal::Reset();
    return 0;
}
