// STUN as a protocol step of a worker's batch (ruling.h): each STUN datagram
// ruled on by the STUN responder (stun_responder.h), its answer written once
// the worker admits it, from the socket that its CHANGE-REQUEST names
// (change-IP alone among them, a route of STUN's own) to the request's
// source address, at the port that RESPONSE-PORT names. Its answers name the
// server's endpoints (RESPONSE-ORIGIN, OTHER-ADDRESS and their RFC 3489
// forms), so the step holds their addresses. Nothing is delayed, and an
// answer is whole once written. STUN requests never begin a detection; each
// answered one may open a STUN client's run (ruling.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "osal.h"
#include "server/endpoints.h"
#include "server/responder/stun_responder.h"
#include "server/steps/ruling.h"

class StunStep {
public:
    // For batches of up to batch datagrams, answering on endpoints (indexed
    // as a worker's sockets), with SOFTWARE's text in each answer unless
    // software is empty.
    StunStep(unsigned batch, const std::array<OSAL_Inet_Addr, kEndpointCount>& endpoints,
             std::string software);
    StunStep(const StunStep&) = delete;
    StunStep& operator=(const StunStep&) = delete;

    // Rules on datagram slot of a batch (length bytes, which IsStunDatagram
    // took) that endpoint receivedOn took in.
    Ruling Rule(std::size_t slot, const uint8_t* datagram, std::size_t length,
                std::size_t receivedOn);
    // Writes into answer (kStunAnswerBufferSize bytes) the answer to
    // datagram slot of the batch last ruled, ruled an answer, for sender:
    // kAnswer with its route, length and port.
    Response Answer(std::size_t slot, const OSAL_Inet_Addr& sender, uint8_t* answer) const;

private:
    std::vector<StunVerdict> verdicts_;
    std::vector<StunRequest> requests_;
    std::size_t receivedOn_ = 0;
    std::array<stun::Address, kEndpointCount> endpoints_{};
    std::string software_;
};

// A socket address as STUN's address attributes carry it.
stun::Address StunAddressOf(const OSAL_Inet_Addr& address);
