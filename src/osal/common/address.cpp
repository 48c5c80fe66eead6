// Address records, on every platform: built from numeric texts, written
// back as text, through the system's resolver and inet_pton/inet_ntop (with
// the GNU C library, its inet_ntop's texts are written by address_format.h).
#include "common/address_format.h"
#include "internal.h"
#include "osal.h"

using osal_backend::Fail;
using osal_backend::kFamilyNotSupported;
using osal_backend::kInvalidArgument;
using osal_record::FamilyOf;

namespace {

// The common written forms, as inet_pton reads them; most texts are these.
bool ParseStrictText(int family, const char* text, sockaddr_storage* system, socklen_t* length)
{
    if (family == AF_INET) {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(system);
        v4->sin_family = AF_INET;
        *length = sizeof *v4;
        return inet_pton(AF_INET, text, &v4->sin_addr) == 1;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(system);
    v6->sin6_family = AF_INET6;
    *length = sizeof *v6;
    return inet_pton(AF_INET6, text, &v6->sin6_addr) == 1;
}

// Every other numeric text that the resolver accepts ("127.1", "0x7f000001",
// an IPv6 address with a scope): read the same way, so a text that resolves
// always gives an address. No name is ever looked up.
bool ParseNumericHost(int family, const char* text, sockaddr_storage* system, socklen_t* length)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* answer = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &answer) != 0 || answer == nullptr) {
        return false;
    }
    const bool usable = answer->ai_family == family && answer->ai_addr != nullptr &&
                        answer->ai_addrlen <= sizeof *system;
    if (usable) {
        *system = {};
        std::memcpy(system, answer->ai_addr, answer->ai_addrlen);
        *length = static_cast<socklen_t>(answer->ai_addrlen);
    }
    freeaddrinfo(answer);
    return usable;
}

// sin_port and sin6_port share their place in the record.
void SetPort(OSAL_Inet_Addr* address, int port)
{
    const uint16_t networkPort = htons(static_cast<uint16_t>(port & 0xffff));
    std::memcpy(static_cast<unsigned char*>(address->Data()) + offsetof(sockaddr_in, sin_port),
                &networkPort, sizeof networkPort);
}

}  // namespace

extern "C" {

int OSAL_MakeAddrByString(int family, const char* ipText, int port, OSAL_Inet_Addr* address)
{
    if (address == nullptr) {
        return Fail(kInvalidArgument);
    }
    std::memset(address->Data(), 0, OSAL_Inet_Addr::kSize);
    if (ipText == nullptr) {
        return Fail(kInvalidArgument);
    }
    if (family != AF_INET && family != AF_INET6) {
        return Fail(kFamilyNotSupported);
    }
    sockaddr_storage system{};
    socklen_t length = 0;
    if (!ParseStrictText(family, ipText, &system, &length) &&
        !ParseNumericHost(family, ipText, &system, &length)) {
        return Fail(kInvalidArgument);
    }
    osal_record::StoreAddress(system, length, address);
    SetPort(address, port);
    return 0;
}

int OSAL_GetAddrPort(const OSAL_Inet_Addr* address)
{
    if (address == nullptr) {
        return 0;
    }
    switch (FamilyOf(address)) {
        case AF_INET: {
            sockaddr_in v4{};
            std::memcpy(&v4, address->Data(), sizeof v4);
            return ntohs(v4.sin_port);
        }
        case AF_INET6: {
            sockaddr_in6 v6{};
            std::memcpy(&v6, address->Data(), sizeof v6);
            return ntohs(v6.sin6_port);
        }
        default:
            return 0;
    }
}

int OSAL_GetAddrFamily(const OSAL_Inet_Addr* address)
{
    return address == nullptr ? 0 : FamilyOf(address);
}

int OSAL_GetAddrString(const OSAL_Inet_Addr* address, char* text, size_t capacity)
{
    if (text == nullptr || capacity == 0) {
        return Fail(kInvalidArgument);
    }
    text[0] = '\0';
    if (address == nullptr) {
        return Fail(kInvalidArgument);
    }
#if defined(__GLIBC__)
    // The C library's texts, written without its sprintf: this runs for
    // every answer the server sends.
    char formatted[osal_address_format::kTextCapacity];
    std::size_t length = 0;
    if (FamilyOf(address) == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address->Data(), sizeof v4);
        length = osal_address_format::FormatIpv4(reinterpret_cast<const uint8_t*>(&v4.sin_addr),
                                                 formatted);
    } else if (FamilyOf(address) == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address->Data(), sizeof v6);
        length = osal_address_format::FormatIpv6(reinterpret_cast<const uint8_t*>(&v6.sin6_addr),
                                                 formatted);
    } else {
        return Fail(kFamilyNotSupported);
    }
    if (length + 1 > capacity) {
        return -1;
    }
    std::memcpy(text, formatted, length + 1);
    return 0;
#else
    const char* written = nullptr;
    // Any text of either family fits in far less than this.
    const socklen_t room = static_cast<socklen_t>(capacity < 4096 ? capacity : 4096);
    if (FamilyOf(address) == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address->Data(), sizeof v4);
        written = inet_ntop(AF_INET, &v4.sin_addr, text, room);
    } else if (FamilyOf(address) == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address->Data(), sizeof v6);
        written = inet_ntop(AF_INET6, &v6.sin6_addr, text, room);
    } else {
        return Fail(kFamilyNotSupported);
    }
    if (written == nullptr) {
        text[0] = '\0';
        return -1;
    }
    return 0;
#endif
}

}  // extern "C"
