#include "cli/server_probe.h"

#include "protocol/framing.h"

namespace natwick_cli {

std::vector<uint8_t> ProbeRequest()
{
    // Framing takes the next value of the protocol code's request counter,
    // g_msgSequence. Where the CLI shares that code with the library (a
    // static build), this request advances the library's counter by one,
    // as another detection would: the detection is over by then, and each
    // detection matches answers only to the sequences it sent itself.
    std::vector<uint8_t> request(NAT_MSG_BUFFER_SIZE);
    int32_t length = 0;
    PackMappingReq("", request.data(), &length);
    request.resize(length > 0 && static_cast<std::size_t>(length) <= request.size()
                       ? static_cast<std::size_t>(length)
                       : 0);
    return request;
}

}  // namespace natwick_cli
