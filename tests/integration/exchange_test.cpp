// ExchangeNatMsg over real UDP on loopback: retries and time-outs, which
// datagrams count as the answer, and the one-second bound of an attempt.
#include "detect/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "integration/detect_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "protocol/framing.h"
#include "support/debug_capture.h"

using namespace detect_test;
using namespace scripted;

namespace {

constexpr int32_t kUntouchedLength = -7;
const std::string kAnswerBody = "<Response><Client Address=\"203.0.113.2\" Port=\"7\"/></Response>";

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Stun_Init(), 1);
        debug_.Clear();
        socket_ = OSAL_CreateSocket(AF_INET, OSAL_SOCK_DGRAM, 0);
        ASSERT_NE(socket_, OSAL_INVALID_SOCKET);
        OSAL_Inet_Addr local;
        OSAL_MakeAddrByString(AF_INET, "127.0.0.1", 0, &local);
        ASSERT_EQ(OSAL_Bind(socket_, &local), 0);
        OSAL_GetAddrBySockFd(socket_, &local, nullptr);
        localPort_ = static_cast<uint16_t>(OSAL_GetAddrPort(&local));
        OSAL_MakeAddrByString(AF_INET, responder_.Address(Endpoint::kPrimary),
                              responder_.Port(Endpoint::kPrimary), &destination_);
        PackMappingReq("", request_, &requestLength_);
        ASSERT_TRUE(ReadHeaderWord(request_, static_cast<std::size_t>(requestLength_),
                                   NAT_OFFSET_SEQUENCE, &sequence_));
    }

    void TearDown() override
    {
        responder_.Stop();
        OSAL_CloseSocket(socket_, 0);
        Stun_Finit();
    }

    int32_t Exchange()
    {
        return ExchangeNatMsg(socket_, &destination_, request_, requestLength_, answer_,
                              &receivedLength_);
    }

    // The datagram that maker builds for this exchange's request.
    Datagram Built(const DatagramMaker& maker) const
    {
        SeenRequest request;
        request.sequence = sequence_;
        return maker(request);
    }

    void ExpectReceived(const Datagram& expected) const
    {
        ASSERT_EQ(receivedLength_, static_cast<int32_t>(expected.size()));
        EXPECT_EQ(Datagram(answer_, answer_ + receivedLength_), expected);
    }

    // An exchange that went unanswered: five attempts of one second, each
    // ending in its timeout line, and nothing received.
    void ExpectFiveAttemptsRanOut(const Stopwatch& stopwatch) const
    {
        const double seconds = stopwatch.Seconds();
        EXPECT_GE(seconds, 4.9);
        EXPECT_LT(seconds, 5.5);
        EXPECT_EQ(debug_.Lines(), Timeouts());
        EXPECT_EQ(receivedLength_, kUntouchedLength);
    }

    // Stops the responder and counts the copies of the request it received.
    std::size_t CopiesSent()
    {
        responder_.Stop();
        const Datagram request(request_, request_ + requestLength_);
        std::size_t copies = 0;
        for (const SeenRequest& seen : responder_.Requests()) {
            EXPECT_EQ(seen.bytes, request);
            ++copies;
        }
        return copies;
    }

    ScriptedResponder responder_;
    DebugCapture debug_;
    OSAL_Socket socket_ = OSAL_INVALID_SOCKET;
    uint16_t localPort_ = 0;
    OSAL_Inet_Addr destination_;
    uint8_t request_[NAT_MSG_BUFFER_SIZE] = {};
    int32_t requestLength_ = 0;
    uint32_t sequence_ = 0;
    uint8_t answer_[NAT_MSG_BUFFER_SIZE] = {};
    int32_t receivedLength_ = kUntouchedLength;
};

TEST_F(ExchangeTest, UnansweredRequestCostsFiveAttemptsOfOneSecond)
{
    const Stopwatch stopwatch;

    EXPECT_EQ(Exchange(), 0);

    ExpectFiveAttemptsRanOut(stopwatch);
    EXPECT_EQ(CopiesSent(), 25u);
}

TEST_F(ExchangeTest, AnswerInTheFifthAttemptIsAccepted)
{
    const DatagramMaker answer = AnswerWithBody(kAnswerBody);
    Script script;
    script.ignoredCopies = 20;
    script.replies = {{Endpoint::kPrimary, answer}};
    responder_.SetScript(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, script);
    const Stopwatch stopwatch;

    EXPECT_EQ(Exchange(), 1);

    EXPECT_GE(stopwatch.Seconds(), 3.9);
    EXPECT_LT(stopwatch.Seconds(), 4.5);
    EXPECT_EQ(debug_.Lines(), Timeouts(4));
    ExpectReceived(Built(answer));
    // The fifth attempt sent all its copies before it waited.
    EXPECT_EQ(CopiesSent(), 25u);
}

