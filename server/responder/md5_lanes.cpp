// Eight MD5 computations at once: four lanes to a vector (GCC and Clang
// vector extensions: SSE2 on x86-64, NEON on ARM), two vectors side by side.
// MD5 is a chain of 64 dependent steps per block, so one message keeps a
// core's arithmetic units mostly idle; independent chains fill them. A lane
// whose message needs fewer blocks keeps its state once its own are done.
// About 2.5 times the scalar code's rate on 63-byte answer bodies.
#include "server/responder/md5_lanes.h"

#include <cstring>

#include "protocol/md5_rounds.h"

namespace {

// Four lanes to a vector (128 bits, what every x86-64 and ARMv8 core has),
// two vectors side by side.
constexpr std::size_t kVectorLanes = 4;
constexpr std::size_t kGroups = 2;
constexpr std::size_t kLanes = kVectorLanes * kGroups;
constexpr std::size_t kMaxBlocks = (kMd5LaneMessageLimit + 9 + 63) / 64;

typedef uint32_t Lanes __attribute__((vector_size(kVectorLanes * sizeof(uint32_t))));

using md5_rounds::kShift;
using md5_rounds::kSine;
using md5_rounds::StoreLittleEndian;
constexpr Lanes (*F)(Lanes, Lanes, Lanes) = md5_rounds::F<Lanes>;
constexpr Lanes (*G)(Lanes, Lanes, Lanes) = md5_rounds::G<Lanes>;
constexpr Lanes (*H)(Lanes, Lanes, Lanes) = md5_rounds::H<Lanes>;
constexpr Lanes (*I)(Lanes, Lanes, Lanes) = md5_rounds::I<Lanes>;

template <uint32_t kCount>
inline Lanes RotateLeft(Lanes value)
{
    return (value << kCount) | (value >> (32 - kCount));
}

// The four registers of every group of lanes; groups are independent chains
// that the core interleaves.
using Registers = Lanes[4][kGroups];
using Words = Lanes[16][kGroups];

// One step on every group: a = b + ((a + f(b, c, d) + word + T[step]) <<< shift).
template <Lanes (*Mix)(Lanes, Lanes, Lanes), uint32_t kStep, uint32_t kWord, int kA, int kB, int kC,
          int kD>
inline void Step(Registers& r, const Words& words)
{
    constexpr uint32_t kCount = kShift[kStep / 16][kStep % 4];
    for (std::size_t g = 0; g < kGroups; ++g) {
        r[kA][g] = r[kB][g] + RotateLeft<kCount>(r[kA][g] + Mix(r[kB][g], r[kC][g], r[kD][g]) +
                                                 words[kWord][g] + kSine[kStep]);
    }
}

// Four steps of a round: step i reads word (first + stride * i) % 16, and the
// registers rotate (a, b, c, d) -> (d, a, b, c) after each step.
template <Lanes (*Mix)(Lanes, Lanes, Lanes), uint32_t kRound, uint32_t kFirst, uint32_t kStride,
          uint32_t kI>
inline void Quarter(Registers& r, const Words& words)
{
    constexpr uint32_t kBase = 16 * kRound + kI;
    Step<Mix, kBase, (kFirst + kStride * kI) % 16, 0, 1, 2, 3>(r, words);
    Step<Mix, kBase + 1, (kFirst + kStride * (kI + 1)) % 16, 3, 0, 1, 2>(r, words);
    Step<Mix, kBase + 2, (kFirst + kStride * (kI + 2)) % 16, 2, 3, 0, 1>(r, words);
    Step<Mix, kBase + 3, (kFirst + kStride * (kI + 3)) % 16, 1, 2, 3, 0>(r, words);
}

template <Lanes (*Mix)(Lanes, Lanes, Lanes), uint32_t kRound, uint32_t kFirst, uint32_t kStride>
inline void Round(Registers& r, const Words& words)
{
    Quarter<Mix, kRound, kFirst, kStride, 0>(r, words);
    Quarter<Mix, kRound, kFirst, kStride, 4>(r, words);
    Quarter<Mix, kRound, kFirst, kStride, 8>(r, words);
    Quarter<Mix, kRound, kFirst, kStride, 12>(r, words);
}

// A block's sixteen words; MD5 reads them little-endian, whatever the host's order.
void LoadBlock(const uint8_t* block, uint32_t (&words)[16])
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(words, block, sizeof words);
#else
    for (std::size_t i = 0; i < 16; ++i) {
        words[i] = md5_rounds::LoadLittleEndian(block + 4 * i);
    }
#endif
}

