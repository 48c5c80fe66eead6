// The exported detection call: checks its arguments and keeps every C++
// exception on this side of the C boundary.
#include <cstdio>

#include "detect/detect.h"
#include "natwick.h"

namespace {

// A UDP port is 1 to 65535; anything else would be cut to 16 bits or be
// refused by every send.
bool IsServerPort(int32_t port)
{
    if (port >= 1 && port <= 65535) {
        return true;
    }
    char line[64];
    std::snprintf(line, sizeof line, "vela: bad server port %d\n", static_cast<int>(port));
    OSAL_OutputDebugString(line);
    return false;
}

}  // namespace

int32_t Stun_GetNATType(const char* localIp, const char* server1Ip, int32_t server1Port,
                        const char* server2Ip, int32_t server2Port, int32_t* natType)
{
    if (localIp == nullptr || server1Ip == nullptr || server2Ip == nullptr || natType == nullptr) {
        return NAT_ERR_NULL_TEXT;
    }
    if (!IsServerPort(server1Port) || !IsServerPort(server2Port)) {
        return NAT_ERR_BAD_PORT;
    }
    try {
        return DetectNatType(localIp, server1Ip, server1Port, server2Ip, server2Port, natType);
    } catch (...) {
        // Only exhausted memory can get here; like a socket that cannot be
        // created, it is the system running out of resources.
        OSAL_OutputDebugString("vela: detection failed: out of resources\n");
        return NAT_ERR_SOCKET;
    }
}
