// The detection server's decision on single datagrams, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "integration/server_harness.h"
#include "protocol/response_body.h"
#include "server/responder/responder.h"

namespace {

using server_test::Bytes;
using server_test::FrameRequest;
using server_test::RequestFields;
using server_test::WordAt;

constexpr char kSender[] = "127.0.0.1";
constexpr uint16_t kSenderPort = 40000;

// Gives RespondToDatagram a zeroed buffer of kAnswerBufferSize bytes and then cuts it to
// response.length, so answer->size() is the number of bytes to send and a dropped datagram leaves
// answer empty.
Response Respond(const Bytes& datagram, Bytes* answer, const char* sender = kSender,
                 uint16_t port = kSenderPort)
{
    answer->assign(kAnswerBufferSize, 0);
    Response response = RespondToDatagram(datagram.data(), datagram.size(), sender, port,
                                          answer->data(), answer->size());
    answer->resize(response.length);
    return response;
}

// A request with the body that the library's clients send (85 bytes).
Bytes ClientRequest(uint32_t command, uint32_t sequence = 7)
{
    // Only the command and the sequence are set; the other fields keep the defaults of
    // RequestFields. With the 85-byte body the whole request is 32 + 85 + 32 = 149 bytes.
    RequestFields fields;
    fields.command = command;
    fields.sequence = sequence;
    return FrameRequest(fields, wire::ClientRequestBody());
}

TEST(ServerResponder, AcceptsAGoldenRequestAndReadsItsWords)
{
    // Spelled out byte by byte rather than built with FrameRequest, so an error shared by the
    // framing helper and the server cannot hide. Words are most significant byte first: 00 00 08
    // 13 is 8 * 256 + 19 = 2067.
    const uint8_t golden[] = {0x9E, 0xBA, 0xAC, 0xE9,  // magic
                              0x01, 0x00, 0x00, 0x00,  // msgVersion
                              0x12, 0x34, 0x56, 0x78,  // sequence, all 32 bits used
                              0x00, 0x00, 0x00, 0x00,  // reserved1
                              0x00, 0x00, 0x08, 0x13,  // command 2067: change IP and port
                              0x00, 0x00, 0x00, 0x00,  // reserved2
                              0x00, 0x00, 0x00, 0x03,  // bodyLength 3
                              0x00, 0x00, 0x00, 0x00,  // reserved3
                              'a', 'b', 'c',           // body
                              // trailer: MD5("abc"), RFC 1321 test suite
                              '9', '0', '0', '1', '5', '0', '9', '8', '3', 'c', 'd', '2', '4', 'f',
                              'b', '0', 'd', '6', '9', '6', '3', 'f', '7', 'd', '2', '8', 'e', '1',
                              '7', 'f', '7', '2'};
    RequestInfo info{};
    ASSERT_EQ(CheckRequest(golden, sizeof golden, &info), Verdict::kAnswer);
    EXPECT_EQ(info.sequence, 0x12345678u);
    EXPECT_EQ(info.command, 2067u);
    // Valid, but a 67-byte request may not draw a 127-byte answer.
    Bytes answer;
    // CheckRequest judges the request by itself; the size limit enters only in RespondToDatagram,
    // where the answer's length is known. 110% of 67 bytes is 73.7, well short of 127.
    EXPECT_EQ(Respond(Bytes(golden, golden + sizeof golden), &answer).verdict,
              Verdict::kAmplification);
}

TEST(ServerResponder, AnswersWithTheSenderTheSequenceAndTheDigest)
{
    Bytes answer;
    // The sequence has its top bit set and four bytes that do not read the same backwards, so a
    // sign error or a swapped byte order in the echo would show.
    Response response = Respond(ClientRequest(2066, 0xA5A50102u), &answer);
    ASSERT_EQ(response.verdict, Verdict::kAnswer);
    const std::string expectedBody =
        "<Response><Client Address=\"127.0.0.1\" Port=\"40000\"/></Response>";
    // The body is 63 characters, which makes the answer 32 + 63 + 32 = 127 bytes, the figure the
    // size-limit tests below rely on.
    ASSERT_EQ(answer.size(), 32 + expectedBody.size() + 32);
    EXPECT_EQ(WordAt(answer, 0), 0x9EBAACE9u);           // magic
    EXPECT_EQ(WordAt(answer, 4), 0x01000000u);           // msgVersion
    EXPECT_EQ(WordAt(answer, 8), 0xA5A50102u);           // sequence echoed whole
    EXPECT_EQ(WordAt(answer, 16), 2065u);                // NAT_CMD_RSP
    EXPECT_EQ(WordAt(answer, 24), expectedBody.size());  // bodyLength
    EXPECT_EQ(std::string(answer.begin() + 32, answer.end() - 32), expectedBody);
    // MD5 of that body, computed independently.
    EXPECT_EQ(std::string(answer.end() - 32, answer.end()), "5fa1b722c35fb52d1db7466c15f2a66c");
}

TEST(ServerResponder, AnswerBodyReadsBackThroughTheClientsParser)
{
    Bytes answer;
    // 65535 is the largest port and would come back negative if it passed through a signed 16-bit
    // value on the way.
    ASSERT_EQ(Respond(ClientRequest(2068), &answer, "10.20.30.40", 65535).verdict,
              Verdict::kAnswer);
    // The client reads the body from offset 32 up to a NUL, trailer and all.
    std::string text(answer.begin() + 32, answer.end());
    NatMappedAddress mapping{};
    ASSERT_EQ(PaserNatRsp(text.c_str(), &mapping), 1);
    EXPECT_STREQ(mapping.address, "10.20.30.40");
    EXPECT_EQ(mapping.port, 65535);
}

struct RouteCase {
    uint32_t command;
    AnswerRoute route;
};

class ServerResponderRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ServerResponderRoute, EachCommandNamesItsAnsweringSocket)
{
    Bytes answer;
    Response response = Respond(ClientRequest(GetParam().command), &answer);
    ASSERT_EQ(response.verdict, Verdict::kAnswer);
    EXPECT_EQ(response.route, GetParam().route);
}

