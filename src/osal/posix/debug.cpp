// Debug output on POSIX: standard error, unless the application set a sink.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "osal.h"

namespace {

std::mutex g_debugSinkLock;
void (*g_debugSink)(const char* text, void* context) = nullptr;
void* g_debugSinkContext = nullptr;

void WriteToStderr(const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, text, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

extern "C" {

void OSAL_OutputDebugString(const char* text)
{
    if (text == nullptr) {
        return;
    }
    void (*sink)(const char*, void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_debugSinkLock);
        sink = g_debugSink;
        context = g_debugSinkContext;
    }
    if (sink != nullptr) {
        sink(text, context);
        return;
    }
    WriteToStderr(text);
}

void OSAL_SetDebugSink(void (*sink)(const char* text, void* context), void* context)
{
    std::lock_guard<std::mutex> lock(g_debugSinkLock);
    g_debugSink = sink;
    g_debugSinkContext = sink == nullptr ? nullptr : context;
}

}  // extern "C"
