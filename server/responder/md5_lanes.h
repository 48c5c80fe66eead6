// MD5 digests of several messages at once, for the server's answers: eight
// messages side by side in the lanes of vectors, so that their chains of
// dependent steps run together instead of one after another. Each digest is
// the one Md5::Digest gives for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/md5.h"

// Messages up to this length go through the lanes; a longer one is digested
// on its own, with the same result.
constexpr std::size_t kMd5LaneMessageLimit = 4 * 64 - 9;

// Writes the digest of messages[i] (lengths[i] bytes) to digests[i], for i
// below count.
void Md5DigestLanes(const uint8_t* const messages[], const std::size_t lengths[], std::size_t count,
                    uint8_t (*digests)[Md5::kDigestSize]);
