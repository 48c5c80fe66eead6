// What the load generator sends each contender: 64 requests of its protocol,
// which the generator's sockets take in turn.
#pragma once

#include <vector>

#include "load_generator.h"

// 64 mapping requests to natwick-server, framed by the library's framing.
std::vector<Datagram> NatwickRequests();
// 64 binding requests of a peer's protocol, made by make with ids 1 to 64.
std::vector<Datagram> BindingRequests(Datagram (*make)(unsigned));
