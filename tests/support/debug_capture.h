// Collects everything the code under test writes to the debug output while
// the object lives: one entry per call, or all of it byte for byte. Guarded,
// so that it also serves while other threads run the code under test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "osal.h"

class DebugCapture {
public:
    DebugCapture() { OSAL_SetDebugSink(&DebugCapture::Collect, this); }
    ~DebugCapture() { OSAL_SetDebugSink(nullptr, nullptr); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    // The text of every call, in order.
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

    // The texts of all calls, concatenated.
    std::string Text() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::string text;
        for (const std::string& line : lines_) {
            text += line;
        }
        return text;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

private:
    static void Collect(const char* text, void* context)
    {
        DebugCapture* capture = static_cast<DebugCapture*>(context);
        std::lock_guard<std::mutex> guard(capture->lock_);
        capture->lines_.emplace_back(text);
    }

    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};
