// The sized result structs' rule: the library writes every field after size
// that lies wholly within the caller's size, and nothing past its own struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// How many bytes of a caller's struct to write, given where each field after
// size ends, in order: up to the end of the last field within size.
template <std::size_t N>
std::size_t CoveredBytes(const std::size_t (&fieldEnds)[N], uint32_t size)
{
    std::size_t covered = 0;
    for (const std::size_t end : fieldEnds) {
        if (end <= size) {
            covered = end;
        }
    }
    return covered;
}

// Copies the fields of full that follow size and lie within result->size
// into result; result->size itself is never written.
template <typename Result, std::size_t N>
void StoreCovered(const Result& full, const std::size_t (&fieldEnds)[N], std::size_t firstField,
                  Result* result)
{
    const std::size_t covered = CoveredBytes(fieldEnds, result->size);
    std::memcpy(reinterpret_cast<unsigned char*>(result) + firstField,
                reinterpret_cast<const unsigned char*>(&full) + firstField, covered - firstField);
}
