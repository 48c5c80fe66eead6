// Numeric IP texts and the local address, through the runtime layer. The
// runtime must be started (Stun_Init) before any of these is called.
#pragma once

#include <string>

#include "options.h"

namespace natwick_cli {

// A numeric IP text in the runtime's canonical spelling, which is also how a
// server spells the address it reports, and its platform address family.
struct IpText {
    std::string text;
    int family = 0;
};

// Reads a numeric IPv4 or IPv6 text (IPv6 only when ipv6Only). Returns false
// for anything else, host names included.
bool ParseIpText(const std::string& text, bool ipv6Only, IpText* ip);

// Replaces the local and server texts of options with their canonical
// spelling. Returns false with the reason in error when one is no numeric
// address or when the families differ: the library sends every test from
// one socket of the local family.
bool CanonicalizeAddresses(Options* options, std::string* error);

// Finds the local address that the system would use to reach server: a UDP
// socket is connected to it, which sends nothing, and its own address read
// back. Binding to the wildcard address instead would make every path look
// translated. Returns false with the reason in error.
bool FindLocalAddress(const ServerEndpoint& server, std::string* localIp, std::string* error);

}  // namespace natwick_cli
