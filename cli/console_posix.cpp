// The CLI's console on POSIX: closed standard streams, is standard error a
// terminal, and moving standard output around the library's call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/console.h"

namespace natwick_cli {

void FillClosedStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free number, and every lower one is open.
        // Read-only, so that a write fails with EBADF.
        const int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            close(held);
        }
    }
}

bool StderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

int RedirectStdout(bool toStderr, std::string* error)
{
    // Text still in stdio's buffer would otherwise come out at the new destination.
    std::fflush(stdout);
    const int destination = toStderr ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (destination < 0) {
        *error = std::string("cannot open /dev/null: ") + std::strerror(errno);
        return -1;
    }
    // The copy is what brings the old output back, and close-on-exec keeps it out of programs
    // started meanwhile. It may be descriptor 0 if that is free, so 0 is a valid token.
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) {
        *error = std::string("cannot keep a copy of standard output: ") + std::strerror(errno);
    } else if (dup2(destination, STDOUT_FILENO) < 0) {
        *error = std::string("cannot point standard output elsewhere: ") + std::strerror(errno);
        close(saved);
        saved = -1;
    }
    // Standard output has its own reference by now; standard error is not ours to close.
    if (destination != STDERR_FILENO) {
        close(destination);
    }
    return saved;
}

void RestoreStdout(int token)
{
    // What was printed during the redirection must leave the buffer before the descriptor moves
    // back.
    std::fflush(stdout);
    if (token >= 0) {
        dup2(token, STDOUT_FILENO);
        close(token);
    }
}

void WriteOriginalStdout(int token, const std::string& text)
{
    const int fd = token >= 0 ? token : STDOUT_FILENO;
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take only part of the text, so the loop continues from there; an error other
        // than EINTR ends it silently.
        const ssize_t count = write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace natwick_cli
