// The system's resolver, for servers given by name: the hosts file, DNS or
// whatever else the host is set up to ask.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace natwick_cli {

// The most addresses of one name that natwick considers.
constexpr std::size_t kMaxResolvedAddresses = 16;

// Looks name up for IPv4 and IPv6 at once (the family is chosen afterwards,
// by the route or by the other address) and gives the numeric texts of its
// addresses in the resolver's order, at most kMaxResolvedAddresses of them.
// Returns false with the resolver's reason in error.
bool LookUpHostName(const std::string& name, std::vector<std::string>* addresses,
                    std::string* error);

}  // namespace natwick_cli
