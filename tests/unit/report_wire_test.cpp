// Which copy of which test a received datagram answers, without sockets: the
// report library's one matching function over a table of datagrams written
// from the wire format, apart from the library's framing, and the senders
// they come from.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "osal_record.h"
#include "report/wire.h"
#include "support/wire_datagram.h"

namespace {

OSAL_Inet_Addr Endpoint(const char* address, int port)
{
    OSAL_Inet_Addr record;
    osal_record::MakeNumericAddress(address, port, &record, nullptr);
    return record;
}

// Three tests on the sockets 0 and 1. The first has sent three copies to
// 127.0.0.1:3478, whose answers come from there; its fourth record is no
// copy yet. The second is a hairpin datagram, whose answer is the peer's
// mapping request itself, from wherever the NAT maps it. The third is a
// change request whose answers come from 127.0.0.2 at any port but 3478.
struct Awaited {
    CopyRecord mapping[4];
    CopyRecord hairpin[2];
    CopyRecord other[1];
    AwaitedAnswer tests[3];

    Awaited()
    {
        const uint32_t mappingSequences[] = {101, 102, 103, 104};
        for (int i = 0; i < 4; ++i) {
            mapping[i].sequence = mappingSequences[i];
        }
        hairpin[0].sequence = 201;
        hairpin[1].sequence = 202;
        other[0].sequence = 301;
        tests[0] = AwaitedAnswer{0, wire::kAnswer, AnswerSource::From(Endpoint("127.0.0.1", 3478)),
                                 mapping, 3};
        tests[1] = AwaitedAnswer{1, wire::kMappingRequest, AnswerSource::Any(), hairpin, 2};
        tests[2] =
            AwaitedAnswer{0, wire::kAnswer,
                          AnswerSource::FromAnotherPortOf(Endpoint("127.0.0.2", 3478)), other, 1};
    }
    AwaitedAnswers All() const { return AwaitedAnswers{tests, 3}; }
};

struct MatchCase {
    std::string name;
    int socket;
    uint32_t sequence;
    uint32_t command;
    int32_t received;  // -1: the whole datagram; else what the receive gave
    const char* from;  // the sender's address; "" for a record of no family
    int fromPort;
    int test;  // -1: it answers none
    int copy;
    bool foreign;
};

void PrintTo(const MatchCase& match, std::ostream* out)
{
    *out << match.name;
}

constexpr int32_t kWhole = -1;
constexpr uint32_t kAnswer = wire::kAnswer;
constexpr uint32_t kRequest = wire::kMappingRequest;
constexpr bool kForeign = true;
const char* const kA = "127.0.0.1";
const char* const kB = "127.0.0.2";

std::vector<MatchCase> Cases()
{
    return {
        {"AnswerToItsSecondCopy", 0, 102, kAnswer, kWhole, kA, 3478, 0, 1, false},
        {"AnswerToTheOtherTestOfTheSocket", 0, 301, kAnswer, kWhole, kB, 3479, 2, 0, false},
        {"HairpinDatagramOnThePeersSocket", 1, 202, kRequest, kWhole, "127.0.0.9", 40000, 1, 1,
         false},
        // From elsewhere than the route names: foreign to the test it would
        // answer.
        {"FromTheRoutesAddressAtAnotherPort", 0, 101, kAnswer, kWhole, kA, 3479, 0, 0, kForeign},
        {"FromAnotherAddressAtTheRoutesPort", 0, 101, kAnswer, kWhole, kB, 3478, 0, 0, kForeign},
        {"FromAnotherFamily", 0, 101, kAnswer, kWhole, "::1", 3478, 0, 0, kForeign},
        {"FromARecordOfNoFamily", 0, 101, kAnswer, kWhole, "", 0, 0, 0, kForeign},
        {"ChangeAnswerFromThePortItMayNotUse", 0, 301, kAnswer, kWhole, kB, 3478, 2, 0, kForeign},
        {"ChangeAnswerFromAnotherAddress", 0, 301, kAnswer, kWhole, kA, 3479, 2, 0, kForeign},
        {"WrongCommand", 0, 102, kRequest, kWhole, kA, 3478, -1, -1, false},
        {"HairpinDatagramWithTheAnswerCommand", 1, 202, kAnswer, kWhole, kA, 3478, -1, -1, false},
        {"WrongSequence", 0, 105, kAnswer, kWhole, kA, 3478, -1, -1, false},
        {"SequenceOfNoCopySentYet", 0, 104, kAnswer, kWhole, kA, 3478, -1, -1, false},
        {"OnTheSocketOfAnotherTest", 1, 102, kAnswer, kWhole, kA, 3478, -1, -1, false},
        {"OnASocketThatNoTestAwaits", 2, 102, kAnswer, kWhole, kA, 3478, -1, -1, false},
        // The command word ends at byte 20: what holds it is enough.
        {"UpToTheCommandWord", 0, 102, kAnswer, 20, kA, 3478, 0, 1, false},
        {"TruncatedWithinTheCommandWord", 0, 102, kAnswer, 19, kA, 3478, -1, -1, false},
        {"TruncatedBeforeTheSequenceWord", 0, 102, kAnswer, 11, kA, 3478, -1, -1, false},
        {"Empty", 0, 102, kAnswer, 0, kA, 3478, -1, -1, false},
        {"FailedReceive", 0, 102, kAnswer, -2, kA, 3478, -1, -1, false},
        {"LongerThanTheReceiveBuffer", 0, 102, kAnswer, 1025, kA, 3478, -1, -1, false},
    };
}

class MatchAnswerTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchAnswerTest, NamesTheCopyOfTheTestThatTheDatagramAnswers)
{
    const MatchCase& c = GetParam();
    wire::Header header;
    header.sequence = c.sequence;
    header.command = c.command;
    const wire::Bytes framed = wire::Framed(header, wire::AnswerBody("203.0.113.5", 40000));
    wire::Bytes datagram = framed;
    datagram.resize(2048, 0);  // room for a received length past the buffer
    Arrival arrival;
    arrival.datagram = datagram.data();
    arrival.received = c.received == kWhole ? static_cast<int32_t>(framed.size()) : c.received;
    arrival.socket = c.socket;
    arrival.source = Endpoint(c.from, c.fromPort);
    arrival.micros = 1000;
    const Awaited awaited;

    const AnswerMatch match = MatchAnswer(arrival, awaited.All());

    EXPECT_EQ(match.Found(), c.test >= 0 && !c.foreign);
    EXPECT_EQ(match.test, c.test);
    EXPECT_EQ(match.copy, c.copy);
    EXPECT_EQ(match.foreign, c.foreign);
    if (match.Found()) {
        EXPECT_EQ(match.answer, arrival.datagram);
        EXPECT_EQ(match.answerLength, arrival.received);
    } else {
        EXPECT_EQ(match.answer, nullptr);
        EXPECT_EQ(match.answerLength, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Datagrams, MatchAnswerTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MatchCase>& param) {
                             return param.param.name;
                         });

}  // namespace
