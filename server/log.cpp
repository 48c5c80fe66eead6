#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Longer lines are cut; nothing the server writes comes near it.
constexpr int kLineSize = 1024;

bool g_stamps = false;

void WriteLine(const timespec* when, const char* format, va_list arguments)
{
    char line[kLineSize];
    int length = 0;
    if (g_stamps) {
        timespec now{};
        if (when == nullptr) {
            clock_gettime(CLOCK_REALTIME, &now);
            when = &now;
        }
        char stamp[kStampSize];
        FormatStamp(*when, stamp);
        length = std::snprintf(line, sizeof line, "%s ", stamp);
    }
    // Room is kept for the line feed.
    const int room = kLineSize - 1 - length;
    const int text =
        std::vsnprintf(line + length, static_cast<std::size_t>(room), format, arguments);
    length += text < 0 ? 0 : text < room ? text : room - 1;
    line[length++] = '\n';
    for (int written = 0; written < length;) {
        const ssize_t result = write(STDERR_FILENO, line + written, length - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        // A closed or full stderr loses the line; the server goes on.
        if (result <= 0) {
            return;
        }
        written += static_cast<int>(result);
    }
}

}  // namespace

bool ShouldStampLogLines(bool stderrIsTerminal, bool stampsRequested, bool journalStream)
{
    return !journalStream && (stampsRequested || !stderrIsTerminal);
}

void SetLogStamps(bool stamps)
{
    g_stamps = stamps;
}

void FormatStamp(const timespec& when, char* text)
{
    tm utc{};
    gmtime_r(&when.tv_sec, &utc);
    const std::size_t length = std::strftime(text, kStampSize, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, kStampSize - length, ".%03dZ",
                  static_cast<int>(when.tv_nsec / 1000000 % 1000));
}

void LogLine(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteLine(nullptr, format, arguments);
    va_end(arguments);
}

void LogLineAt(const timespec& when, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteLine(&when, format, arguments);
    va_end(arguments);
}
