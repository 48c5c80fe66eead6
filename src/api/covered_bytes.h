// The sized result structs' rule: the library writes every field after size
// that lies wholly within the caller's size, and nothing past its own struct.
#pragma once

#include <cstddef>
#include <cstdint>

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
