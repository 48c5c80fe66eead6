// The detection behind Stun_GetNATType: prepare the socket and the servers,
// then run the tests of RFC 3489's discovery procedure.
#include "detect/detect.h"

#include "detect/discovery.h"
#include "detect/preparation.h"
#include "natwick.h"

// Stops at the first step that fails and returns that step's status; *result is written only after
// discovery succeeds, so a failed call leaves it untouched.
int32_t DetectNatType(const char* localIp, const char* server1Ip, int32_t server1Port,
                      const char* server2Ip, int32_t server2Port, DetectionResult* result)
{
    int localFamily = 0;
    int32_t status = ResolveLocal(localIp, &localFamily);
    if (status != NAT_OK) {
        return status;
    }
    // The socket needs the family that ResolveLocal stored, so the local address has to be
    // resolved first.
    OSAL_ScopedSocket socket(OSAL_CreateSocket(localFamily, OSAL_SOCK_DGRAM, 0));
    if (socket.Get() == OSAL_INVALID_SOCKET) {
        OSAL_OutputDebugString("vela: Create Socket Failed\n");
        return NAT_ERR_SOCKET;
    }
    DetectionAddresses addresses;
    status = BindLocal(socket.Get(), localFamily, localIp, &addresses);
    // Servers are prepared only after a successful bind; the check below catches a failure of
    // either.
    if (status == NAT_OK) {
        status =
            PrepareServers(server1Ip, server1Port, server2Ip, server2Port, localFamily, &addresses);
    }
    if (status != NAT_OK) {
        return status;
    }
    const DiscoveryOutcome outcome = RunDiscovery(socket.Get(), addresses);
    if (outcome.status != NAT_OK) {
        return outcome.status;
    }
    result->natType = outcome.natType;
    // NAT_UDP_BLOCKED means the first mapping test went unanswered, so Stun_GetNATType then keeps
    // the earlier g_natIp.
    result->answered = outcome.natType != NAT_UDP_BLOCKED;
    result->publicMapping = outcome.firstMapping;
    return NAT_OK;
}
