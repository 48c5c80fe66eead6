// natwick's protocol step (server/steps/natwick_step.h) as a worker drives
// it: a batch of any datagrams, delayed mapping requests framed by the
// library with any delay and any header byte changed among them, ruled on
// together as one endpoint took them in; then each request that the ruling
// answers is answered as the worker answers it (a delayed one whole, the
// others in the batch's two halves, their trailers written together), and
// each datagram named as the request log names it.
//
// Input: a setup byte (its low two bits: the endpoint that took the batch
// in), then frames until the input ends or the batch is full. A frame's
// first byte says its kind (bit 0) and its sender (bits 1 and 2, one of the
// four of server_answer_check.h):
//   kind 0: a datagram: two bytes of length (big-endian, at most one byte
//           past the largest request, as the worker's receive buffer
//           shows it), then that many bytes (fewer at the input's end);
//   kind 1: a delayed mapping request framed by PackDelayedMappingReq: four
//           bytes of delay (big-endian), then an offset and a byte that is
//           xored into the header at that offset (an offset past the header
//           changes nothing).
//
// Checks: a datagram is ruled the same in the batch as alone; a request is
// ruled to be answered only when it keeps every rule of a request
// (CheckRequest); only a mapping request to (A,P) starts a detection; a
// delayed ruling is one for a delayed mapping request, with its delay as its
// header carries it (the delay it was framed with, unchanged) and its
// sequence to echo; every answer, delayed or not, is a well-formed answer
// to its request within 110% of the request's size (the server's rule
// against amplification) that names its sender, a delayed one and a mapping
// request's leaving from the socket that received the request and the
// others from the endpoint their command names; the request's name is a
// NUL-terminated text, "-" exactly when the datagram is too short for a
// command word.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "osal_record.h"
#include "protocol/delayed_request.h"
#include "protocol/framing.h"
#include "server/config.h"
#include "server/endpoints.h"
#include "server/steps/natwick_step.h"
#include "server_answer_check.h"

namespace {

using server_fuzz::kSenderCount;
using server_fuzz::kSenders;
using server_fuzz::Sender;

// The step's tokens: a key of the target's own, every batch ruled at one
// moment, so that a framed request can carry its sender's token.
constexpr uint64_t kNowNs = 5 * AddressTokens::kWindowNs + 12345;

const AddressTokens& Tokens()
{
    static const AddressTokens tokens(SipKey{0x0706050403020100u, 0x0F0E0D0C0B0A0908u});
    return tokens;
}

struct Datagram {
    std::vector<uint8_t> bytes;
    const Sender* sender;
    OSAL_Inet_Addr address;
    bool framedDelayed = false;
    uint32_t framedDelay = 0;
    // A framed delayed request carries its sender's token (else a wrong one).
    bool framedToken = false;
    bool headerChanged = false;
};

uint64_t TokenFor(const Datagram& datagram)
{
    return Tokens().Issue(datagram.address, kNowNs);
}

// Reads frames from data[at..size) while the batch has room.
class FrameReader {
public:
    FrameReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Next(Datagram* datagram)
    {
        if (at_ >= size_) {
            return false;
        }
        const uint8_t kind = data_[at_++];
        datagram->sender = &kSenders[(kind >> 1) % kSenderCount];
        FUZZ_CHECK(osal_record::MakeNumericAddress(
            datagram->sender->address, datagram->sender->port, &datagram->address, nullptr));
        if ((kind & 1u) == 0) {
            ReadRaw(datagram);
        } else {
            ReadDelayed(datagram);
        }
        return true;
    }

private:
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    void ReadRaw(Datagram* datagram)
    {
        const std::size_t high = Byte();
        const std::size_t wanted = ((high << 8) | Byte()) % (kReceiveBufferSize + 1);
        const std::size_t length = wanted < size_ - at_ ? wanted : size_ - at_;
        datagram->bytes.assign(data_ + at_, data_ + at_ + length);
        at_ += length;
    }