// One message, padded as MD5 pads it: a 1 bit, zeros up to 56 bytes modulo
// 64, then the length in bits, little-endian in 64 bits. Gives its blocks.
std::size_t Pad(const uint8_t* message, std::size_t length, uint8_t (&padded)[kMaxBlocks * 64])
{
    const std::size_t blocks = (length + 9 + 63) / 64;
    if (length != 0) {
        std::memcpy(padded, message, length);  // message may be null then
    }
    std::memset(padded + length, 0, blocks * 64 - length);
    padded[length] = 0x80;
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    StoreLittleEndian(static_cast<uint32_t>(bits), padded + blocks * 64 - 8);
    StoreLittleEndian(static_cast<uint32_t>(bits >> 32), padded + blocks * 64 - 4);
    return blocks;
}

// Digests up to kLanes messages, each at most kMd5LaneMessageLimit bytes; an
// unused lane digests nothing and is not written.
void DigestGroup(const uint8_t* const messages[], const std::size_t lengths[], std::size_t count,
                 uint8_t (*digests)[Md5::kDigestSize])
{
    uint8_t padded[kLanes][kMaxBlocks * 64];
    uint32_t blocksOf[kLanes] = {};
    std::size_t blocks = 0;
    for (std::size_t lane = 0; lane < count; ++lane) {
        blocksOf[lane] = static_cast<uint32_t>(Pad(messages[lane], lengths[lane], padded[lane]));
        blocks = blocksOf[lane] > blocks ? blocksOf[lane] : blocks;
    }
    Lanes laneBlocks[kGroups];
    std::memcpy(laneBlocks, blocksOf, sizeof laneBlocks);
    Registers state;
    for (std::size_t g = 0; g < kGroups; ++g) {
        for (std::size_t i = 0; i < 4; ++i) {
            state[i][g] = Lanes{} + md5_rounds::kInitialState[i];
        }
    }
    for (std::size_t block = 0; block < blocks; ++block) {
        // Word w of lane l at transposed[w][l], so that each word of a group
        // of lanes is one vector.
        uint32_t transposed[16][kLanes] = {};
        for (std::size_t lane = 0; lane < count; ++lane) {
            uint32_t laneWords[16];
            LoadBlock(&padded[lane][block * 64], laneWords);
            for (std::size_t word = 0; word < 16; ++word) {
                transposed[word][lane] = laneWords[word];
            }
        }
        Words words;
        std::memcpy(words, transposed, sizeof words);
        Registers r;
        std::memcpy(r, state, sizeof r);
        Round<F, 0, 0, 1>(r, words);
        Round<G, 1, 1, 5>(r, words);
        Round<H, 2, 5, 3>(r, words);
        Round<I, 3, 0, 7>(r, words);
        for (std::size_t g = 0; g < kGroups; ++g) {
            // All ones in the lanes that still have this block, zero in the others.
            const Lanes active = static_cast<Lanes>(laneBlocks[g] > static_cast<uint32_t>(block));
            for (std::size_t i = 0; i < 4; ++i) {
                state[i][g] += r[i][g] & active;
            }
        }
    }
    for (std::size_t lane = 0; lane < count; ++lane) {
        for (std::size_t i = 0; i < 4; ++i) {
            StoreLittleEndian(state[i][lane / kVectorLanes][lane % kVectorLanes],
                              digests[lane] + 4 * i);
        }
    }
}

}  // namespace

void Md5DigestLanes(const uint8_t* const messages[], const std::size_t lengths[], std::size_t count,
                    uint8_t (*digests)[Md5::kDigestSize])
{
    const uint8_t* group[kLanes];
    std::size_t groupLengths[kLanes];
    std::size_t groupIndex[kLanes];
    std::size_t filled = 0;
    uint8_t groupDigests[kLanes][Md5::kDigestSize];
    const auto flush = [&] {
        if (filled == 1) {
            // A lane alone waits on its chain longer than the scalar code does.
            Md5::Digest(group[0], groupLengths[0], digests[groupIndex[0]]);
            filled = 0;
            return;
        }
        DigestGroup(group, groupLengths, filled, groupDigests);
        for (std::size_t lane = 0; lane < filled; ++lane) {
            std::memcpy(digests[groupIndex[lane]], groupDigests[lane], Md5::kDigestSize);
        }
        filled = 0;
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (lengths[i] > kMd5LaneMessageLimit) {
            Md5::Digest(messages[i], lengths[i], digests[i]);
            continue;
        }
        group[filled] = messages[i];
        groupLengths[filled] = lengths[i];
        groupIndex[filled] = i;
        if (++filled == kLanes) {
            flush();
        }
    }
    if (filled != 0) {
        flush();
    }
}
