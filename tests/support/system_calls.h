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
// Asks an IPv4 socket to tell each datagram's destination address.
bool TellDestinations(intptr_t socket);
// ReceiveFrom, with the IPv4 destination address the datagram was sent to
// written into destination as text (empty when the system did not tell).
long ReceiveWithDestination(intptr_t socket, uint8_t* data, std::size_t size,
                            OSAL_Inet_Addr* sender, std::string* destination);

}  // namespace system_calls
}  // namespace test_support
