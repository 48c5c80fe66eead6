// Debug output, on every platform: the application's sink when one is set,
// the platform's default output otherwise (internal.h).
#include <mutex>

#include "internal.h"
#include "osal.h"

namespace {

std::mutex g_debugSinkLock;
void (*g_debugSink)(const char* text, void* context) = nullptr;
void* g_debugSinkContext = nullptr;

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
    osal_backend::WriteDefaultDebugOutput(text);
}

void OSAL_SetDebugSink(void (*sink)(const char* text, void* context), void* context)
{
    std::lock_guard<std::mutex> lock(g_debugSinkLock);
    g_debugSink = sink;
    g_debugSinkContext = sink == nullptr ? nullptr : context;
}

}  // extern "C"