    void ReadDelayed(Datagram* datagram)
    {
        uint32_t delay = 0;
        for (int i = 0; i < 4; ++i) {
            delay = (delay << 8) | Byte();
        }
        const std::size_t offset = Byte();
        const uint8_t change = Byte();
        uint8_t framed[NAT_MSG_BUFFER_SIZE];
        int32_t length = 0;
        const bool ownToken = (change & 0x80) == 0;
        PackDelayedMappingReq(delay, ownToken ? TokenFor(*datagram) : 0x5EEDu, &counter_, framed,
                              &length);
        datagram->framedToken = ownToken;
        // Exactly its bytes on the heap, so that a read past them is seen.
        datagram->bytes.assign(framed, framed + length);
        datagram->framedDelayed = true;
        datagram->framedDelay = delay;
        if (offset < NAT_MSG_HEADER_SIZE && change != 0) {
            datagram->bytes[offset] ^= change;
            datagram->headerChanged = true;
        }
    }

    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::atomic<uint16_t> counter_{0xFFF0};  // wraps within a long input
};

bool SameRuling(const Ruling& first, const Ruling& second)
{
    if (first.verdict != second.verdict) {
        return false;
    }
    return first.verdict != Verdict::kAnswer ||
           (first.detectionStart == second.detectionStart && first.delayed == second.delayed &&
            first.delaySeconds == second.delaySeconds && first.echo == second.echo &&
            first.proven == second.proven);
}

uint32_t WordOf(const Datagram& datagram, std::size_t offset)
{
    uint32_t value = 0;
    FUZZ_CHECK(ReadHeaderWord(datagram.bytes.data(), datagram.bytes.size(), offset, &value));
    return value;
}

// The endpoint that each request's command names for its answer.
AnswerRoute RouteOf(uint32_t command)
{
    struct CommandRoute {
        uint32_t command;
        AnswerRoute route;
    };
    static const CommandRoute kRoutes[] = {
        {NAT_CMD_CHANGE_IP_PORT_REQ, AnswerRoute::kOtherAddressOtherPort},
        {NAT_CMD_CHANGE_PORT_REQ, AnswerRoute::kSameAddressOtherPort},
    };
    for (const CommandRoute& entry : kRoutes) {
        if (entry.command == command) {
            return entry.route;
        }
    }
    return AnswerRoute::kSameSocket;
}

void CheckRuling(const Datagram& datagram, std::size_t receivedOn, const Ruling& ruling)
{
    if (ruling.verdict != Verdict::kAnswer) {
        return;
    }
    RequestInfo info{};
    FUZZ_CHECK(CheckRequest(datagram.bytes.data(), datagram.bytes.size(), &info) ==
               Verdict::kAnswer);
    const uint32_t command = WordOf(datagram, NAT_OFFSET_COMMAND);
    FUZZ_CHECK(ruling.detectionStart ==
               (receivedOn == kFirstTestEndpoint && command == NAT_CMD_MAPPING_REQ));
    const bool tokenRequest =
        command == NAT_CMD_DELAYED_MAPPING_REQ && WordOf(datagram, NAT_OFFSET_DELAY) == 0;
    FUZZ_CHECK(ruling.delayed == (command == NAT_CMD_DELAYED_MAPPING_REQ && !tokenRequest));
    if (!ruling.delayed) {
        FUZZ_CHECK(!ruling.proven);
        return;
    }
    // Only the sender's own token, untouched, proves its address.
    if (datagram.framedDelayed && !datagram.headerChanged) {
        FUZZ_CHECK(ruling.proven == datagram.framedToken);
    }
    uint64_t token = 0;
    FUZZ_CHECK(ReadAddressToken(datagram.bytes.data(), datagram.bytes.size(), &token));
    FUZZ_CHECK(ruling.proven == (token == TokenFor(datagram)));
    FUZZ_CHECK(ruling.echo == WordOf(datagram, NAT_OFFSET_SEQUENCE));
    FUZZ_CHECK(ruling.delaySeconds == WordOf(datagram, NAT_OFFSET_DELAY));
    if (datagram.framedDelayed && !datagram.headerChanged) {
        FUZZ_CHECK(ruling.delaySeconds == datagram.framedDelay);
    }
}

void CheckDelayedAnswer(NatwickStep* step, const Datagram& datagram, const Ruling& ruling)
{
    auto answer = std::make_unique<uint8_t[]>(kAnswerBufferSize);
    const Response response =
        step->AnswerDelayed(ruling.echo, datagram.bytes.size(), datagram.address, answer.get());
    if (response.verdict != Verdict::kAnswer) {
        FUZZ_CHECK(response.verdict == Verdict::kAmplification);
        return;
    }
    FUZZ_CHECK(response.route == AnswerRoute::kSameSocket);
    server_fuzz::CheckAnswer(datagram.bytes.data(), datagram.bytes.size(), answer.get(),
                             response.length, *datagram.sender);
}

void CheckName(const NatwickStep& step, const Datagram& datagram)
{
    char name[16];
    std::memset(name, 'x', sizeof name);
    step.NameRequest(datagram.bytes.data(), datagram.bytes.size(), name, sizeof name);
    const std::size_t length = strnlen(name, sizeof name);
    FUZZ_CHECK(length > 0 && length < sizeof name);
    const bool tooShort = datagram.bytes.size() < NAT_OFFSET_COMMAND + 4;
    FUZZ_CHECK(tooShort == (std::strcmp(name, "-") == 0));
}

struct Written {
    std::size_t slot = 0;
    std::unique_ptr<uint8_t[]> answer;
    std::size_t length = 0;
    bool refusal = false;
};

std::vector<Datagram> ReadBatch(const uint8_t* data, std::size_t size)
{
    std::vector<Datagram> batch;
    FrameReader frames(data, size);
    Datagram datagram;
    while (batch.size() < kMaxBatch && frames.Next(&datagram)) {
        batch.push_back(std::move(datagram));
        datagram = Datagram{};
    }
    return batch;
}

// The rulings of step on the batch as one, checked against those of each
// datagram alone in a batch of its own.
std::vector<Ruling> RuleBatch(NatwickStep* step, const std::vector<Datagram>& batch,
                              std::size_t receivedOn)
{
    static NatwickStep alone(1, Tokens());
    std::vector<Ruling> single(batch.size());
    std::vector<const uint8_t*> pointers;
    std::vector<std::size_t> lengths;
    std::vector<OSAL_Inet_Addr> senders;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        pointers.push_back(batch[i].bytes.data());
        lengths.push_back(batch[i].bytes.size());
        senders.push_back(batch[i].address);
        alone.Rule(&pointers.back(), &lengths.back(), &senders.back(), 1, receivedOn, kNowNs,
                   &single[i]);
    }
    std::vector<Ruling> rulings(batch.size());
    step->Rule(pointers.data(), lengths.data(), senders.data(), batch.size(), receivedOn, kNowNs,
               rulings.data());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        FUZZ_CHECK(SameRuling(rulings[i], single[i]));
        CheckRuling(batch[i], receivedOn, rulings[i]);
        CheckName(*step, batch[i]);
    }
    return rulings;
}

