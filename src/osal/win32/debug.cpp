// The default debug output on Windows: the debugger (OutputDebugStringA).
#include "internal.h"

void osal_backend::WriteDefaultDebugOutput(const char* text)
{
    OutputDebugStringA(text);
}
