// What the fuzz targets share: a check that stops the run with a message, and
// the tests' capture of the debug output, which also keeps it off stderr.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "support/debug_capture.h"

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__))
