/*
 * Sends each datagram of a batch to the natwick or the STUN step and remembers the choice by slot.
 * Rule records it in protocols_, and Answer and NameRequest read it back, so their slots refer to
 * the batch last ruled. Refusals, delayed answers and trailers go straight to natwick's step.
 */
#include "server/steps/protocol_steps.h"

#include "server/responder/stun_responder.h"

// stun_ is built even when STUN is off; stunEnabled_ keeps it from being used. protocols_ is
// indexed by slot, so count may not exceed batch.
ProtocolSteps::ProtocolSteps(unsigned batch, const AddressTokens& tokens, const StunSettings& stun)
    : natwick_(batch, tokens),
      stun_(batch, stun.endpoints, stun.software),
      stunEnabled_(stun.enabled),
      protocols_(batch, Protocol::kNatwick)
{
}

void ProtocolSteps::Rule(const uint8_t* const datagrams[], const std::size_t lengths[],
                         const OSAL_Inet_Addr senders[], std::size_t count, std::size_t receivedOn,
                         uint64_t nowNs, Ruling rulings[])
{
    natwick_.Rule(datagrams, lengths, senders, count, receivedOn, nowNs, rulings);
    if (!stunEnabled_) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Verdict verdict = rulings[i].verdict;
        // natwick's magic first: only what its step found no request of
        // natwick's in can be STUN.
        const bool stun = (verdict == Verdict::kShort || verdict == Verdict::kMagic) &&
                          IsStunDatagram(datagrams[i], lengths[i]);
        // Written for natwick's datagrams too: if slot 3 held STUN in the last batch and a mapping
        // request now, a stale entry would send the request to the STUN step.
        protocols_[i] = stun ? Protocol::kStun : Protocol::kNatwick;
        if (stun) {
            // Replaces the kShort or kMagic ruling that natwick's step gave this datagram.
            rulings[i] = stun_.Rule(i, datagrams[i], lengths[i], receivedOn);
        }
    }
}

Response ProtocolSteps::Answer(std::size_t slot, std::size_t length, const OSAL_Inet_Addr& sender,
                               uint8_t* answer)
{
    if (stunEnabled_ && protocols_[slot] == Protocol::kStun) {
        // This answer never enters natwick's queue, so CompleteAnswers adds no natwick trailer to
        // it.
        return stun_.Answer(slot, sender, answer);
    }
    return natwick_.Answer(slot, length, sender, answer);
}

Response ProtocolSteps::Refuse(std::size_t slot, std::size_t length, uint8_t* answer)
{
    return natwick_.Refuse(slot, length, answer);
}

void ProtocolSteps::CompleteAnswers()
{
    natwick_.CompleteAnswers();
}

Response ProtocolSteps::AnswerDelayed(uint32_t echo, std::size_t requestLength,
                                      const OSAL_Inet_Addr& sender, uint8_t* answer) const
{
    return natwick_.AnswerDelayed(echo, requestLength, sender, answer);
}

void ProtocolSteps::NameRequest(std::size_t slot, const uint8_t* datagram, std::size_t length,
                                char* text, std::size_t size) const
{
    if (stunEnabled_ && protocols_[slot] == Protocol::kStun) {
        NameStunRequest(datagram, length, text, size);
        return;
    }
    natwick_.NameRequest(datagram, length, text, size);
}
