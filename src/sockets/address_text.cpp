/*
 * Converts between address records and their numeric texts through the runtime layer, keeping no
 * state between calls. AddressText is the base of the printing side: WithPort rebuilds a record
 * from it, EndpointText joins it to a port, and IsWildcard compares it with fixed texts. Brackets
 * carry the family in both directions, written around a text with a colon and read back as IPv6.
 */
#include "address_text.h"

#include "osal_record.h"

bool MakeAddress(const std::string& text, uint16_t port, OSAL_Inet_Addr* address)
{
    return osal_record::MakeNumericAddress(text.c_str(), port, address, nullptr);
}

OSAL_Inet_Addr WithPort(const OSAL_Inet_Addr& address, uint16_t port)
{
    OSAL_Inet_Addr moved;
    OSAL_MakeAddrByString(OSAL_GetAddrFamily(&address), AddressText(address).c_str(), port, &moved);
    return moved;
}

std::string AddressText(const OSAL_Inet_Addr& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    OSAL_GetAddrString(&address, text, sizeof text);
    return text;
}

std::string EndpointText(const std::string& ipText, int port)
{
    const bool ipv6 = ipText.find(':') != std::string::npos;
    return (ipv6 ? "[" + ipText + "]" : ipText) + ":" + std::to_string(port);
}

std::string EndpointText(const OSAL_Inet_Addr& address)
{
    return EndpointText(AddressText(address), OSAL_GetAddrPort(&address));
}

bool ParseEndpointText(const std::string& text, OSAL_Inet_Addr* address)
{
    const std::size_t colon = text.rfind(':');
    // The part from the colon on may have at most 6 characters, as in ":65535". Together with the
    // digit check this keeps std::stoul from throwing on empty, non-numeric or oversized input;
    // 99999 still gets through and fails the range test below.
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6 ||
        text.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        return false;
    }
    const unsigned long port = std::stoul(text.substr(colon + 1));
    std::string host = text.substr(0, colon);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    // Without brackets the host is read as IPv4, so a bare IPv6 text with a port is not accepted.
    const int family = bracketed ? AF_INET6 : AF_INET;
    return port <= 65535 &&
           OSAL_MakeAddrByString(family, host.c_str(), static_cast<int>(port), address) == 0;
}

bool IsWildcardText(const std::string& ipText)
{
    return ipText == "0.0.0.0" || ipText == "::" || ipText == "::ffff:0.0.0.0";
}

bool IsWildcard(const OSAL_Inet_Addr& address)
{
    return IsWildcardText(AddressText(address));
}
