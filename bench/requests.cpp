/*
 * Builds request datagrams ahead of the load, so that sending them needs no packing.
 */
#include "requests.h"

#include <atomic>
#include <cstdint>

#include "protocol/framing.h"

std::vector<Datagram> NatwickRequests()
{
    std::vector<Datagram> requests;
    // Lives outside the loop, so that all 64 calls share one counter.
    std::atomic<uint16_t> counter{1};
    for (int i = 0; i < 64; ++i) {
        uint8_t buffer[NAT_MSG_BUFFER_SIZE] = {};
        int32_t length = 0;
        PackRequest(NAT_CMD_MAPPING_REQ, "", &counter, buffer, &length);
        // Copies just the packed length, not the whole buffer.
        requests.emplace_back(buffer, buffer + length);
    }
    return requests;
}

std::vector<Datagram> BindingRequests(Datagram (*make)(unsigned))
{
    std::vector<Datagram> requests;
    for (unsigned i = 0; i < 64; ++i) {
        requests.push_back(make(i + 1));
    }
    return requests;
}
