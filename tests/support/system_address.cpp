// The tests' system sockets on every platform: peers as the records that the
// system's calls fill and read in place.
#include "address_text.h"
#include "support/system_socket.h"

namespace test_support {

OSAL_Inet_Addr RecordOf(const UdpPeer& peer)
{
    OSAL_Inet_Addr record;
    if (!MakeAddress(peer.address, peer.port, &record)) {
        MakeAddress("0.0.0.0", peer.port, &record);
    }
    return record;
}

UdpPeer PeerOf(const OSAL_Inet_Addr& record)
{
    UdpPeer peer;
    peer.address = AddressText(record);
    peer.port = static_cast<uint16_t>(OSAL_GetAddrPort(&record));
    return peer;
}

}  // namespace test_support
