#include "server/delayed/siphash.h"

namespace {

uint64_t Rotate(uint64_t value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

// The little-endian word of count (at most 8) bytes at bytes.
uint64_t LittleEndian(const uint8_t* bytes, std::size_t count)
{
    uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) {
        word |= uint64_t{bytes[i]} << (8 * i);
    }
    return word;
}

struct SipState {
    uint64_t v0;
    uint64_t v1;
    uint64_t v2;
    uint64_t v3;

    void Round()
    {
        v0 += v1;
        v1 = Rotate(v1, 13);
        v1 ^= v0;
        v0 = Rotate(v0, 32);
        v2 += v3;
        v3 = Rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotate(v1, 17);
        v1 ^= v2;
        v2 = Rotate(v2, 32);
    }

    // Two compression rounds per message word.
    void Absorb(uint64_t word)
    {
        v3 ^= word;
        Round();
        Round();
        v0 ^= word;
    }
};

}  // namespace

uint64_t SipHash24(const SipKey& key, const uint8_t* message, std::size_t length)
{
    // The initial state: the key XORed with "somepseudorandomlygeneratedbytes".
    SipState state{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                   key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    const std::size_t whole = length - length % 8;
    for (std::size_t offset = 0; offset < whole; offset += 8) {
        state.Absorb(LittleEndian(message + offset, 8));
    }
    // The last word: the remaining bytes, and the length's low byte on top.
    state.Absorb(LittleEndian(message + whole, length % 8) | uint64_t{length & 0xff} << 56);
    // Four finalisation rounds.
    state.v2 ^= 0xff;
    for (int round = 0; round < 4; ++round) {
        state.Round();
    }
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}
