// Counts the heap allocations of the whole process (malloc, calloc, realloc,
// and so every operator new) between a start and a stop. The bench defines
// malloc itself, in front of the C library's, so allocations made inside
// libnatwick and the C library count too.
#pragma once

#include <cstdint>

void StartCountingAllocations();
// The allocations since the start.
uint64_t StopCountingAllocations();
