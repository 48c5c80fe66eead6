/*
 * Puts counting versions of malloc, calloc and realloc in front of glibc's: each bumps one shared
 * counter while a flag is set, then forwards the call.
 */
#include "allocation_count.h"

#include <atomic>
#include <cstddef>

extern "C" {
// The wrappers forward to these names because calling malloc there would re-enter the wrapper.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

void Count()
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" void* malloc(std::size_t size)
{
    Count();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    Count();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size)
{
    // Counts one per call, even when the block is resized in place.
    Count();
    return __libc_realloc(block, size);
}

void StartCountingAllocations()
{
    g_allocations.store(0, std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_relaxed);
}

uint64_t StopCountingAllocations()
{
    g_counting.store(false, std::memory_order_relaxed);
    return g_allocations.load(std::memory_order_relaxed);
}
