// Any received datagram: every header word read through ReadHeaderWord, at
// every offset, and the whole header through ReadHeader, in a heap block of
// exactly the datagram's size; then the datagram's bytes behind the header
// framed as an answer body by PackNatRsp.
//
// Checks: a word is read exactly when its four bytes lie inside the datagram,
// big-endian, and nothing is written otherwise; ReadHeader reads exactly when
// the datagram is long enough, each word as ReadHeaderWord reads it or 0 past
// the datagram's end, and leaves its words alone otherwise; a framed answer
// carries the given sequence, NAT_CMD_RSP, its body length, the body and its
// digest, and a body that does not fit is refused.
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "protocol/framing.h"

namespace {

constexpr uint32_t kUntouched = 0xDEADBEEF;

void CheckWordAt(const std::vector<uint8_t>& datagram, std::size_t offset)
{
    uint32_t value = kUntouched;
    const bool read = ReadHeaderWord(datagram.data(), datagram.size(), offset, &value);
    const bool inside = datagram.size() >= 4 && offset <= datagram.size() - 4;
    FUZZ_CHECK(read == inside);
    if (!read) {
        FUZZ_CHECK(value == kUntouched);
        return;
    }
    const uint8_t* word = datagram.data() + offset;
    const uint32_t expected = (static_cast<uint32_t>(word[0]) << 24) |
                              (static_cast<uint32_t>(word[1]) << 16) |
                              (static_cast<uint32_t>(word[2]) << 8) | word[3];
    FUZZ_CHECK(value == expected);
}

void CheckHeader(const std::vector<uint8_t>& datagram, std::size_t minimumLength)
{
    NatHeaderWords words;
    std::memset(&words, 0xEE, sizeof words);
    const bool read = ReadHeader(datagram.data(), datagram.size(), minimumLength, &words);
    FUZZ_CHECK(read == (datagram.size() >= minimumLength));
    const uint32_t inOrder[8] = {words.magic,      words.msgVersion, words.sequence,
                                 words.reserved1,  words.command,    words.reserved2,
                                 words.bodyLength, words.reserved3};
    for (std::size_t index = 0; index < 8; ++index) {
        uint32_t expected = 0xEEEEEEEEu;
        if (read && !ReadHeaderWord(datagram.data(), datagram.size(), 4 * index, &expected)) {
            expected = 0;
        }
        FUZZ_CHECK(inOrder[index] == expected);
    }
}

void CheckAnswerFraming(const std::vector<uint8_t>& datagram)
{
    uint32_t sequence = 0;
    ReadHeaderWord(datagram.data(), datagram.size(), NAT_OFFSET_SEQUENCE, &sequence);
    const std::size_t skipped =
        datagram.size() < NAT_MSG_HEADER_SIZE ? datagram.size() : NAT_MSG_HEADER_SIZE;
    const char* body = reinterpret_cast<const char*>(datagram.data() + skipped);
    const std::size_t bodyLength = datagram.size() - skipped;

    std::vector<uint8_t> answer(NAT_MSG_BUFFER_SIZE);
    const std::size_t length = PackNatRsp(sequence, body, bodyLength, answer.data(), answer.size());
    if (bodyLength > NAT_MSG_MAX_BODY) {
        FUZZ_CHECK(length == 0);
        return;
    }
    FUZZ_CHECK(length == bodyLength + NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE);
    answer.resize(length);
    uint32_t word = 0;
    FUZZ_CHECK(ReadHeaderWord(answer.data(), length, NAT_OFFSET_MAGIC, &word) &&
               word == NAT_MSG_MAGIC);
    FUZZ_CHECK(ReadHeaderWord(answer.data(), length, NAT_OFFSET_SEQUENCE, &word) &&
               word == sequence);
    FUZZ_CHECK(ReadHeaderWord(answer.data(), length, NAT_OFFSET_COMMAND, &word) &&
               word == NAT_CMD_RSP);
    FUZZ_CHECK(ReadHeaderWord(answer.data(), length, NAT_OFFSET_BODY_LENGTH, &word) &&
               word == bodyLength);
    FUZZ_CHECK(bodyLength == 0 ||
               std::memcmp(answer.data() + NAT_MSG_HEADER_SIZE, body, bodyLength) == 0);
    char digest[NAT_MSG_DIGEST_SIZE];
    FUZZ_CHECK(AppendBodyDigest(reinterpret_cast<const uint8_t*>(body),
                                static_cast<int32_t>(bodyLength), digest) == 1);
    FUZZ_CHECK(
        std::memcmp(answer.data() + NAT_MSG_HEADER_SIZE + bodyLength, digest, sizeof digest) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> datagram(data, data + size);
    for (std::size_t offset = 0; offset <= size + 4; ++offset) {
        CheckWordAt(datagram, offset);
    }
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    CheckWordAt(datagram, kMax);
    CheckWordAt(datagram, kMax - 3);
    CheckHeader(datagram, NAT_MSG_HEADER_SIZE);
    CheckHeader(datagram, NAT_OFFSET_COMMAND + 4);
    CheckAnswerFraming(datagram);
    return 0;
}
