// The address classes that a report's hairpin datagrams may go to.
#include "report/hairpin_target.h"

#include <cstdint>
#include <cstring>

#include "osal.h"

namespace {

enum class AddressClass { kNone, kUnspecified, kLoopback, kMulticast, kReserved, kUnicast };

AddressClass ClassifyIpv4(const uint8_t* bytes)
{
    if (bytes[0] == 0) {
        return AddressClass::kUnspecified;  // 0.0.0.0/8: this host on this network
    }
    if (bytes[0] == 127) {
        return AddressClass::kLoopback;
    }
    if (bytes[0] >= 224 && bytes[0] <= 239) {
        return AddressClass::kMulticast;
    }
    // 240.0.0.0/4 is reserved, with the limited broadcast 255.255.255.255.
    return bytes[0] >= 240 ? AddressClass::kReserved : AddressClass::kUnicast;
}

AddressClass ClassifyIpv6(const uint8_t* bytes)
{
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const uint8_t kZeros[12] = {};
    static const uint8_t kLoopback[4] = {0, 0, 0, 1};
    if (bytes[0] == 0xFF) {
        return AddressClass::kMulticast;
    }
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        return AddressClass::kReserved;  // an IPv4 address, not one of this family
    }
    if (std::memcmp(bytes, kZeros, sizeof kZeros) == 0) {
        // ::/96 beside :: and ::1 is the deprecated IPv4-compatible form
        // (RFC 4291 §2.5.5.1), ::203.0.113.7 as much as ::2.
        const uint8_t* low = bytes + sizeof kZeros;
        return std::memcmp(low, kZeros, 4) == 0      ? AddressClass::kUnspecified
               : std::memcmp(low, kLoopback, 4) == 0 ? AddressClass::kLoopback
                                                     : AddressClass::kReserved;
    }
    return AddressClass::kUnicast;
}

// The class of a numeric text of the given family; kNone for any other text.
AddressClass Classify(const char* text, int family)
{
    uint8_t bytes[16] = {};
    if (inet_pton(family, text, bytes) != 1) {
        return AddressClass::kNone;
    }
    return family == AF_INET ? ClassifyIpv4(bytes) : ClassifyIpv6(bytes);
}

}  // namespace

bool IsHairpinTarget(const char* firstAddress, const char* peerAddress, int localFamily,
                     const char* localText)
{
    if (std::strcmp(firstAddress, peerAddress) != 0) {
        return false;
    }
    const AddressClass target = Classify(firstAddress, localFamily);
    if (target == AddressClass::kLoopback) {
        return Classify(localText, localFamily) == AddressClass::kLoopback;
    }
    return target == AddressClass::kUnicast;
}
