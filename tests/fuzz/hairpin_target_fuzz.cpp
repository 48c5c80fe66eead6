// Where a report may send its hairpin datagrams (IsHairpinTarget), on any
// address texts that a server's answers could carry for X's and Y's public
// address, any local address text and any family.
//
// Input: a setup byte, then up to three texts separated by NUL bytes: X's
// public address, Y's, and the local address. The setup byte's low two bits
// choose the local family (0: IPv4, 1: IPv6, 2: none the system has, 3:
// AF_UNSPEC); with its bit 2 set Y's text is X's.
//
// Checks against a model built on the C library's own address macros
// (<netinet/in.h>): a target is one text given twice, a numeric address of
// the local family and an ordinary unicast address of it: not unspecified
// (0.0.0.0/8, ::), not multicast (224.0.0.0/4, ff00::/8), not reserved or
// broadcast (240.0.0.0/4), not an IPv4 address in IPv6 form (mapped
// ::ffff:0:0/96 or compatible ::/96), and loopback only when the local
// address is loopback of the same family; any other text is no target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "report/hairpin_target.h"

namespace {

enum class Kind { kNotAnAddress, kLoopback, kRefused, kOrdinary };

Kind KindOfIpv4(const char* text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text, &address) != 1) {
        return Kind::kNotAnAddress;
    }
    const in_addr_t host = ntohl(address.s_addr);
    const in_addr_t network = host >> IN_CLASSA_NSHIFT;
    if (network == IN_LOOPBACKNET) {
        return Kind::kLoopback;
    }
    const bool refused = network == 0 || IN_MULTICAST(host) || IN_BADCLASS(host);
    return refused ? Kind::kRefused : Kind::kOrdinary;
}

Kind KindOfIpv6(const char* text)
{
    in6_addr address{};
    if (inet_pton(AF_INET6, text, &address) != 1) {
        return Kind::kNotAnAddress;
    }
    if (IN6_IS_ADDR_LOOPBACK(&address)) {
        return Kind::kLoopback;
    }
    const bool refused = IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_MULTICAST(&address) ||
                         IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address);
    return refused ? Kind::kRefused : Kind::kOrdinary;
}

Kind KindOf(const std::string& text, int family)
{
    switch (family) {
        case AF_INET:
            return KindOfIpv4(text.c_str());
        case AF_INET6:
            return KindOfIpv6(text.c_str());
        default:
            return Kind::kNotAnAddress;
    }
}

int FamilyOf(uint8_t setup)
{
    static const int kFamilies[] = {AF_INET, AF_INET6, AF_MAX + 7, AF_UNSPEC};
    return kFamilies[setup & 3u];
}

bool Expected(const std::string& first, const std::string& peer, int family,
              const std::string& local)
{
    if (first != peer) {
        return false;
    }
    const Kind target = KindOf(first, family);
    if (target == Kind::kLoopback) {
        return KindOf(local, family) == Kind::kLoopback;
    }
    return target == Kind::kOrdinary;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> texts = fuzz_support::ArgumentsOf(data + 1, size - 1);
    texts.resize(3);
    const std::string& first = texts[0];
    const std::string& peer = (data[0] & 4u) != 0 ? texts[0] : texts[1];
    const std::string& local = texts[2];
    const int family = FamilyOf(data[0]);

    const bool target = IsHairpinTarget(first.c_str(), peer.c_str(), family, local.c_str());
    FUZZ_CHECK(target == Expected(first, peer, family, local));
    // Which text is X's and which Y's does not count.
    FUZZ_CHECK(target == IsHairpinTarget(peer.c_str(), first.c_str(), family, local.c_str()));
    return 0;
}
