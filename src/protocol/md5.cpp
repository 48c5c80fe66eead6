// MD5 message digest, written from the algorithm of RFC 1321.
#include "protocol/md5.h"

#include <cstring>

namespace {

// RFC 1321 §3.4: per-round shift amounts, four per round.
constexpr uint32_t kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// RFC 1321 §3.4: T[i] = floor(2^32 * abs(sin(i + 1))).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t RotateLeft(uint32_t value, uint32_t count)
{
    return (value << count) | (value >> (32 - count));
}

// MD5 reads and writes its words little-endian, whatever the host's order.
uint32_t LoadLittleEndian(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void StoreLittleEndian(uint32_t value, uint8_t* bytes)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, bitCount_(0), buffer_{} {}

namespace {

// RFC 1321 §3.4: the auxiliary functions F, G, H and I.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z)
{
    return z ^ (x & (y ^ z));
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z)
{
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (x | ~z);
}

// One step: a = b + ((a + f(b, c, d) + word + T[i]) <<< shift).
template <uint32_t (*Mix)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t sine,
                 uint32_t shift)
{
    a = b + RotateLeft(a + Mix(b, c, d) + word + sine, shift);
}

// A round of sixteen steps: the word of step i is words[(first + stride * i) % 16],
// and the registers rotate (a, b, c, d) -> (d, a, b, c) after each step.
template <uint32_t (*Mix)(uint32_t, uint32_t, uint32_t)>
inline void Round(uint32_t (&r)[4], const uint32_t (&words)[16], uint32_t round, uint32_t first,
                  uint32_t stride)
{
    for (uint32_t i = 0; i < 16; i += 4) {
        const uint32_t step = 16 * round + i;
        Step<Mix>(r[0], r[1], r[2], r[3], words[(first + stride * i) % 16], kSine[step],
                  kShift[round][0]);
        Step<Mix>(r[3], r[0], r[1], r[2], words[(first + stride * (i + 1)) % 16], kSine[step + 1],
                  kShift[round][1]);
        Step<Mix>(r[2], r[3], r[0], r[1], words[(first + stride * (i + 2)) % 16], kSine[step + 2],
                  kShift[round][2]);
        Step<Mix>(r[1], r[2], r[3], r[0], words[(first + stride * (i + 3)) % 16], kSine[step + 3],
                  kShift[round][3]);
    }
}

}  // namespace

void Md5::Transform(const uint8_t block[64])
{
    uint32_t words[16];
    for (std::size_t i = 0; i < 16; ++i) {
        words[i] = LoadLittleEndian(block + 4 * i);
    }
    uint32_t registers[4] = {state_[0], state_[1], state_[2], state_[3]};
    // RFC 1321 §3.4: the order in which each round visits the sixteen words.
    Round<F>(registers, words, 0, 0, 1);
    Round<G>(registers, words, 1, 1, 5);
    Round<H>(registers, words, 2, 5, 3);
    Round<I>(registers, words, 3, 0, 7);
    for (std::size_t i = 0; i < 4; ++i) {
        state_[i] += registers[i];
    }
}

void Md5::Update(const void* data, std::size_t length)
{
    if (length == 0) {
        return;  // data may be null then
    }
    const uint8_t* input = static_cast<const uint8_t*>(data);
    const std::size_t buffered = static_cast<std::size_t>((bitCount_ / 8) % 64);
    bitCount_ += static_cast<uint64_t>(length) * 8;
    if (buffered != 0) {
        const std::size_t room = 64 - buffered;
        if (length < room) {
            std::memcpy(buffer_ + buffered, input, length);
            return;
        }
        std::memcpy(buffer_ + buffered, input, room);
        Transform(buffer_);
        input += room;
        length -= room;
    }
    for (; length >= 64; input += 64, length -= 64) {
        Transform(input);
    }
    if (length != 0) {
        std::memcpy(buffer_, input, length);
    }
}

void Md5::Final(uint8_t digest[kDigestSize])
{
    // RFC 1321 §3.1-3.2: a 1 bit, zeros up to 56 bytes modulo 64, then the
    // message length in bits as a little-endian 64-bit number.
    uint8_t lengthBytes[8];
    StoreLittleEndian(static_cast<uint32_t>(bitCount_), lengthBytes);
    StoreLittleEndian(static_cast<uint32_t>(bitCount_ >> 32), lengthBytes + 4);
    static const uint8_t kPadding[64] = {0x80};
    const std::size_t buffered = static_cast<std::size_t>((bitCount_ / 8) % 64);
    const std::size_t padLength = buffered < 56 ? 56 - buffered : 120 - buffered;
    Update(kPadding, padLength);
    Update(lengthBytes, sizeof lengthBytes);
    for (std::size_t i = 0; i < 4; ++i) {
        StoreLittleEndian(state_[i], digest + 4 * i);
    }
}

void Md5::Digest(const void* data, std::size_t length, uint8_t digest[kDigestSize])
{
    Md5 md5;
    md5.Update(data, length);
    md5.Final(digest);
}
