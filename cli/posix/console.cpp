/*
 * Tells whether standard error is a terminal, and points the stdout descriptor elsewhere for an
 * object's lifetime, so that writes bypassing stdio are diverted too.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace natwick_cli {

bool StderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

StdoutRedirect::StdoutRedirect(Target target) : savedStdout_(-1)
{
    // Text already buffered must leave through the old descriptor before dup2 replaces it.
    std::fflush(stdout);
    const int destination =
        target == Target::kStderr ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (destination < 0) {
        return;
    }
    // When this copy fails nothing is redirected, since there would be no way back.
    savedStdout_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (savedStdout_ >= 0 && dup2(destination, STDOUT_FILENO) < 0) {
        close(savedStdout_);
        savedStdout_ = -1;
    }
    if (destination != STDERR_FILENO) {
        close(destination);
    }
}

StdoutRedirect::~StdoutRedirect()
{
    std::fflush(stdout);
    if (savedStdout_ >= 0) {
        dup2(savedStdout_, STDOUT_FILENO);
        close(savedStdout_);
    }
}

}  // namespace natwick_cli
