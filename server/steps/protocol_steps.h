// The protocol steps in front of a worker, chosen per datagram: natwick's
// own (natwick_step.h) for every datagram but a STUN message, the STUN step
// (stun_step.h) for a STUN message unless STUN is off. natwick's magic comes
// first: its leading byte has the top bit set, which no STUN message has; and
// whatever is neither goes to natwick's step, which drops it by its reason
// (short, magic, ...) as the server always has. natwick's step rules on the
// whole batch as before, so a batch of natwick's requests costs one test per
// datagram more. The same shape as each step (ruling.h), for the worker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "osal.h"
#include "server/endpoints.h"
#include "server/steps/natwick_step.h"
#include "server/steps/ruling.h"
#include "server/steps/stun_step.h"

// What the STUN step needs: whether it runs, the server's four endpoints
// (their addresses with the ports bound), and SOFTWARE's text (empty: none).
struct StunSettings {
    bool enabled = true;
    std::array<OSAL_Inet_Addr, kEndpointCount> endpoints{};
    std::string software;
};

class ProtocolSteps {
public:
    // For batches of up to batch datagrams; natwick's step gives and checks
    // tokens with the server's key.
    ProtocolSteps(unsigned batch, const AddressTokens& tokens, const StunSettings& stun);
    ProtocolSteps(const ProtocolSteps&) = delete;
    ProtocolSteps& operator=(const ProtocolSteps&) = delete;

    // Rules on the count datagrams of a batch that endpoint receivedOn took
    // in at nowNs (datagrams[i], lengths[i] bytes, from senders[i]):
    // rulings[i] for datagram i, from the step of its protocol.
    void Rule(const uint8_t* const datagrams[], const std::size_t lengths[],
              const OSAL_Inet_Addr senders[], std::size_t count, std::size_t receivedOn,
              uint64_t nowNs, Ruling rulings[]);
    // Writes into answer (kLargestAnswer bytes) the answer to datagram slot
    // of the batch last ruled, of length bytes, ruled kAnswer and not
    // delayed, for sender, from the step that ruled on it.
    Response Answer(std::size_t slot, std::size_t length, const OSAL_Inet_Addr& sender,
                    uint8_t* answer);
    // natwick's refusal of datagram slot of the batch last ruled, a delayed
    // request of length bytes that the worker cannot take (natwick_step.h):
    // STUN refuses nothing, as it delays nothing.
    Response Refuse(std::size_t slot, std::size_t length, uint8_t* answer);
    // Completes every answer written since the last call: before they are sent.
    void CompleteAnswers();
    // natwick's delayed answers: STUN delays nothing (natwick_step.h).
    Response AnswerDelayed(uint32_t echo, std::size_t requestLength, const OSAL_Inet_Addr& sender,
                           uint8_t* answer) const;
    // What the request log calls the request in datagram slot of the batch
    // last ruled: natwick's command name, or STUN's method and class.
    void NameRequest(std::size_t slot, const uint8_t* datagram, std::size_t length, char* text,
                     std::size_t size) const;

private:
    NatwickStep natwick_;
    StunStep stun_;
    bool stunEnabled_;
    // The protocol of each datagram of the batch last ruled.
    std::vector<Protocol> protocols_;
};
