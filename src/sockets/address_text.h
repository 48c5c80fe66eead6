// Address records and their texts, as the server, the command-line client,
// the bench and the tests write and read them: numeric IP texts of either
// family, "ADDRESS:PORT" and "[ADDRESS]:PORT" endpoints, and the wildcard
// addresses. Records are the runtime layer's (osal.h), made, read and
// printed through its helpers.
#pragma once

#include <cstdint>
#include <string>

#include "osal.h"

// Fills address from a numeric IPv4 or IPv6 text and a port; false when the
// text is an address of neither family.
bool MakeAddress(const std::string& text, uint16_t port, OSAL_Inet_Addr* address);
// The same address with another port.
OSAL_Inet_Addr WithPort(const OSAL_Inet_Addr& address, uint16_t port);
// The numeric text of an address without its port; "" for an empty record.
std::string AddressText(const OSAL_Inet_Addr& address);

// A numeric IP text and a port as one endpoint: "127.0.0.1:3478", or, for an
// IPv6 text (one with a colon), "[::1]:3478".
std::string EndpointText(const std::string& ipText, int port);
// The same for a record.
std::string EndpointText(const OSAL_Inet_Addr& address);
// Fills address from "ADDRESS:PORT" (IPv4) or "[ADDRESS]:PORT" (IPv6), the
// forms that EndpointText writes, with a port of 0 to 65535; false for any
// other text.
bool ParseEndpointText(const std::string& text, OSAL_Inet_Addr* address);

// True for the canonical text of an address that stands for every address of
// the host (0.0.0.0, ::, ::ffff:0.0.0.0): no packet carries it as its source,
// and a socket bound to it leaves the choice of source to the system.
bool IsWildcardText(const std::string& ipText);
// The same for a record.
bool IsWildcard(const OSAL_Inet_Addr& address);
