/*
 * Packs a request with an empty serial, then writes the delay over the zero that PackRequest puts
 * in that header word.
 */
#include "protocol/delayed_request.h"

#include "protocol/framing.h"

uint32_t PackDelayedMappingReq(uint32_t delaySeconds, std::atomic<uint16_t>* counter,
                               uint8_t* request, int32_t* requestLength)
{
    const uint32_t sequence =
        PackRequest(NAT_CMD_DELAYED_MAPPING_REQ, "", counter, request, requestLength);
    WriteHeaderWord(request, NAT_OFFSET_DELAY, delaySeconds);
    return sequence;
}
