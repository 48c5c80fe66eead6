// The detection server's decision on any received datagram: it reads nothing
// outside the datagram, answers nothing that breaks a rule of a request,
// reads a delayed mapping request's delay word as it came, and every answer
// it builds is a well-formed answer to that request, no more than
// 10% longer than it, that the client's own parser reads back.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"
#include "server/responder/responder.h"

namespace {

struct Sender {
    const char* address;
    uint16_t port;
};

// The shortest and the longest sender texts of both families.
constexpr Sender kSenders[] = {
    {"127.0.0.1", 40000},
    {"255.255.255.255", 65535},
    {"::1", 1},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
};

uint32_t Word(const uint8_t* bytes, std::size_t offset)
{
    uint32_t value = 0;
    FUZZ_CHECK(ReadHeaderWord(bytes, NAT_MSG_HEADER_SIZE, offset, &value));
    return value;
}

// The rules of a request, checked byte by byte on a datagram that was answered.
void CheckAnsweredRequest(const uint8_t* data, std::size_t size)
{
    static const uint8_t kMagicAndVersion[] = {0x9E, 0xBA, 0xAC, 0xE9, 0x01, 0x00, 0x00, 0x00};
    FUZZ_CHECK(size >= 64 && size <= 1024);
    FUZZ_CHECK(std::memcmp(data, kMagicAndVersion, sizeof kMagicAndVersion) == 0);
    uint32_t command = Word(data, NAT_OFFSET_COMMAND);
    FUZZ_CHECK((command >= NAT_CMD_MAPPING_REQ && command <= NAT_CMD_CHANGE_PORT_REQ) ||
               command == NAT_CMD_DELAYED_MAPPING_REQ);
    FUZZ_CHECK(Word(data, NAT_OFFSET_BODY_LENGTH) == size - 64);
    char digest[NAT_MSG_DIGEST_SIZE];
    AppendBodyDigest(data + 32, static_cast<int32_t>(size - 64), digest);
    FUZZ_CHECK(std::memcmp(digest, data + size - 32, sizeof digest) == 0);
}

void CheckAnswer(const uint8_t* request, std::size_t requestSize, const uint8_t* answer,
                 std::size_t answerSize, const Sender& sender)
{
    FUZZ_CHECK(answerSize >= 64 && answerSize <= kAnswerBufferSize);
    FUZZ_CHECK(answerSize * 10 <= requestSize * 11);
    FUZZ_CHECK(Word(answer, NAT_OFFSET_SEQUENCE) == Word(request, NAT_OFFSET_SEQUENCE));
    FUZZ_CHECK(Word(answer, NAT_OFFSET_COMMAND) == NAT_CMD_RSP);
    std::size_t bodyLength = answerSize - 64;
    FUZZ_CHECK(Word(answer, NAT_OFFSET_BODY_LENGTH) == bodyLength);
    char digest[NAT_MSG_DIGEST_SIZE];
    AppendBodyDigest(answer + 32, static_cast<int32_t>(bodyLength), digest);
    FUZZ_CHECK(std::memcmp(digest, answer + 32 + bodyLength, sizeof digest) == 0);

    std::string text(reinterpret_cast<const char*>(answer + 32), bodyLength + 32);
    NatMappedAddress mapping{};
    DebugCapture quiet;
    FUZZ_CHECK(PaserNatRsp(text.c_str(), &mapping) == 1);
    FUZZ_CHECK(std::strcmp(mapping.address, sender.address) == 0);
    FUZZ_CHECK(mapping.port == sender.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Sender& sender = kSenders[size % (sizeof kSenders / sizeof kSenders[0])];
    uint8_t answer[kAnswerBufferSize];
    Response response =
        RespondToDatagram(data, size, sender.address, sender.port, answer, sizeof answer);
    Verdict checked = CheckRequest(data, size, nullptr);
    // Checked in a batch, as the server takes datagrams in, it reads the same.
    const uint8_t* const batch[] = {data, data};
    const std::size_t lengths[] = {size, size};
    Verdict batchVerdicts[2];
    RequestInfo batchInfos[2]{};
    CheckRequests(batch, lengths, 2, batchVerdicts, batchInfos);
    FUZZ_CHECK(batchVerdicts[0] == checked && batchVerdicts[1] == checked);
    if (response.verdict != Verdict::kAnswer) {
        FUZZ_CHECK(response.length == 0);
        // Only the size of the answer may turn a valid request away.
        FUZZ_CHECK(checked == response.verdict ||
                   (checked == Verdict::kAnswer && response.verdict == Verdict::kAmplification));
        return 0;
    }
    FUZZ_CHECK(checked == Verdict::kAnswer);
    CheckAnsweredRequest(data, size);
    // A delayed mapping request carries its delay in the reserved1 word, as
    // received; every other request reads as no delay.
    RequestInfo info{};
    FUZZ_CHECK(CheckRequest(data, size, &info) == Verdict::kAnswer);
    const bool delayed = info.command == NAT_CMD_DELAYED_MAPPING_REQ;
    FUZZ_CHECK(info.delaySeconds == (delayed ? Word(data, NAT_OFFSET_DELAY) : 0));
    FUZZ_CHECK(batchInfos[1].sequence == info.sequence && batchInfos[1].command == info.command &&
               batchInfos[1].delaySeconds == info.delaySeconds);
    FUZZ_CHECK(response.route == AnswerRoute::kSameSocket || !delayed);
    CheckAnswer(data, size, answer, response.length, sender);
    return 0;
}
