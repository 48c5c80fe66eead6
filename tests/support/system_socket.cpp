// The tests' system sockets on every platform: the UDP socket over each
// platform's calls (system_calls.h), and peers as the runtime's records.
#include "support/system_socket.h"

#include <cstring>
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

namespace {

// A peer's record as a socket takes it: for a mapped socket, an IPv4 peer
// in its IPv4-mapped form (::ffff:a.b.c.d). The family is named, as the
// runtime reads that text as IPv4 when asked for either.
OSAL_Inet_Addr RecordFor(bool mapped, const UdpPeer& peer)
{
    OSAL_Inet_Addr record = RecordOf(peer);
    if (mapped && OSAL_GetAddrFamily(&record) == AF_INET) {
        OSAL_MakeAddrByString(AF_INET6, ("::ffff:" + peer.address).c_str(), peer.port, &record);
    }
    return record;
}

// The sender of a datagram that an IPv6 socket received: an IPv4-mapped
// address as the IPv4 address it stands for.
UdpPeer UnmappedPeerOf(const OSAL_Inet_Addr& record)
{
    UdpPeer peer = PeerOf(record);
    if (OSAL_GetAddrFamily(&record) != AF_INET6) {
        return peer;
    }
    sockaddr_in6 system{};
    std::memcpy(&system, record.Data(), sizeof system);
    uint8_t bytes[16];
    std::memcpy(bytes, &system.sin6_addr, sizeof bytes);
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        peer.address = std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
                       std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
    }
    return peer;
}

}  // namespace

UdpSocket::UdpSocket(const std::string& address, uint16_t port, Binding binding)
    : mapped_(binding == Binding::kIpv4Mapped)
{
    if (!started_.IsStarted()) {
        throw std::runtime_error("the system's sockets could not be started");
    }
    const OSAL_Inet_Addr local = RecordFor(mapped_, UdpPeer{address, port});
    handle_.Reset(system_calls::OpenUdpSocket(OSAL_GetAddrFamily(&local)));
    if (!handle_.Valid()) {
        throw std::runtime_error("socket() failed: " + system_calls::LastErrorText());
    }
    if (mapped_ && !system_calls::AcceptIpv4(handle_.Get())) {
        bindError_ = "IPV6_V6ONLY: " + system_calls::LastErrorText();
        return;
    }
    if (!system_calls::Bind(handle_.Get(), local)) {
        bindError_ = system_calls::LastErrorText();
        return;
    }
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
    datagram->resize(65536);
    OSAL_Inet_Addr from;
    const long received =
        system_calls::ReceiveFrom(handle_.Get(), datagram->data(), datagram->size(), &from);
    if (received < 0) {
        datagram->clear();
        return false;
    }
    datagram->resize(static_cast<std::size_t>(received));
    *sender = mapped_ ? UnmappedPeerOf(from) : PeerOf(from);
    return true;
}

bool UdpSocket::SendTo(const uint8_t* data, std::size_t length, const UdpPeer& peer)
{
    return system_calls::SendTo(handle_.Get(), data, length, RecordFor(mapped_, peer));
}

}  // namespace test_support
