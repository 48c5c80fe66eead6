// Which copy of which test a received datagram answers, without sockets: the
// report library's one matching function over a table of datagrams written
// from the wire format, apart from the library's framing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "report/wire.h"
#include "support/wire_datagram.h"

namespace {

// Three tests on the sockets 0 and 1. The first has sent three copies; its
// fourth record is no copy yet. The second is a hairpin datagram, whose
// answer is the peer's mapping request itself.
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
        tests[0] = AwaitedAnswer{0, wire::kAnswer, mapping, 3};
        tests[1] = AwaitedAnswer{1, wire::kMappingRequest, hairpin, 2};
        tests[2] = AwaitedAnswer{0, wire::kAnswer, other, 1};
    }
    AwaitedAnswers All() const { return AwaitedAnswers{tests, 3}; }
};

struct MatchCase {
    std::string name;
    int socket;
    uint32_t sequence;
    uint32_t command;
    int32_t received;  // -1: the whole datagram; else what the receive gave
    bool sourceElsewhere;
    int test;  // -1: it answers none
    int copy;
};

void PrintTo(const MatchCase& match, std::ostream* out)
{
    *out << match.name;
}

constexpr int32_t kWhole = -1;
constexpr uint32_t kAnswer = wire::kAnswer;
constexpr uint32_t kRequest = wire::kMappingRequest;

std::vector<MatchCase> Cases()
{
    return {
        {"AnswerToItsSecondCopy", 0, 102, kAnswer, kWhole, false, 0, 1},
        {"AnswerToTheOtherTestOfTheSocket", 0, 301, kAnswer, kWhole, false, 2, 0},
        {"HairpinDatagramOnThePeersSocket", 1, 202, kRequest, kWhole, false, 1, 1},
        // Where it came from does not count.
        {"AnswerFromElsewhere", 0, 101, kAnswer, kWhole, true, 0, 0},
        {"WrongCommand", 0, 102, kRequest, kWhole, false, -1, -1},
        {"HairpinDatagramWithTheAnswerCommand", 1, 202, kAnswer, kWhole, false, -1, -1},
        {"WrongSequence", 0, 105, kAnswer, kWhole, false, -1, -1},
        {"SequenceOfNoCopySentYet", 0, 104, kAnswer, kWhole, false, -1, -1},
        {"OnTheSocketOfAnotherTest", 1, 102, kAnswer, kWhole, false, -1, -1},
        {"OnASocketThatNoTestAwaits", 2, 102, kAnswer, kWhole, false, -1, -1},
        // The command word ends at byte 20: what holds it is enough.
        {"UpToTheCommandWord", 0, 102, kAnswer, 20, false, 0, 1},
        {"TruncatedWithinTheCommandWord", 0, 102, kAnswer, 19, false, -1, -1},
        {"TruncatedBeforeTheSequenceWord", 0, 102, kAnswer, 11, false, -1, -1},
        {"Empty", 0, 102, kAnswer, 0, false, -1, -1},
        {"FailedReceive", 0, 102, kAnswer, -2, false, -1, -1},
        {"LongerThanTheReceiveBuffer", 0, 102, kAnswer, 1025, false, -1, -1},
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
    if (c.sourceElsewhere) {
        std::memset(arrival.source.Data(), 0x5A, OSAL_Inet_Addr::kSize);
    }
    arrival.micros = 1000;
    const Awaited awaited;

    const AnswerMatch match = MatchAnswer(arrival, awaited.All());

    EXPECT_EQ(match.Found(), c.test >= 0);
    EXPECT_EQ(match.test, c.test);
    EXPECT_EQ(match.copy, c.copy);
    if (c.test >= 0) {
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
