// The CLI's console on Windows: is standard error a console, and moving
// standard output around the library's call. The library prints through the
// same C runtime (msvcrt.dll), so its descriptors are the ones moved here.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/console.h"

namespace natwick_cli {

// Sockets on Windows are not C runtime descriptors, so none can take a
// closed stream's number; a closed stream stays as the C runtime set it.
void FillClosedStandardStreams() {}

bool StderrIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

int RedirectStdout(bool toStderr, std::string* error)
{
    std::fflush(stdout);
    const int standardOutput = _fileno(stdout);
    const int destination = toStderr ? _fileno(stderr) : _open("NUL", _O_WRONLY | _O_NOINHERIT);
    if (destination < 0) {
        *error = std::string("cannot open NUL: ") + std::strerror(errno);
        return -1;
    }
    int saved = _dup(standardOutput);
    if (saved < 0) {
        *error = std::string("cannot keep a copy of standard output: ") + std::strerror(errno);
    } else if (_dup2(destination, standardOutput) < 0) {
        *error = std::string("cannot point standard output elsewhere: ") + std::strerror(errno);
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

void WriteOriginalStdout(int token, const std::string& text)
{
    const int fd = token >= 0 ? token : _fileno(stdout);
    std::size_t written = 0;
    while (written < text.size()) {
        const int count =
            _write(fd, text.data() + written, static_cast<unsigned int>(text.size() - written));
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace natwick_cli
