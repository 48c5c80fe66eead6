// The exported detection call: checks its arguments and keeps every C++
// exception on this side of the C boundary.
#include <cstdio>
#include <cstring>

#include "api/lifecycle.h"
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

// The one writer of g_natIp: the text that test 1's answer reported.
void KeepPublicAddress(const NatMappedAddress& mapping)
{
    std::size_t length = 0;
    while (length < sizeof mapping.address - 1 && mapping.address[length] != '\0') {
        ++length;
    }
    std::memcpy(g_natIp, mapping.address, length);
    g_natIp[length] = '\0';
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
        DetectionResult result;
        const int32_t status =
            DetectNatType(localIp, server1Ip, server1Port, server2Ip, server2Port, &result);
        if (status != NAT_OK) {
            return status;
        }
        if (result.answered) {
            KeepPublicAddress(result.publicMapping);
        }
        *natType = result.natType;
        return NAT_OK;
    } catch (...) {
        // Only exhausted memory can get here; like a socket that cannot be
        // created, it is the system running out of resources.
        OSAL_OutputDebugString("vela: detection failed: out of resources\n");
        return NAT_ERR_SOCKET;
    }
}
