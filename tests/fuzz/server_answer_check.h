// What the server's fuzz targets check on every answer the server builds: a
// well-formed answer to its request (its sequence, NAT_CMD_RSP, its body
// length and digest) no more than 10% longer than the request, whose body
// the client's own parser reads back as the sender's address and port.
#pragma once

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"
#include "server/responder/responder.h"

namespace server_fuzz {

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
constexpr std::size_t kSenderCount = sizeof kSenders / sizeof kSenders[0];

// A header word of a datagram that holds a whole header.
inline uint32_t Word(const uint8_t* bytes, std::size_t offset)
{
    uint32_t value = 0;
    FUZZ_CHECK(ReadHeaderWord(bytes, NAT_MSG_HEADER_SIZE, offset, &value));
    return value;
}

inline void CheckAnswer(const uint8_t* request, std::size_t requestSize, const uint8_t* answer,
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

}  // namespace server_fuzz
