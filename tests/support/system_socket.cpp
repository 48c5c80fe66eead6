// The tests' system sockets on every platform: the UDP socket over each
// platform's calls (system_calls.h), and peers as the runtime's records.
#include "support/system_socket.h"

#include <stdexcept>

#include "address_text.h"
#include "support/system_calls.h"

namespace test_support {

// The fallback keeps the port, so the record is filled in either case.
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

UdpSocket::UdpSocket(const std::string& address, uint16_t port)
{
    if (!started_.IsStarted()) {
        throw std::runtime_error("the system's sockets could not be started");
    }
    const OSAL_Inet_Addr local = RecordOf({address, port});
    handle_.Reset(system_calls::OpenUdpSocket(OSAL_GetAddrFamily(&local)));
    if (!handle_.Valid()) {
        throw std::runtime_error("socket() failed: " + system_calls::LastErrorText());
    }
    // A failed bind does not throw: the object stays, with port 0 and the reason kept, so that a
    // caller can try another port. The reason is fetched at once, before another call replaces it.
    if (!system_calls::Bind(handle_.Get(), local)) {
        bindError_ = system_calls::LastErrorText();
        return;
    }
    // Asks the system for the actual address, because with port 0 the chosen port is known only
    // after the bind.
    OSAL_Inet_Addr bound;
    system_calls::LocalAddress(handle_.Get(), &bound);
    port_ = PeerOf(bound).port;
    bound_ = true;
}

// Members are destroyed in reverse order of declaration: handle_ closes the socket while started_
// still keeps the system's sockets usable.
UdpSocket::~UdpSocket() = default;

bool UdpSocket::Receive(std::vector<uint8_t>* datagram, UdpPeer* sender)
{
    // Larger than the longest UDP datagram, so none is cut off; the vector shrinks to the received
    // length below. An empty datagram gives true and an empty vector.
    datagram->resize(65536);
    OSAL_Inet_Addr from;
    const long received =
        system_calls::ReceiveFrom(handle_.Get(), datagram->data(), datagram->size(), &from);
    if (received < 0) {
        datagram->clear();
        return false;
    }
    datagram->resize(static_cast<std::size_t>(received));
    *sender = PeerOf(from);
    return true;
}

bool UdpSocket::TellDestinations()
{
    return system_calls::TellDestinations(handle_.Get());
}

// Works like Receive. TellDestinations() has to come first, or destination stays empty.
bool UdpSocket::ReceiveWithDestination(std::vector<uint8_t>* datagram, UdpPeer* sender,
                                       std::string* destination)
{
    datagram->resize(65536);
    OSAL_Inet_Addr from;
    const long received = system_calls::ReceiveWithDestination(
        handle_.Get(), datagram->data(), datagram->size(), &from, destination);
    if (received < 0) {
        datagram->clear();
        return false;
    }
    datagram->resize(static_cast<std::size_t>(received));
    *sender = PeerOf(from);
    return true;
}

bool UdpSocket::SendTo(const uint8_t* data, std::size_t length, const UdpPeer& peer)
{
    return system_calls::SendTo(handle_.Get(), data, length, RecordOf(peer));
}

}  // namespace test_support
