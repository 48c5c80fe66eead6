// What the fuzz targets share: a check that stops the run with a message, and
// a capture of the debug output, which also keeps it off stderr.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "osal/osal.h"

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__))

class FuzzDebugCapture {
public:
    FuzzDebugCapture() { OSAL_SetDebugSink(&FuzzDebugCapture::Collect, this); }
    ~FuzzDebugCapture() { OSAL_SetDebugSink(nullptr, nullptr); }
    FuzzDebugCapture(const FuzzDebugCapture&) = delete;
    FuzzDebugCapture& operator=(const FuzzDebugCapture&) = delete;

    const std::string& Text() const { return text_; }

private:
    static void Collect(const char* text, void* context)
    {
        static_cast<FuzzDebugCapture*>(context)->text_ += text;
    }

    std::string text_;
};
