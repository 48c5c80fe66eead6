/*
 * Turns each STUN datagram into a ruling, and an admitted one into an answer. Rule parses a
 * datagram into its slot's request and verdict, and Answer reads that slot back, so Rule must come
 * first and the slot must not be ruled on again in between. The receiving endpoint is kept once
 * for all slots, so a batch must come from a single socket.
 */
#include "server/steps/stun_step.h"

#include <netinet/in.h>

#include <cstring>
#include <utility>

stun::Address StunAddressOf(const OSAL_Inet_Addr& address)
{
    // The port is turned into host order, while the address bytes stay in network order as the
    // socket holds them.
    stun::Address result;
    const sockaddr* socketAddress = SocketAddressOf(&address);
    if (socketAddress->sa_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(socketAddress);
        result.family = stun::kFamilyIpv6;
        result.port = ntohs(ipv6->sin6_port);
        std::memcpy(result.bytes.data(), &ipv6->sin6_addr, 16);
        return result;
    }
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(socketAddress);
    result.family = stun::kFamilyIpv4;
    result.port = ntohs(ipv4->sin_port);
    std::memcpy(result.bytes.data(), &ipv4->sin_addr, 4);
    return result;
}

StunStep::StunStep(unsigned batch, const std::array<OSAL_Inet_Addr, kEndpointCount>& endpoints,
                   std::string software)
    : verdicts_(batch), requests_(batch), software_(std::move(software))
{
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        endpoints_[i] = StunAddressOf(endpoints[i]);
    }
}

Ruling StunStep::Rule(std::size_t slot, const uint8_t* datagram, std::size_t length,
                      std::size_t receivedOn)
{
    receivedOn_ = receivedOn;
    const StunVerdict verdict = CheckStunRequest(datagram, length, &requests_[slot]);
    verdicts_[slot] = verdict;
    Ruling ruling;
    ruling.protocol = Protocol::kStun;
    ruling.stunVerdict = verdict;
    ruling.stunRequest = StunVerdictAnswers(verdict);
    ruling.verdict = ruling.stunRequest ? Verdict::kAnswer : Verdict::kMagic;
    return ruling;
}

Response StunStep::Answer(std::size_t slot, const OSAL_Inet_Addr& sender, uint8_t* answer) const
{
    const StunRequest& request = requests_[slot];
    StunAnswerContext context;
    context.sender = StunAddressOf(sender);
    context.origin = endpoints_[AnsweringEndpoint(receivedOn_, request.route)];
    context.changed =
        endpoints_[AnsweringEndpoint(receivedOn_, AnswerRoute::kOtherAddressOtherPort)];
    // The A socket at the receiving socket's port, and that one's other
    // address and port: B at the other port.
    const std::size_t primaryAtThisPort = receivedOn_ & 1;
    // Masking with 1 drops the address and keeps the port: sockets 1 and 3 both give 1, so this
    // address is the same for both, while changed above follows the socket that received.
    context.other =
        endpoints_[AnsweringEndpoint(primaryAtThisPort, AnswerRoute::kOtherAddressOtherPort)];
    // Only a pointer into software_ is passed, and an empty text gives length 0.
    context.software = reinterpret_cast<const uint8_t*>(software_.data());
    context.softwareLength = software_.size();
    return AnswerStunRequest(verdicts_[slot], request, context, answer, kStunAnswerBufferSize);
}