// The first half of a request's answer, as the worker asks for it; false
// when it is not answered now.
bool WriteAnswer(NatwickStep* step, std::size_t slot, const Datagram& request, Written* written)
{
    written->slot = slot;
    written->answer = std::make_unique<uint8_t[]>(kAnswerBufferSize);
    const Response response =
        step->Answer(slot, request.bytes.size(), request.address, written->answer.get());
    if (response.verdict != Verdict::kAnswer) {
        FUZZ_CHECK(response.verdict == Verdict::kAmplification && response.length == 0);
        return false;
    }
    FUZZ_CHECK(response.route == RouteOf(WordOf(request, NAT_OFFSET_COMMAND)));
    written->length = response.length;
    return true;
}

// The refusal of an unproven delayed request, as the worker asks for it;
// false when it is not sent.
bool WriteRefusal(NatwickStep* step, std::size_t slot, const Datagram& request, Written* written)
{
    written->slot = slot;
    written->answer = std::make_unique<uint8_t[]>(kAnswerBufferSize);
    const Response response = step->Refuse(slot, request.bytes.size(), written->answer.get());
    if (response.verdict != Verdict::kAnswer) {
        FUZZ_CHECK(response.verdict == Verdict::kAmplification && response.length == 0);
        return false;
    }
    FUZZ_CHECK(response.route == AnswerRoute::kSameSocket);
    FUZZ_CHECK(response.length <= request.bytes.size());
    written->length = response.length;
    written->refusal = true;
    return true;
}

// A refusal: the answer command, the request's sequence, the refusal mark,
// an empty body and its digest.
void CheckRefusal(const Datagram& request, const Written& refusal)
{
    FUZZ_CHECK(refusal.length == NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE);
    const uint8_t* answer = refusal.answer.get();
    FUZZ_CHECK(server_fuzz::Word(answer, NAT_OFFSET_SEQUENCE) ==
               WordOf(request, NAT_OFFSET_SEQUENCE));
    FUZZ_CHECK(server_fuzz::Word(answer, NAT_OFFSET_COMMAND) == NAT_CMD_RSP);
    FUZZ_CHECK(server_fuzz::Word(answer, NAT_OFFSET_DELAY) == NAT_DELAYED_REFUSAL_MARK);
    FUZZ_CHECK(server_fuzz::Word(answer, NAT_OFFSET_BODY_LENGTH) == 0);
    char digest[NAT_MSG_DIGEST_SIZE];
    AppendBodyDigest(answer + NAT_MSG_HEADER_SIZE, 0, digest);
    FUZZ_CHECK(std::memcmp(digest, answer + NAT_MSG_HEADER_SIZE, sizeof digest) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static NatwickStep step(kMaxBatch, Tokens());
    const std::size_t receivedOn = data[0] % kEndpointCount;
    const std::vector<Datagram> batch = ReadBatch(data + 1, size - 1);
    const std::vector<Ruling> rulings = RuleBatch(&step, batch, receivedOn);

    std::vector<Written> written;
    for (std::size_t slot = 0; slot < batch.size(); ++slot) {
        if (rulings[slot].verdict != Verdict::kAnswer) {
            continue;
        }
        if (rulings[slot].delayed && !rulings[slot].proven) {
            Written refusal;
            if (WriteRefusal(&step, slot, batch[slot], &refusal)) {
                written.push_back(std::move(refusal));
            }
            continue;
        }
        if (rulings[slot].delayed) {
            CheckDelayedAnswer(&step, batch[slot], rulings[slot]);
            continue;
        }
        Written answer;
        if (WriteAnswer(&step, slot, batch[slot], &answer)) {
            written.push_back(std::move(answer));
        }
    }
    step.CompleteAnswers();
    for (const Written& answer : written) {
        const Datagram& request = batch[answer.slot];
        if (answer.refusal) {
            CheckRefusal(request, answer);
            continue;
        }
        server_fuzz::CheckAnswer(request.bytes.data(), request.bytes.size(), answer.answer.get(),
                                 answer.length, *request.sender);
    }
    return 0;
}
