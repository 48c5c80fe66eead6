#include "protocol/delayed_request.h"

#include "protocol/framing.h"

uint32_t PackDelayedMappingReq(uint32_t delaySeconds, uint64_t token,
                               std::atomic<uint16_t>* counter, uint8_t* request,
                               int32_t* requestLength)
{
    const uint32_t sequence =
        PackRequest(NAT_CMD_DELAYED_MAPPING_REQ, "", counter, request, requestLength);
    WriteHeaderWord(request, NAT_OFFSET_DELAY, delaySeconds);
    WriteAddressToken(request, token);
    return sequence;
}

void WriteAddressToken(uint8_t* datagram, uint64_t token)
{
    WriteHeaderWord(datagram, NAT_OFFSET_TOKEN_HIGH, static_cast<uint32_t>(token >> 32));
    WriteHeaderWord(datagram, NAT_OFFSET_TOKEN_LOW, static_cast<uint32_t>(token));
}

bool ReadAddressToken(const uint8_t* datagram, std::size_t length, uint64_t* token)
{
    uint32_t high = 0;
    uint32_t low = 0;
    if (!ReadHeaderWord(datagram, length, NAT_OFFSET_TOKEN_HIGH, &high) ||
        !ReadHeaderWord(datagram, length, NAT_OFFSET_TOKEN_LOW, &low)) {
        return false;
    }
    *token = uint64_t{high} << 32 | low;
    return true;
}

std::size_t PackDelayedRefusalUnsigned(uint32_t sequence, uint8_t* out, std::size_t capacity)
{
    const std::size_t length = PackNatRspUnsigned(sequence, "", 0, out, capacity);
    if (length != 0) {
        WriteHeaderWord(out, NAT_OFFSET_DELAY, NAT_DELAYED_REFUSAL_MARK);
    }
    return length;
}

bool IsDelayedRefusal(const uint8_t* datagram, std::size_t length)
{
    NatHeaderWords header{};
    return ReadHeader(datagram, length, NAT_MSG_HEADER_SIZE, &header) &&
           header.magic == NAT_MSG_MAGIC && header.msgVersion == NAT_MSG_VERSION &&
           header.command == NAT_CMD_RSP && header.reserved1 == NAT_DELAYED_REFUSAL_MARK &&
           header.bodyLength == 0 && length == NAT_MSG_HEADER_SIZE + NAT_MSG_DIGEST_SIZE &&
           BodyDigestMatches(datagram, length, 0);
}
