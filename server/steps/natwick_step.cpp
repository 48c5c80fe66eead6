/*
 * Turns batches of natwick requests into rulings and answers. Rule fills verdicts_ and infos_ by
 * slot, Answer reads the slot's info and writes an answer without its trailer, and CompleteAnswers
 * writes the trailers of the queued answers together. The next Rule overwrites the slots, so a
 * batch must be answered before another is ruled. AnswerDelayed stands apart from this state and
 * needs only the echo value.
 */
#include "server/steps/natwick_step.h"

#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>

#include "protocol/framing.h"
#include "server/endpoints.h"

namespace {

// Only a kAnswer verdict reads info; any other leaves the remaining fields of Ruling at their
// defaults.
Ruling RulingOf(Verdict verdict, const RequestInfo& info, std::size_t receivedOn)
{
    Ruling ruling;
    ruling.verdict = verdict;
    if (verdict != Verdict::kAnswer) {
        return ruling;
    }
    // The same mapping request on another endpoint is answered too, but does not count as a new
    // detection.
    ruling.detectionStart = receivedOn == kFirstTestEndpoint && info.command == NAT_CMD_MAPPING_REQ;
    ruling.delayed = info.command == NAT_CMD_DELAYED_MAPPING_REQ;
    ruling.delaySeconds = info.delaySeconds;
    // Carried in the ruling because infos_ may hold a later batch by the time a delayed answer is
    // due.
    ruling.echo = info.sequence;
    return ruling;
}

// The sender's numeric address as the answer body names it; on the stack,
// not in a string: this runs for every answer.
struct SenderText {
    explicit SenderText(const OSAL_Inet_Addr& sender)
        : port(static_cast<uint16_t>(OSAL_GetAddrPort(&sender)))
    {
        OSAL_GetAddrString(&sender, address, sizeof address);
    }

    // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminating null, so IPv4 fits
    // as well.
    char address[INET6_ADDRSTRLEN] = "";
    uint16_t port;
};

// Null stands for a command without a name here, which NameRequest then prints as a number.
const char* CommandName(uint32_t command)
{
    switch (command) {
        case NAT_CMD_MAPPING_REQ:
            return "mapping";
        case NAT_CMD_CHANGE_IP_PORT_REQ:
            return "change-ip-port";
        case NAT_CMD_CHANGE_PORT_REQ:
            return "change-port";
        case NAT_CMD_RSP:
            return "answer";
        default:
            return nullptr;
    }
}

}  // namespace

// verdicts_ and infos_ get their full size at once because Rule has them written through data(); a
// count above batch would run past their ends. The other two grow by push_back, so they only
// reserve.
NatwickStep::NatwickStep(unsigned batch) : verdicts_(batch), infos_(batch)
{
    unsigned_.reserve(batch);
    unsignedLengths_.reserve(batch);
}

void NatwickStep::Rule(const uint8_t* const datagrams[], const std::size_t lengths[],
                       std::size_t count, std::size_t receivedOn, Ruling rulings[])
{
    CheckRequests(datagrams, lengths, count, verdicts_.data(), infos_.data());
    for (std::size_t i = 0; i < count; ++i) {
        rulings[i] = RulingOf(verdicts_[i], infos_[i], receivedOn);
    }
}

Response NatwickStep::Answer(std::size_t slot, std::size_t length, const OSAL_Inet_Addr& sender,
                             uint8_t* answer)
{
    const SenderText text(sender);
    const Response response = AnswerRequestUnsigned(infos_[slot], length, text.address, text.port,
                                                    answer, kAnswerBufferSize);
    // A response with another verdict is not sent, so its buffer stays out of the queue.
    if (response.verdict == Verdict::kAnswer) {
        // Only the pointer is kept: the caller's buffer must stay in place, unchanged, until
        // CompleteAnswers.
        unsigned_.push_back(answer);
        unsignedLengths_.push_back(response.length);
    }
    return response;
}

void NatwickStep::CompleteAnswers()
{
    SignAnswers(unsigned_.data(), unsignedLengths_.data(), unsigned_.size());
    // Clearing keeps the next call from signing these buffers again, and keeps the capacity for
    // the next batch.
    unsigned_.clear();
    unsignedLengths_.clear();
}

// A delayed mapping request is answered exactly as a mapping request is.
Response NatwickStep::AnswerDelayed(uint32_t echo, std::size_t requestLength,
                                    const OSAL_Inet_Addr& sender, uint8_t* answer) const
{
    // Rebuilt from echo, with the plain mapping command and no delay, instead of read from infos_.
    // AnswerRequest finishes the answer itself, so CompleteAnswers is not involved.
    const RequestInfo info{echo, NAT_CMD_MAPPING_REQ, 0};
    const SenderText text(sender);
    return AnswerRequest(info, requestLength, text.address, text.port, answer, kAnswerBufferSize);
}

void NatwickStep::NameRequest(const uint8_t* datagram, std::size_t length, char* text,
                              std::size_t size) const
{
    uint32_t command = 0;
    if (!ReadHeaderWord(datagram, length, NAT_OFFSET_COMMAND, &command)) {
        std::snprintf(text, size, "-");
        return;
    }
    const char* name = CommandName(command);
    if (name != nullptr) {
        std::snprintf(text, size, "%s", name);
    } else {
        std::snprintf(text, size, "%" PRIu32, command);
    }
}