INSTANTIATE_TEST_SUITE_P(Commands, ServerResponderRoute,
                         ::testing::Values(RouteCase{2066, AnswerRoute::kSameSocket},
                                           RouteCase{2067, AnswerRoute::kOtherAddressOtherPort},
                                           RouteCase{2068, AnswerRoute::kSameAddressOtherPort}));

// The name becomes part of the GoogleTest test name, so it must be unique among the cases and hold
// only letters, digits and underscores.
struct DropCase {
    const char* name;
    Bytes datagram;
    Verdict verdict;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything. The digest
// covers the body alone; a changed header field therefore leaves the trailer right, and the
// verdict comes from that field.
Bytes WithFields(void (*change)(RequestFields*))
{
    RequestFields fields;
    change(&fields);
    return FrameRequest(fields, wire::ClientRequestBody());
}

// Works on its own copy, so one valid request can serve several cases. The trailer is not computed
// again, which is what makes a changed body byte a digest error; at() throws if the offset lies
// past the end.
Bytes Changed(Bytes datagram, std::size_t offset, uint8_t value)
{
    datagram.at(offset) = value;
    return datagram;
}

// Needs at least 32 bytes, or the start index wraps around. The digits stay as they are and a to f
// become A to F: the same digest value in a spelling that the server refuses.
Bytes UppercaseTrailer(Bytes datagram)
{
    for (std::size_t i = datagram.size() - 32; i < datagram.size(); ++i) {
        datagram[i] = static_cast<uint8_t>(std::toupper(datagram[i]));
    }
    return datagram;
}

// A valid request of exactly size bytes (its body padded with spaces).
Bytes RequestOfSize(std::size_t size)
{
    // Header and trailer take 64 bytes, so size must be at least 64; anything less wraps the
    // unsigned subtraction. A size of 1024 gives a body of 960 spaces.
    return FrameRequest(RequestFields{}, std::string(size - 64, ' '));
}

// Each case is meant to break one rule, so its verdict names the check that caught it. The
// host-order cases hold the right value with its bytes reversed: 2066 is 0x00000812 and becomes
// 0x12080000. The last case is well formed, but 110% of its 64 bytes cannot cover the answer.
std::vector<DropCase> DropCases()
{
    Bytes valid = ClientRequest(2066);
    return {
        {"Empty", {}, Verdict::kShort},
        {"HeaderOnly", Bytes(valid.begin(), valid.begin() + 32), Verdict::kShort},
        {"OneBelowTheSmallest", Bytes(valid.begin(), valid.begin() + 63), Verdict::kShort},
        {"WrongMagic", WithFields([](RequestFields* f) { f->magic = 0x9EBAACE8u; }),
         Verdict::kMagic},
        {"MagicInHostOrder", WithFields([](RequestFields* f) { f->magic = 0xE9ACBA9Eu; }),
         Verdict::kMagic},
        {"WrongVersion", WithFields([](RequestFields* f) { f->version = 0x02000000u; }),
         Verdict::kVersion},
        {"VersionInHostOrder", WithFields([](RequestFields* f) { f->version = 1; }),
         Verdict::kVersion},
        {"AnswerCommand", WithFields([](RequestFields* f) { f->command = 2065; }),
         Verdict::kCommand},
        {"CommandAboveTheRequests", WithFields([](RequestFields* f) { f->command = 2069; }),
         Verdict::kCommand},
        {"CommandInHostOrder", WithFields([](RequestFields* f) { f->command = 0x12080000u; }),
         Verdict::kCommand},
        {"BodyLengthOneLonger", WithFields([](RequestFields* f) { f->bodyLengthSkew = 1; }),
         Verdict::kLength},
        {"BodyLengthOneShorter", WithFields([](RequestFields* f) { f->bodyLengthSkew = -1; }),
         Verdict::kLength},
        {"BodyLengthHuge", WithFields([](RequestFields* f) { f->bodyLengthSkew = 1 << 30; }),
         Verdict::kLength},
        {"OneByteOversized", RequestOfSize(1025), Verdict::kLength},
        {"TrailingByte",
         [&] {
             // Header, body and trailer stay intact and one byte follows them, so the datagram is
             // longer than bodyLength accounts for. The length check must ask for an exact match,
             // not just enough bytes.
             Bytes more = valid;
             more.push_back('0');
             return more;
         }(),
         Verdict::kLength},
        {"BodyByteChanged", Changed(valid, 40, 'X'), Verdict::kDigest},
        {"TrailerDigitChanged", Changed(valid, valid.size() - 1, valid.back() == '0' ? '1' : '0'),
         Verdict::kDigest},
        {"UppercaseTrailer", UppercaseTrailer(valid), Verdict::kDigest},
        {"EmptyBodyDrawsALargerAnswer", RequestOfSize(64), Verdict::kAmplification},
    };
}

// GoogleTest finds this overload through the namespace of DropCase, so the two must stay together.
// Without it a failure would print the raw bytes of the object.
void PrintTo(const DropCase& dropCase, std::ostream* out)
{
    *out << dropCase.name << " (" << dropCase.datagram.size() << " bytes)";
}

class ServerResponderDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(ServerResponderDrop, DropsWithItsReason)
{
    Bytes answer;
    Response response = Respond(GetParam().datagram, &answer);
    EXPECT_EQ(response.verdict, GetParam().verdict) << VerdictName(response.verdict);
    // A dropped datagram must leave nothing to send, whatever the reason.
    EXPECT_EQ(response.length, 0u);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, ServerResponderDrop, ::testing::ValuesIn(DropCases()),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A server takes requests in by the batch and checks their digests together:
// every datagram of a mixed batch, longer than one pass, gets the verdict and
// the words that checking it alone gives.
TEST(ServerResponder, BatchCheckJudgesEachDatagramAsItsOwnCheckDoes)
{
    std::vector<Bytes> kinds;
    for (const DropCase& dropCase : DropCases()) {
        kinds.push_back(dropCase.datagram);
    }
    for (uint32_t command : {NAT_CMD_MAPPING_REQ, NAT_CMD_CHANGE_IP_PORT_REQ,
                             NAT_CMD_CHANGE_PORT_REQ, NAT_CMD_DELAYED_MAPPING_REQ}) {
        // The top bit makes the sequences large unsigned values, and the low byte of the command
        // gives each request a delay byte of its own, so the delaySeconds comparison below has
        // different values to tell apart.
        kinds.push_back(Changed(ClientRequest(command, 0x80000000u + command), NAT_OFFSET_DELAY,
                                static_cast<uint8_t>(command)));
    }
    kinds.push_back(RequestOfSize(1024));  // past what the lanes digest
    kinds.push_back(RequestOfSize(64));
    std::vector<Bytes> batch;
    // Two times kMaxCheckedRequests plus five, so the batch does not end on a multiple of that
    // size.
    for (std::size_t i = 0; batch.size() < 2 * kMaxCheckedRequests + 5; ++i) {
        // A stride of 7 mixes the kinds so that neighbours differ. It reaches all 25 of them only
        // because 7 and 25 share no factor; with 28 kinds it would visit just four, so keep the
        // number of kinds off multiples of 7.
        Bytes datagram = kinds[(i * 7) % kinds.size()];
        // The empty datagram has no sequence to overwrite, and the write would land outside its
        // buffer.
        if (datagram.size() > NAT_OFFSET_SEQUENCE + 4) {
            // This is the most significant byte of the sequence: i = 3 turns 0x80000812 into
            // 0x03000812. Copies of one kind thus differ, and a result stored under a neighbour's
            // index is noticed.
            datagram[NAT_OFFSET_SEQUENCE] = static_cast<uint8_t>(i);  // outside the digest
        }
        batch.push_back(datagram);
    }
    // These pointers lead into the buffers that batch owns, so batch must not change until the
    // checks are done. An empty datagram may give a null pointer with length 0.
    std::vector<const uint8_t*> starts;
    std::vector<std::size_t> lengths;
    for (const Bytes& datagram : batch) {
        starts.push_back(datagram.data());
        lengths.push_back(datagram.size());
    }
    std::vector<Verdict> verdicts(batch.size());
    std::vector<RequestInfo> infos(batch.size());
    // The four arrays run in parallel, and the two for results must already hold batch.size()
    // elements.
    CheckRequests(starts.data(), lengths.data(), batch.size(), verdicts.data(), infos.data());
    std::size_t answered = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        RequestInfo alone{};
        const Verdict verdict = CheckRequest(batch[i].data(), batch[i].size(), &alone);
        ASSERT_EQ(verdicts[i], verdict) << "datagram " << i << ": " << VerdictName(verdicts[i]);
        // The words are compared only for accepted requests; what infos holds for a dropped one is
        // left open here.
        if (verdict == Verdict::kAnswer) {
            ++answered;
            EXPECT_EQ(infos[i].sequence, alone.sequence) << i;
            EXPECT_EQ(infos[i].command, alone.command) << i;
            EXPECT_EQ(infos[i].delaySeconds, alone.delaySeconds) << i;
        }
    }
    // Guards the test itself: without enough accepted requests the comparisons of the words would
    // hardly run, and without a dropped one the batch would not be mixed.
    EXPECT_GT(answered, kMaxCheckedRequests / 4);
    EXPECT_LT(answered, batch.size());
}

TEST(ServerResponder, LargestAcceptedRequestIsAnswered)
{
    // The upper edge of the accepted sizes; the OneByteOversized case has the other side of it,
    // 1025 bytes.
    Bytes answer;
    EXPECT_EQ(Respond(RequestOfSize(1024), &answer).verdict, Verdict::kAnswer);
}

// The answer to 127.0.0.1:40000 is 127 bytes; 110% of a request must cover it.
TEST(ServerResponder, AnswersNoMoreThanATenthLargerThanTheRequest)
{
    struct Case {
        std::size_t requestSize;
        Verdict verdict;
    };
    // 115 bytes allow 126.5, just under 127, while 116 allow 127.6. These two sizes pin the limit
    // to the byte.
    for (Case c : {Case{115, Verdict::kAmplification}, Case{116, Verdict::kAnswer},
                   Case{127, Verdict::kAnswer}}) {
        Bytes answer;
        Response response = Respond(RequestOfSize(c.requestSize), &answer);
        EXPECT_EQ(response.verdict, c.verdict) << "request of " << c.requestSize << " bytes";
        if (response.verdict == Verdict::kAnswer) {
            EXPECT_EQ(answer.size(), 127u);
        }
    }
}

TEST(ServerResponder, AnswersToClientRequestsStaySmall)
{
    // The longest sender texts of each family, with the longest port.
    struct Case {
        const char* sender;
        bool shorterThanRequest;
    };
    for (Case c :
         {Case{"255.255.255.255", true}, Case{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}}) {
        Bytes request = ClientRequest(2066);
        Bytes answer;
        ASSERT_EQ(Respond(request, &answer, c.sender, 65535).verdict, Verdict::kAnswer) << c.sender;
        // Multiplied out to stay in whole numbers, since dividing would round the limit. The IPv6
        // sender gives 157 bytes against a request of 149: 1570 is within 1639, although the
        // answer is the longer of the two.
        EXPECT_LE(answer.size() * 10, request.size() * 11) << c.sender;
        if (c.shorterThanRequest) {
            EXPECT_LT(answer.size(), request.size()) << c.sender;
        }
    }
}

TEST(ServerResponder, TooSmallAnswerBufferIsNeverOverrun)
{
    Bytes request = ClientRequest(2066);
    uint8_t answer[100];
    // The server is told of 64 bytes out of 100, and the other 36 act as a guard zone. A nonzero
    // fill also shows stray zero bytes.
    std::memset(answer, 0xCC, sizeof answer);
    Response response =
        RespondToDatagram(request.data(), request.size(), kSender, kSenderPort, answer, 64);
    // Pins only that no answer is claimed, since the 127 bytes it takes cannot fit in 64; which
    // other verdict comes back is left open.
    EXPECT_NE(response.verdict, Verdict::kAnswer);
    for (std::size_t i = 64; i < sizeof answer; ++i) {
        ASSERT_EQ(answer[i], 0xCC) << "byte " << i;
    }
}

}  // namespace
