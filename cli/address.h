// The local and server addresses of a detection: numeric IP texts, host
// names and the local address, through the runtime layer and the system's
// resolver. The runtime must be started (Stun_Init) before any of these is
// called.
#pragma once

#include <string>

#include "cli/options.h"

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

// True for an address that stands for every address of the host (0.0.0.0,
// ::, ::ffff:0.0.0.0), which no packet carries as its source.
bool IsWildcardAddress(const IpText& ip);

// True when text is written as a host name may be (RFC 1123 §2.1): labels of
// letters, digits and hyphens, 1 to 63 characters each, none starting or
// ending with a hyphen, 253 characters in all and a final dot, the last label
// not all digits (so that no mistyped IPv4 address is taken for a name).
bool IsHostNameText(const std::string& text);

// The checks that need no resolver, for a usage error before anything is
// looked up or sent: each server text must be a numeric address or a host
// name, the local address a numeric one that is no wildcard, the numeric
// texts of one family, and of the family of -4 or -6 when given. Numeric
// server texts get their canonical spelling in ipText, and so does the local
// address. Returns false with the reason.
bool CheckAddresses(Options* options, std::string* error);

// After CheckAddresses: resolves the servers given by name and finds the
// local address. The family is the first one, in the order of SERVER1's
// addresses, that SERVER2 has too and that --local, -4 or -6 allow, and in
// which a route leads to SERVER1 (without --local, that route gives the local
// address); then SERVER1's first address of it with a route and SERVER2's
// first address of it are used. Fills ipText of both servers and localIp.
// Returns false with the reason in error; the reason names a family only
// when the servers have none in common.
bool ResolveAddresses(Options* options, std::string* localIp, std::string* error);

// Finds the local address that the system would use to reach server: a UDP
// socket is connected to it, which sends nothing, and its own address read
// back. Binding to the wildcard address instead would make every path look
// translated. Returns false with the reason in error.
bool FindLocalAddress(const ServerEndpoint& server, std::string* localIp, std::string* error);

}  // namespace natwick_cli
