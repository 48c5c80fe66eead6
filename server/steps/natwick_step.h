// natwick's own protocol as a step of a worker's batch (ruling.h): its
// clients' requests checked together (the responder's batched digests), each
// answered from the endpoint that its command names, the answers' trailers
// written together (SignAnswers, the fast path of every answer in a batch),
// and the delayed mapping request, answered as a mapping request once its
// delay is over. A detection starts with a mapping request to (A,P).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "osal.h"
#include "server/responder/responder.h"
#include "server/steps/ruling.h"

class NatwickStep {
public:
    // For batches of up to batch datagrams.
    explicit NatwickStep(unsigned batch);
    NatwickStep(const NatwickStep&) = delete;
    NatwickStep& operator=(const NatwickStep&) = delete;

    // Rules on the count datagrams of a batch that endpoint receivedOn took
    // in (datagrams[i], lengths[i] bytes) together: rulings[i] for datagram i.
    void Rule(const uint8_t* const datagrams[], const std::size_t lengths[], std::size_t count,
              std::size_t receivedOn, Ruling rulings[]);
    // Writes into answer (kAnswerBufferSize bytes) the answer to datagram
    // slot of the batch last ruled, of length bytes, ruled kAnswer and not
    // delayed, for sender: kAnswer with its route and length, or
    // kAmplification. Its trailer is left for CompleteAnswers.
    Response Answer(std::size_t slot, std::size_t length, const OSAL_Inet_Addr& sender,
                    uint8_t* answer);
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
    // The batch last ruled, as CheckRequests judged it.
    std::vector<Verdict> verdicts_;
    std::vector<RequestInfo> infos_;
    // The answers written since the last CompleteAnswers.
    std::vector<uint8_t*> unsigned_;
    std::vector<std::size_t> unsignedLengths_;
};
