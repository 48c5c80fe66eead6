// The server's four endpoints, as each worker holds a socket on every one:
// (A,P) (A,Q) (B,P) (B,Q), indexed so that bit 1 is the address (A 0, B 1)
// and bit 0 the port (P 0, Q 1): the other port is index ^ 1, the other
// address and port index ^ 3.
#pragma once

#include <array>
#include <cstddef>

#include "server/net/net.h"
#include "server/responder/responder.h"

constexpr std::size_t kEndpointCount = 4;
// (A,P), where a client sends the first test of a detection.
constexpr std::size_t kFirstTestEndpoint = 0;

// One worker's own sockets on the four endpoints, in that order.
using WorkerEndpoints = std::array<UniqueFd, kEndpointCount>;

// The endpoint that sends an answer on route, to a request that endpoint
// received took in.
inline std::size_t AnsweringEndpoint(std::size_t received, AnswerRoute route)
{
    switch (route) {
        case AnswerRoute::kOtherAddressOtherPort:
            return received ^ 3;
        case AnswerRoute::kSameAddressOtherPort:
            return received ^ 1;
        case AnswerRoute::kOtherAddressSamePort:
            return received ^ 2;
        case AnswerRoute::kSameSocket:
            break;
    }
    return received;
}
