// A UDP port where nothing listens, for the tests that need a destination
// that answers with an ICMP port unreachable or not at all.
#pragma once

#include <cstdint>

namespace test_support {

// Below every system's ephemeral range (Linux 32768-60999, Windows
// 49152-65535), so the system never hands it to a socket bound to port 0, and
// unassigned, so no service of the machine holds it; no test binds it. A port
// released a moment ago is no such place: a neighbouring test process may take
// it in between.
constexpr uint16_t kClosedUdpPort = 4;

}  // namespace test_support
