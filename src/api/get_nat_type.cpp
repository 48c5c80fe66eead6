// The exported detection call: checks its arguments and keeps every C++
// exception on this side of the C boundary.
#include "detect/detect.h"
#include "natwick.h"

int32_t Stun_GetNATType(const char* localIp, const char* server1Ip, int32_t server1Port,
                        const char* server2Ip, int32_t server2Port, int32_t* natType)
{
    if (localIp == nullptr || server1Ip == nullptr || server2Ip == nullptr || natType == nullptr) {
        return NAT_ERR_NULL_TEXT;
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
