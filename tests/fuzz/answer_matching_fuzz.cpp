// The report's and the lifetime's matching of a received datagram to the
// copy it answers (MatchAnswer, the one function both runs ask), on any
// datagram from any source reaching any socket index, against a fixed set
// of awaited tests like a report's: three sockets, answers and a hairpin
// test's mapping requests, a sequence shared by tests of different sockets,
// and copy records past each test's count that were never sent.
//
// Input: a socket index byte (signed), a mode byte, 28 bytes of the source
// record, then the datagram. The mode's low two bits say what the receive
// gave (0: the datagram's size, 1: 0, 2: -1, 3: more than the receive buffer
// holds, with only the datagram's bytes behind it); the next two how the
// source record is made (0: IPv4 from the first four bytes and the port from
// bytes 16 and 17, 1: IPv6 from the first sixteen and that port, 2: the 28
// bytes as they are, 3: an empty record).
//
// Checks: nothing is read past the datagram (an exactly sized heap copy, or
// none when it is empty); a match names an awaited test whose answers reach
// that socket, and a copy of it within its count that was sent, whose
// sequence and answer command the datagram carries, read byte by byte here;
// a match is foreign exactly when its source breaks the test's route (A:P,
// B at another port, any sender for the hairpin test, [::1]:P), and else
// hands back the datagram and what the receive gave; a receive that gave
// nothing, a failure, or more than the buffer holds, and a datagram too
// short to carry the command word, answer nothing; the same arrival matches
// the same way twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "osal_record.h"
#include "protocol/framing.h"
#include "report/wire.h"

namespace {

constexpr std::size_t kSourceBytes = 28;
constexpr std::size_t kPrefix = 2 + kSourceBytes;
constexpr int kSocketCount = 3;
constexpr uint64_t kSentAt = 1000000;
// A sequence that two tests on different sockets both sent.
constexpr uint32_t kShared = 0x0101;
constexpr uint16_t kServerPort = 3478;

struct Copies {
    CopyRecord first[5];
    CopyRecord second[2];
    CopyRecord hairpin[2];
    CopyRecord later[1];
    CopyRecord unsent[1];
    AwaitedAnswer tests[5];
    OSAL_Inet_Addr serverA;
    OSAL_Inet_Addr serverB;
    OSAL_Inet_Addr serverV6;

    Copies()
    {
        // The first test has sent three of five copies; the records after
        // them are no copies yet, one of them still zero.
        Sent(first, {kShared, 0x0102, 0x0103});
        first[3].sequence = 0x0104;
        Sent(second, {0x0201, 0xFFFF0202u});
        Sent(hairpin, {0x0301, kShared});
        Sent(later, {0x0401});
        unsent[0].sequence = 0x0501;
        // Answers from A:P, from B at any port but P, from any sender (the
        // hairpin test), from [::1]:P.
        osal_record::MakeNumericAddress("127.0.0.1", kServerPort, &serverA, nullptr);
        osal_record::MakeNumericAddress("127.0.0.2", kServerPort, &serverB, nullptr);
        osal_record::MakeNumericAddress("::1", kServerPort, &serverV6, nullptr);
        tests[0] = AwaitedAnswer{0, NAT_CMD_RSP, AnswerSource::From(serverA), first, 3};
        tests[1] =
            AwaitedAnswer{1, NAT_CMD_RSP, AnswerSource::FromAnotherPortOf(serverB), second, 2};
        tests[2] = AwaitedAnswer{2, NAT_CMD_MAPPING_REQ, AnswerSource::Any(), hairpin, 2};
        tests[3] = AwaitedAnswer{0, NAT_CMD_RSP, AnswerSource::From(serverV6), later, 1};
        tests[4] = AwaitedAnswer{1, NAT_CMD_RSP, AnswerSource::From(serverA), unsent, 0};
    }

    template <std::size_t N>
    static void Sent(CopyRecord (&records)[N], std::initializer_list<uint32_t> sequences)
    {
        std::size_t index = 0;
        for (const uint32_t sequence : sequences) {
            records[index].sequence = sequence;
            records[index].sentMicros = kSentAt + index;
            ++index;
        }
    }

