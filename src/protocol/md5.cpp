// MD5 message digest, written from the algorithm of RFC 1321.
#include "protocol/md5.h"

#include <cstring>

#include "protocol/md5_rounds.h"

using md5_rounds::kShift;
using md5_rounds::kSine;
using md5_rounds::LoadLittleEndian;
using md5_rounds::StoreLittleEndian;

Md5::Md5()
    : state_{md5_rounds::kInitialState[0], md5_rounds::kInitialState[1],
             md5_rounds::kInitialState[2], md5_rounds::kInitialState[3]},
      bitCount_(0),
      buffer_{}
{
}

namespace {

uint32_t RotateLeft(uint32_t value, uint32_t count)
{
    return (value << count) | (value >> (32 - count));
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
    Round<md5_rounds::F<uint32_t>>(registers, words, 0, 0, 1);
    Round<md5_rounds::G<uint32_t>>(registers, words, 1, 1, 5);
    Round<md5_rounds::H<uint32_t>>(registers, words, 2, 5, 3);
    Round<md5_rounds::I<uint32_t>>(registers, words, 3, 0, 7);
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
