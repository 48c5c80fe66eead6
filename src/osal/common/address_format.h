// Numeric address texts written without the C library's formatted output:
// the server writes its sender's address into every answer, and the C
// library's inet_ntop spends most of its time in sprintf. The texts are those
// of the GNU C library's inet_ntop, byte for byte: dotted decimal for IPv4;
// for IPv6 lower-case hexadecimal groups without leading zeros, the first
// longest run of two or more zero groups written "::", and the last 32 bits
// in dotted decimal after six zero groups (::a.b.c.d) or five and ffff
// (::ffff:a.b.c.d). Inline, so that nothing of it is exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osal_address_format {

// The longest text and its NUL: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
constexpr std::size_t kTextCapacity = 46;

// Writes the decimal digits of value (0..255) at out; gives their count.
inline std::size_t WriteOctet(unsigned value, char* out)
{
    std::size_t length = 0;
    if (value >= 100) {
        out[length++] = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
        out[length++] = static_cast<char>('0' + value / 10 % 10);
    }
    out[length++] = static_cast<char>('0' + value % 10);
    return length;
}

// Writes the dotted text of the four bytes at out (at least 16 bytes), NUL
// included; gives its length without the NUL.
inline std::size_t FormatIpv4(const uint8_t* bytes, char* out)
{
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        if (i != 0) {
            out[length++] = '.';
        }
        length += WriteOctet(bytes[i], out + length);
    }
    out[length] = '\0';
    return length;
}

// Writes the text of the sixteen bytes at out (at least kTextCapacity
// bytes), NUL included; gives its length without the NUL.
inline std::size_t FormatIpv6(const uint8_t* bytes, char* out)
{
    unsigned words[8];
    for (int i = 0; i < 8; ++i) {
        words[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    // The first longest run of zero groups; none shorter than two.
    int bestBase = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && words[end] == 0) {
            ++end;
        }
        if (end - i > bestLength) {
            bestBase = i;
            bestLength = end - i;
        }
        i = end;
    }
    if (bestLength < 2) {
        bestBase = -1;
    }
    static const char kHex[] = "0123456789abcdef";
    std::size_t length = 0;
    for (int i = 0; i < 8; ++i) {
        if (bestBase != -1 && i >= bestBase && i < bestBase + bestLength) {
            if (i == bestBase) {
                out[length++] = ':';
            }
            continue;
        }
        if (i != 0) {
            out[length++] = ':';
        }
        if (i == 6 && bestBase == 0 &&
            (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            return length + FormatIpv4(bytes + 12, out + length);
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = words[i] >> shift & 0xf;
            if (started || digit != 0 || shift == 0) {
                out[length++] = kHex[digit];
                started = true;
            }
        }
    }
    if (bestBase != -1 && bestBase + bestLength == 8) {
        out[length++] = ':';
    }
    out[length] = '\0';
    return length;
}

}  // namespace osal_address_format
