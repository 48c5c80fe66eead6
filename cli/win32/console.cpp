/*
 * Checks whether standard error is a terminal, and redirects standard output at descriptor level
 * for the lifetime of an object, which keeps a duplicate of the old descriptor to restore.
 */
#include "console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace natwick_cli {

bool StderrIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

StdoutRedirect::StdoutRedirect(Target target) : savedStdout_(-1)
{
    // Text buffered so far still belongs to the old destination.
    std::fflush(stdout);
    const int destination = target == Target::kStderr ? _fileno(stderr) : _open("NUL", _O_WRONLY);
    if (destination < 0) {
        return;
    }
    savedStdout_ = _dup(_fileno(stdout));
    if (savedStdout_ >= 0 && _dup2(destination, _fileno(stdout)) < 0) {
        _close(savedStdout_);
        savedStdout_ = -1;
    }
    if (destination != _fileno(stderr)) {
        _close(destination);
    }
}

StdoutRedirect::~StdoutRedirect()
{
    std::fflush(stdout);
    if (savedStdout_ >= 0) {
        _dup2(savedStdout_, _fileno(stdout));
        _close(savedStdout_);
    }
}

}  // namespace natwick_cli
