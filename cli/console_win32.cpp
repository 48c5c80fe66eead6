// The CLI's console on Windows: is standard error a console, and moving
// standard output around the library's call. The library prints through the
// same C runtime (msvcrt.dll), so its descriptors are the ones moved here.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "console.h"

namespace natwick_cli {

bool StderrIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

int RedirectStdout(bool toStderr)
{
    std::fflush(stdout);
    const int standardOutput = _fileno(stdout);
    const int destination = toStderr ? _fileno(stderr) : _open("NUL", _O_WRONLY | _O_NOINHERIT);
    if (destination < 0) {
        return -1;
    }
    int saved = _dup(standardOutput);
    if (saved >= 0 && _dup2(destination, standardOutput) < 0) {
        _close(saved);
        saved = -1;
    }
    if (!toStderr) {
        _close(destination);
    }
    return saved;
}

void RestoreStdout(int token)
{
    std::fflush(stdout);
    if (token >= 0) {
        _dup2(token, _fileno(stdout));
        _close(token);
    }
}

}  // namespace natwick_cli