struct DecoyCase {
    std::string name;
    std::vector<DatagramMaker> decoys;  // sent in this order before the answer
};

void PrintTo(const DecoyCase& decoy, std::ostream* out)
{
    *out << decoy.name;
}

std::vector<DecoyCase> DecoyCases()
{
    // Longer than the answer, so that a decoy taken for it would show.
    const std::string filler(200, 'd');
    return {
        {"SameLow16BitsOfSequence", {AnswerWithBody(filler, 0x10000)}},
        {"OlderSequence", {AnswerWithBody(filler, -1)}},
        {"NewerSequence", {AnswerWithBody(filler, 1)}},
        {"RequestCommandWithTheSequence", {RawDatagram(filler, NAT_CMD_MAPPING_REQ)}},
        {"ChangePortCommandWithTheSequence", {RawDatagram(filler, NAT_CMD_CHANGE_PORT_REQ)}},
        // The first datagram leaves NAT_CMD_RSP at the command's offset; the
        // second carries the sequence but ends before its own command word.
        {"ShorterThanTheCommandWord", {AnswerWithBody(filler, 1), HeaderPrefix(19, NAT_CMD_RSP)}},
    };
}

class DecoyTest : public ExchangeTest, public ::testing::WithParamInterface<DecoyCase> {};

TEST_P(DecoyTest, IsDroppedAndTheSameAttemptWaitsOn)
{
    const DatagramMaker answer = AnswerWithBody(kAnswerBody);
    Script script;
    for (const DatagramMaker& decoy : GetParam().decoys) {
        script.replies.push_back({Endpoint::kPrimary, decoy});
    }
    script.replies.push_back({Endpoint::kPrimary, answer});
    responder_.SetScript(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, script);

    EXPECT_EQ(Exchange(), 1);

    ExpectReceived(Built(answer));
    EXPECT_EQ(debug_.Lines(), Lines{});
    EXPECT_EQ(CopiesSent(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Decoys, DecoyTest, ::testing::ValuesIn(DecoyCases()),
                         [](const ::testing::TestParamInfo<DecoyCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

// Only sequence and command decide: the answer may come from any address and
// port and carry any magic, version and body.
class AnySenderTest : public ExchangeTest, public ::testing::WithParamInterface<Endpoint> {};

TEST_P(AnySenderTest, AnswerIsAccepted)
{
    const DatagramMaker plain = RawDatagram("not xml at all", NAT_CMD_RSP);
    const DatagramMaker odd = [plain](const SeenRequest& request) {
        Datagram datagram = plain(request);
        WriteHeaderWord(datagram.data(), NAT_OFFSET_MAGIC, 0);
        WriteHeaderWord(datagram.data(), NAT_OFFSET_VERSION, 0x12345678u);
        return datagram;
    };
    responder_.AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, GetParam(), odd);

    EXPECT_EQ(Exchange(), 1);

    ExpectReceived(Built(odd));
    EXPECT_EQ(debug_.Lines(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Senders, AnySenderTest,
                         ::testing::Values(Endpoint::kPrimary, Endpoint::kPrimaryOtherPort,
                                           Endpoint::kSecondary, Endpoint::kSecondaryOtherPort),
                         [](const ::testing::TestParamInfo<Endpoint>& caseInfo) {
                             std::string name = EndpointName(caseInfo.param);
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A datagram counts once it reaches through the command word: the words
// behind it play no part in the match, so they need not have arrived.
class CutShortAnswerTest : public ExchangeTest,
                           public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CutShortAnswerTest, IsAcceptedWhenItEndsAfterTheCommandWord)
{
    const DatagramMaker cutShort = HeaderPrefix(GetParam(), NAT_CMD_RSP);
    responder_.AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary, cutShort);

    EXPECT_EQ(Exchange(), 1);

    ExpectReceived(Built(cutShort));
    EXPECT_EQ(debug_.Lines(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Lengths, CutShortAnswerTest, ::testing::Values(20, 31),
                         [](const ::testing::TestParamInfo<std::size_t>& caseInfo) {
                             return "Bytes" + std::to_string(caseInfo.param);
                         });

// Junk arriving every few milliseconds keeps the socket readable, but each
// attempt still ends one second after it began.
TEST_F(ExchangeTest, FloodOfOtherDatagramsDoesNotStretchTheAttempts)
{
    const Stopwatch stopwatch;
    const JunkFlood flood(localPort_, std::chrono::milliseconds(2), std::chrono::seconds(8));

    EXPECT_EQ(Exchange(), 0);

    ExpectFiveAttemptsRanOut(stopwatch);
    // Far more than one datagram per second of waiting arrived.
    EXPECT_GT(flood.SentCount(), 100);
}

}  // namespace
