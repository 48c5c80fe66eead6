// The server's batched digests against the one-message MD5: every length
// class of the lanes (one to four blocks, the limit and past it), groups that
// are full, partial or a single message, and answers signed as a batch
// against answers built one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/responder/md5_lanes.h"
#include "server/responder/responder.h"

namespace {

// Digests every message with the lanes and alone; gives the indices that differ.
std::vector<std::size_t> Mismatches(const std::vector<std::vector<uint8_t>>& messages)
{
    std::vector<const uint8_t*> pointers;
    std::vector<std::size_t> lengths;
    for (const auto& message : messages) {
        pointers.push_back(message.data());
        lengths.push_back(message.size());
    }
    // One spare byte after the last digest holds 0xAA, so a write past the end shows in the check
    // below. It also keeps the buffer non-empty when there are no messages.
    std::vector<uint8_t> digests(messages.size() * Md5::kDigestSize + 1, 0xAA);
    // The flat buffer is passed as rows of kDigestSize bytes, so message i's digest starts at i *
    // kDigestSize, where the loop below reads it.
    Md5DigestLanes(pointers.data(), lengths.data(), messages.size(),
                   reinterpret_cast<uint8_t(*)[Md5::kDigestSize]>(digests.data()));
    std::vector<std::size_t> wrong;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        uint8_t expected[Md5::kDigestSize];
        Md5::Digest(messages[i].data(), messages[i].size(), expected);
        if (std::memcmp(expected, &digests[i * Md5::kDigestSize], Md5::kDigestSize) != 0) {
            wrong.push_back(i);
        }
    }
    EXPECT_EQ(digests.back(), 0xAA) << "a digest was written past the last message's";
    return wrong;
}

// A repeatable pattern: seed 1 gives 1, 32, 63 and so on, modulo 256. Messages of equal length but
// different seeds differ from their first byte, so a digest stored in another message's slot does
// not match.
std::vector<uint8_t> Bytes(std::size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + 31 * i);
    }
    return bytes;
}

struct LengthCase {
    const char* name;
    std::vector<std::size_t> lengths;
};

TEST(Md5LanesTest, EqualsTheOneMessageDigestForEveryGroupShape)
{
    const std::size_t limit = kMd5LaneMessageLimit;
    // MD5 pads with at least 9 bytes to a multiple of 64: 55 bytes still fit one block and 56 need
    // two, 119 fit two and 120 need three. The last case has 17 messages, 8 + 8 + 1, so that one
    // message is left over.
    const std::vector<LengthCase> cases = {
        {"nothing", {}},
        {"one message, alone", {63}},
        {"two messages", {0, 63}},
        {"a full group of answers", {63, 64, 62, 70, 63, 66, 59, 71}},
        {"the padding's edges", {55, 56, 63, 64, 119, 120, 127, 128}},
        {"one to four blocks in one group", {10, 100, 150, 200, limit, 1, 60, 180}},
        {"past the lanes' limit", {limit, limit + 1, 63, 1000, 64, 4096, 2, 3}},
        {"two groups and one more",
         {63, 63, 63, 63, 63, 63, 63, 63, 64, 64, 64, 64, 64, 64, 64, 64, 100}},
    };
    for (const LengthCase& test : cases) {
        std::vector<std::vector<uint8_t>> messages;
        for (std::size_t i = 0; i < test.lengths.size(); ++i) {
            messages.push_back(Bytes(test.lengths[i], static_cast<uint8_t>(i)));
        }
        EXPECT_TRUE(Mismatches(messages).empty()) << test.name;
    }
}

TEST(Md5LanesTest, EqualsTheOneMessageDigestOnRandomBatches)
{
    // A fixed seed gives the same batches on every run, so a round number in a failure can be
    // reproduced.
    std::mt19937 random(20261225);
    for (int round = 0; round < 400; ++round) {
        // Batches hold 0 to 39 messages of 0 to 299 bytes, so empty batches and empty messages can
        // come up too.
        std::vector<std::vector<uint8_t>> messages(random() % 40);
        for (auto& message : messages) {
            message.resize(random() % 300);
            for (uint8_t& byte : message) {
                byte = static_cast<uint8_t>(random());
            }
        }
        ASSERT_TRUE(Mismatches(messages).empty()) << "round " << round;
    }
}

// A batch signed at once carries the very bytes that answering one request
// at a time gives, past the count that one pass digests.
TEST(Md5LanesTest, SignedBatchEqualsAnswersBuiltOneByOne)
{
    const char* const senders[] = {
        "127.0.0.1",      "127.90.1.1", "10.200.30.4", "::1", "2001:db8:85a3::8a2e:370:7334",
        "255.255.255.255"};
    const std::size_t count = kMaxSignedAnswers + 9;
    std::vector<uint8_t> batch(count * kAnswerBufferSize);
    std::vector<uint8_t*> answers;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < count; ++i) {
        // The sequence, sender and port all derive from i, and the second loop repeats the same
        // formulas. Change them in both places or the answers no longer correspond.
        const RequestInfo info{static_cast<uint32_t>(i * 7919), NAT_CMD_MAPPING_REQ, 0};
        const char* sender = senders[i % (sizeof senders / sizeof senders[0])];
        // The cast wraps at 16 bits: i = 65 gives 64806, i = 66 gives 267.
        const uint16_t port = static_cast<uint16_t>(1 + i * 997);
        // The batch buffer has its full size from the start, so the pointers collected here stay
        // valid until the comparison.
        uint8_t* answer = &batch[i * kAnswerBufferSize];
        const Response response =
            AnswerRequestUnsigned(info, 149, sender, port, answer, kAnswerBufferSize);
        ASSERT_EQ(response.verdict, Verdict::kAnswer) << sender;
        answers.push_back(answer);
        lengths.push_back(response.length);
    }
    // Signing works in place and needs the length of each answer, so it comes after the whole
    // batch is built and before any comparison.
    SignAnswers(answers.data(), lengths.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
        const RequestInfo info{static_cast<uint32_t>(i * 7919), NAT_CMD_MAPPING_REQ, 0};
        const char* sender = senders[i % (sizeof senders / sizeof senders[0])];
        uint8_t alone[kAnswerBufferSize];
        const Response response = AnswerRequest(
            info, 149, sender, static_cast<uint16_t>(1 + i * 997), alone, sizeof alone);
        // Lengths must agree first, since the comparison below reads lengths[i] bytes from both
        // buffers.
        ASSERT_EQ(response.length, lengths[i]);
        EXPECT_EQ(std::memcmp(alone, answers[i], lengths[i]), 0)
            << "answer " << i << " to " << sender;
        // Equal bytes alone would not show that the digest is right, only that both ways agree.
        // The body length is what remains after the header and the digest trailer.
        EXPECT_TRUE(BodyDigestMatches(alone, response.length,
                                      response.length - NAT_MSG_HEADER_SIZE - NAT_MSG_DIGEST_SIZE));
    }
}

}  // namespace
