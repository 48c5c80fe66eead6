// Ctrl-C on Windows: the console runs the control handler on a thread of its
// own, so the handler itself runs the cleanup and ends the program.
#include <windows.h>

#include "cli/interrupt.h"

namespace natwick_cli {
namespace {

InterruptExit* g_interrupt = nullptr;

BOOL WINAPI OnControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    InterruptExit* interrupt = g_interrupt;
    if (interrupt == nullptr) {
        return FALSE;
    }
    interrupt->Watch();
    return TRUE;
}

}  // namespace

InterruptExit::InterruptExit()
{
    g_interrupt = this;
    installed_ = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}

InterruptExit::~InterruptExit()
{
    if (installed_) {
        SetConsoleCtrlHandler(OnControl, FALSE);
    }
    g_interrupt = nullptr;
}

// Runs on the console's handler thread. Ctrl-C and Ctrl-Break alike: a
// console has no SIGTERM.
void InterruptExit::Watch()
{
    EndProgram(kExitInterrupted);
}

}  // namespace natwick_cli
