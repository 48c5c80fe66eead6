// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

class Md5 {
public:
    static constexpr std::size_t kDigestSize = 16;

    Md5();
    void Update(const void* data, std::size_t length);
    // Writes the 16 digest bytes; the object must not be updated afterwards.
    void Final(uint8_t digest[kDigestSize]);

    // The digest of one byte range.
    static void Digest(const void* data, std::size_t length, uint8_t digest[kDigestSize]);

private:
    void Transform(const uint8_t block[64]);

    uint32_t state_[4];
    uint64_t bitCount_;
    uint8_t buffer_[64];
};
