// The system's own socket calls as the tests' UdpSocket makes them, one file
// per platform (posix/ and win32/ system_socket.cpp); addresses are the
// runtime's records, which both platforms' calls fill and read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "osal.h"

namespace test_support {
namespace system_calls {

// A non-blocking UDP socket of the family; -1 on failure.
intptr_t OpenUdpSocket(int family);
// The reason of the last failed call, in words.
std::string LastErrorText();
bool Bind(intptr_t socket, const OSAL_Inet_Addr& address);
bool LocalAddress(intptr_t socket, OSAL_Inet_Addr* address);
// Takes one queued datagram into data (at most size bytes) and its sender:
// the datagram's length, or -1 when none is queued.
long ReceiveFrom(intptr_t socket, uint8_t* data, std::size_t size, OSAL_Inet_Addr* sender);
bool SendTo(intptr_t socket, const uint8_t* data, std::size_t length,
            const OSAL_Inet_Addr& destination);
// Lets an IPv6 socket that is not bound yet take IPv4 addresses in their
// mapped form (::ffff:a.b.c.d): clears IPV6_V6ONLY.
bool AcceptIpv4(intptr_t socket);

}  // namespace system_calls
}  // namespace test_support
