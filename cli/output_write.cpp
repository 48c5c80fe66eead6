#include "cli/output_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace natwick_cli {

std::string WriteStdout(const std::string& text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const int writeErrno = errno;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flushErrno = errno;
    if (written && flushed && std::ferror(stdout) == 0) {
        return "";
    }
    // A write that failed earlier (the library's own lines) leaves only the
    // stream's error flag, without an errno of its own.
    const int error = !written && writeErrno != 0   ? writeErrno
                      : !flushed && flushErrno != 0 ? flushErrno
                                                    : EIO;
    return std::strerror(error);
}

}  // namespace natwick_cli
