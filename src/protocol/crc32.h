// CRC-32 as ISO-HDLC and IEEE 802.3 define it (the reflected polynomial
// 0xEDB88320, initial value and final XOR all ones): the checksum that STUN's
// FINGERPRINT carries (RFC 8489 §14.7), and zlib's crc32.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of length bytes at data.
uint32_t Crc32(const uint8_t* data, std::size_t length);
