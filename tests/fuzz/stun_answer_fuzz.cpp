// The STUN transport's answer reader (ReadStunAnswer, and ReadAnswer over
// it) and its matcher (CarriesTransaction) on any datagram, as a report or a
// lifetime receives it from anyone.
//
// Input: one datagram (up to 1,024 bytes, the report's receive buffer).
//
// Checks: reading is deterministic; a mapping is read only from a Binding
// success response with the cookie whose length frames it, and has a port
// other than 0 and a known family; an error only from an error response,
// with a code of 300 to 699; whatever reads as an answer carries its own
// transaction ID; ReadAnswer agrees with ReadStunAnswer and writes NUL-
// terminated texts; a request framed with the datagram's ID and any flags
// reads as no answer and carries no answer's ID.
#include <cstring>

#include "fuzz_support.h"
#include "report/stun_answer.h"
#include "report/wire.h"

namespace {

uint16_t Word(const uint8_t* data, std::size_t offset)
{
    return static_cast<uint16_t>((data[offset] << 8) | data[offset + 1]);
}

void CheckAnswer(const uint8_t* data, std::size_t size, const StunAnswer& answer)
{
    if (answer.kind == StunAnswerKind::kUnreadable) {
        return;
    }
    FUZZ_CHECK(size >= stun::kHeaderSize && Word(data, 2) == size - stun::kHeaderSize);
    FUZZ_CHECK(Word(data, 4) == 0x2112 && Word(data, 6) == 0xA442);
    FUZZ_CHECK(CarriesTransaction(data, size, data + 8));
    if (answer.kind == StunAnswerKind::kMapping) {
        FUZZ_CHECK(Word(data, 0) == 0x0101);
        FUZZ_CHECK(answer.mapping.port != 0);
        FUZZ_CHECK(answer.mapping.family == stun::kFamilyIpv4 ||
                   answer.mapping.family == stun::kFamilyIpv6);
    } else {
        FUZZ_CHECK(Word(data, 0) == 0x0111);
        FUZZ_CHECK(answer.errorCode >= 300 && answer.errorCode <= 699);
    }
}

void CheckReading(const uint8_t* data, std::size_t size, const StunAnswer& answer)
{
    const AnswerReading reading =
        ReadAnswer(WireProtocol::kStun, data, static_cast<int32_t>(size), true);
    const bool mapped = answer.kind == StunAnswerKind::kMapping;
    FUZZ_CHECK((reading.kind == AnswerReading::Kind::kAnswer) == mapped);
    FUZZ_CHECK((reading.kind == AnswerReading::Kind::kRefused) ==
               (answer.kind == StunAnswerKind::kError));
    FUZZ_CHECK(std::memchr(reading.mapping.address, 0, sizeof reading.mapping.address) != nullptr);
    FUZZ_CHECK(std::memchr(reading.other.address, 0, sizeof reading.other.address) != nullptr);
    if (mapped) {
        FUZZ_CHECK(reading.mapping.port == answer.mapping.port);
    }
}

// A request framed with the datagram's first bytes as its ID and flags.
void CheckRequest(const uint8_t* data, std::size_t size)
{
    uint8_t id[kStunIdSize] = {};
    std::memcpy(id, data, size < kStunIdSize ? size : kStunIdSize);
    const StunAsk ask{size > 12 ? data[12] & 0x06u : 0u,
                      static_cast<uint16_t>(size > 14 ? Word(data, 13) : 0)};
    uint8_t request[64];
    const std::size_t length = FrameStunRequest(id, ask, request, sizeof request);
    FUZZ_CHECK(length >= stun::kHeaderSize + 8);
    FUZZ_CHECK(ReadStunAnswer(request, length).kind == StunAnswerKind::kUnreadable);
    FUZZ_CHECK(!CarriesTransaction(request, length, id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size > 1024) {
        return 0;
    }
    const StunAnswer answer = ReadStunAnswer(data, size);
    const StunAnswer again = ReadStunAnswer(data, size);
    FUZZ_CHECK(answer.kind == again.kind && answer.errorCode == again.errorCode &&
               answer.mapping == again.mapping && answer.otherSource == again.otherSource);
    CheckAnswer(data, size, answer);
    CheckReading(data, size, answer);
    CheckRequest(data, size);
    return 0;
}
