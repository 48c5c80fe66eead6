// natwick's own protocol as a step of a worker's batch (ruling.h): its
// clients' requests checked together (the responder's batched digests), each
// answered from the endpoint that its command names, the answers' trailers
// written together (SignAnswers, the fast path of every answer in a batch),
// and the delayed mapping request (delayed_request.h): with delay 0 a token
// request, answered at once as a mapping request with the token of its
// source (address_token.h); with a delay, answered as a mapping request once
// the delay is over, and proven only when it carries its source's token. A
// detection starts with a mapping request to (A,P).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "osal.h"
#include "server/delayed/address_token.h"
#include "server/responder/responder.h"
#include "server/steps/ruling.h"

class NatwickStep {
public:
    // For batches of up to batch datagrams, giving and checking tokens with
    // the server's key.
    NatwickStep(unsigned batch, const AddressTokens& tokens);
    NatwickStep(const NatwickStep&) = delete;
    NatwickStep& operator=(const NatwickStep&) = delete;

    // Rules on the count datagrams of a batch that endpoint receivedOn took
    // in at nowNs (datagrams[i], lengths[i] bytes, from senders[i])
    // together: rulings[i] for datagram i.
    void Rule(const uint8_t* const datagrams[], const std::size_t lengths[],
              const OSAL_Inet_Addr senders[], std::size_t count, std::size_t receivedOn,
              uint64_t nowNs, Ruling rulings[]);
    // Writes into answer (kAnswerBufferSize bytes) the answer to datagram
    // slot of the batch last ruled, of length bytes, ruled kAnswer and not
    // delayed, for sender: kAnswer with its route and length, or
    // kAmplification. A token request's answer carries sender's token. Its
    // trailer is left for CompleteAnswers.
    Response Answer(std::size_t slot, std::size_t length, const OSAL_Inet_Addr& sender,
                    uint8_t* answer);
    // Writes into answer (kAnswerBufferSize bytes) the refusal of datagram
    // slot of the batch last ruled, a delayed request of length bytes that
    // the worker cannot take: kAnswer with its route and length (64 bytes,
    // no more than any request). Its trailer is left for CompleteAnswers.
    Response Refuse(std::size_t slot, std::size_t length, uint8_t* answer);
    // Writes the trailers of every answer written since the last call, and
    // forgets those answers: call it before they are sent.
    void CompleteAnswers();
    // Writes into answer (kAnswerBufferSize bytes) the whole answer owed to
    // sender for a delayed request of requestLength bytes, whose ruling gave
    // echo: kAnswer with its route and length, or kAmplification.
    Response AnswerDelayed(uint32_t echo, std::size_t requestLength, const OSAL_Inet_Addr& sender,
                           uint8_t* answer) const;
    // What the request log calls the request in datagram: its command
    // ("mapping", "change-ip-port", ...), the number of any other command
    // word, or "-" for a datagram too short to hold one.
    void NameRequest(const uint8_t* datagram, std::size_t length, char* text,
                     std::size_t size) const;

private:
    void Unsigned(uint8_t* answer, const Response& response);

    AddressTokens tokens_;
    // When the batch last ruled arrived.
    uint64_t nowNs_ = 0;
    // The batch last ruled, as CheckRequests judged it.
    std::vector<Verdict> verdicts_;
    std::vector<RequestInfo> infos_;
    // The answers written since the last CompleteAnswers.
    std::vector<uint8_t*> unsigned_;
    std::vector<std::size_t> unsignedLengths_;
};