    AwaitedAnswers All() const { return AwaitedAnswers{tests, 5}; }
};

uint32_t BigEndianAt(const uint8_t* bytes, std::size_t offset)
{
    return (static_cast<uint32_t>(bytes[offset]) << 24) |
           (static_cast<uint32_t>(bytes[offset + 1]) << 16) |
           (static_cast<uint32_t>(bytes[offset + 2]) << 8) | bytes[offset + 3];
}

OSAL_Inet_Addr SourceOf(unsigned how, const uint8_t* bytes)
{
    sockaddr_storage system{};
    socklen_t length = 0;
    const uint16_t port = static_cast<uint16_t>((bytes[16] << 8) | bytes[17]);
    if (how == 0) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&system);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        std::memcpy(&ipv4->sin_addr, bytes, 4);
        length = sizeof(sockaddr_in);
    } else if (how == 1) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&system);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        std::memcpy(&ipv6->sin6_addr, bytes, 16);
        length = sizeof(sockaddr_in6);
    } else if (how == 2) {
        std::memcpy(&system, bytes, kSourceBytes);
        length = kSourceBytes;
    }
    OSAL_Inet_Addr source;
    osal_record::StoreAddress(system, length, &source);
    return source;
}

int32_t ReceivedFor(unsigned how, std::size_t size)
{
    switch (how) {
        case 1:
            return 0;
        case 2:
            return -1;
        case 3:
            return static_cast<int32_t>(NAT_MSG_BUFFER_SIZE + 1 + size);
        default:
            return static_cast<int32_t>(size);
    }
}

// Where test's answers must come from, read here from the record's texts
// apart from the wire's comparison.
bool KeepsTheRoute(const OSAL_Inet_Addr& source, int test)
{
    char address[64] = {};
    if (test == 2) {
        return true;
    }
    if (OSAL_GetAddrString(&source, address, sizeof address) != 0) {
        return false;
    }
    const int port = OSAL_GetAddrPort(&source);
    switch (test) {
        case 0:
        case 4:
            return std::strcmp(address, "127.0.0.1") == 0 && port == kServerPort;
        case 1:
            return std::strcmp(address, "127.0.0.2") == 0 && port != kServerPort;
        default:
            return std::strcmp(address, "::1") == 0 && port == kServerPort;
    }
}

bool SameMatch(const AnswerMatch& first, const AnswerMatch& second)
{
    return first.test == second.test && first.copy == second.copy &&
           first.foreign == second.foreign && first.answer == second.answer &&
           first.answerLength == second.answerLength;
}

void CheckMatch(const Arrival& arrival, std::size_t size, const Copies& copies,
                const AnswerMatch& match)
{
    if (match.test < 0) {
        FUZZ_CHECK(!match.foreign && match.copy == -1 && match.answer == nullptr &&
                   match.answerLength == 0);
        return;
    }
    FUZZ_CHECK(match.test < 5);
    const AwaitedAnswer& test = copies.tests[match.test];
    FUZZ_CHECK(test.receiver == arrival.socket);
    FUZZ_CHECK(match.copy >= 0 && match.copy < test.copyCount);
    const CopyRecord& copy = test.copies[match.copy];
    FUZZ_CHECK(copy.sentMicros != 0);
    FUZZ_CHECK(arrival.received == static_cast<int32_t>(size));
    FUZZ_CHECK(size >= NAT_OFFSET_COMMAND + 4 && size <= NAT_MSG_BUFFER_SIZE);
    FUZZ_CHECK(BigEndianAt(arrival.datagram, NAT_OFFSET_SEQUENCE) == copy.sequence);
    FUZZ_CHECK(BigEndianAt(arrival.datagram, NAT_OFFSET_COMMAND) == test.answerCommand);
    FUZZ_CHECK(match.foreign == !KeepsTheRoute(arrival.source, match.test));
    if (match.foreign) {
        FUZZ_CHECK(match.answer == nullptr && match.answerLength == 0);
    } else {
        FUZZ_CHECK(match.answer == arrival.datagram && match.answerLength == arrival.received);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kPrefix) {
        return 0;
    }
    static const Copies copies;
    const unsigned mode = data[1];
    const std::size_t datagramSize = size - kPrefix;
    // Exactly the datagram's bytes on the heap, so that a read past them is seen.
    std::unique_ptr<uint8_t[]> datagram(datagramSize > 0 ? new uint8_t[datagramSize] : nullptr);
    if (datagramSize > 0) {
        std::memcpy(datagram.get(), data + kPrefix, datagramSize);
    }
    Arrival arrival;
    arrival.datagram = datagram.get();
    arrival.received = ReceivedFor(mode & 3u, datagramSize);
    arrival.socket = static_cast<int8_t>(data[0]);
    arrival.source = SourceOf((mode >> 2) & 3u, data + 2);
    arrival.micros = kSentAt + 500000;

    const AnswerMatch match = MatchAnswer(arrival, copies.All());
    CheckMatch(arrival, datagramSize, copies, match);
    FUZZ_CHECK(SameMatch(match, MatchAnswer(arrival, copies.All())));
    if (arrival.socket < 0 || arrival.socket >= kSocketCount) {
        FUZZ_CHECK(!match.Found());
    }
    return 0;
}
