// Where a report may send its hairpin datagrams. The address comes from the
// server's answers, so an answer, forged or hostile, must not choose where
// natwick's datagrams go.
#pragma once

// True when X's and Y's public addresses (from A:P) are the same text, of
// the local family, and an ordinary unicast address: not unspecified, not
// multicast, not broadcast or reserved, not an IPv4 address in IPv6 form,
// and loopback only when the local address is loopback itself (a wildcard
// local address is not). At most the six small hairpin datagrams can then go
// to one ordinary address.
bool IsHairpinTarget(const char* firstAddress, const char* peerAddress, int localFamily,
                     const char* localText);
