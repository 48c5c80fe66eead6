// The default debug output on POSIX: standard error, one write per text.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

void osal_backend::WriteDefaultDebugOutput(const char* text)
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
