// What the fuzz targets share: a check that stops the run with a message, the
// tests' capture of the debug output, which also keeps it off stderr, and the
// cutting of an input into command-line arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/debug_capture.h"

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__))

namespace fuzz_support {

// At most this many command-line arguments come out of one input.
constexpr std::size_t kMaxArguments = 16;

// The input cut into arguments at each NUL byte, at most kMaxArguments.
inline std::vector<std::string> ArgumentsOf(const uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments;
    std::string current;
    for (std::size_t i = 0; i < size && arguments.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && arguments.size() < kMaxArguments) {
        arguments.push_back(current);
    }
    return arguments;
}

}  // namespace fuzz_support
