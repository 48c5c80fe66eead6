// The default debug output on Windows: the debugger (OutputDebugStringA).
#include "internal.h"

void osal_win32::WriteDefaultDebugOutput(const char* text)
{
    OutputDebugStringA(text);
}
