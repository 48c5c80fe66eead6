// SipHash-2-4 (Aumasson and Bernstein, "SipHash: a fast short-input PRF",
// 2012): a keyed hash of short messages with a 128-bit key and a 64-bit
// result, which nobody without the key can predict or forge. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

struct SipKey {
    uint64_t k0;  // the key's first eight bytes, read little-endian
    uint64_t k1;  // its last eight
};

// The SipHash-2-4 of length bytes at message under key, as the reference
// implementation gives it (its eight output bytes read little-endian).
uint64_t SipHash24(const SipKey& key, const uint8_t* message, std::size_t length);
