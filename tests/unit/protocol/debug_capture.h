// Collects everything the code under test writes to the debug output while
// the object lives, concatenated byte for byte.
#pragma once

#include <string>

#include "osal/osal.h"

class DebugCapture {
public:
    DebugCapture() { OSAL_SetDebugSink(&DebugCapture::Collect, this); }
    ~DebugCapture() { OSAL_SetDebugSink(nullptr, nullptr); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    const std::string& Text() const { return text_; }

private:
    static void Collect(const char* text, void* context)
    {
        static_cast<DebugCapture*>(context)->text_ += text;
    }

    std::string text_;
};
