#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Longer lines are cut; nothing the server writes comes near it.
constexpr int kLineSize = 1024;

bool g_stamps = false;

// Begins a line with its stamp, when lines are stamped: the bytes written.
int BeginLine(const timespec* when, char* line)
{
    if (!g_stamps) {
        return 0;
    }
    timespec now{};
    if (when == nullptr) {
        clock_gettime(CLOCK_REALTIME, &now);
        when = &now;
    }
    char stamp[kStampSize];
    FormatStamp(*when, stamp);
    return std::snprintf(line, kLineSize, "%s ", stamp);
}

// The room for the text after length bytes; one byte stays for the line feed.
std::size_t TextRoom(int length)
{
    return static_cast<std::size_t>(kLineSize - 1 - length);
}

// Ends the line after its text (text bytes asked for, cut to the room) and
// writes it whole.
void EndLine(char* line, int length, int text)
{
    const int room = static_cast<int>(TextRoom(length));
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

void ConfigureLogStamps(bool stampsRequested)
{
    const char* journal = std::getenv("JOURNAL_STREAM");
    SetLogStamps(ShouldStampLogLines(isatty(STDERR_FILENO) == 1, stampsRequested,
                                     journal != nullptr && *journal != '\0'));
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
    char line[kLineSize];
    const int length = BeginLine(nullptr, line);
    va_list arguments;
    va_start(arguments, format);
    const int text = std::vsnprintf(line + length, TextRoom(length), format, arguments);
    va_end(arguments);
    EndLine(line, length, text);
}

void LogLineAt(const timespec& when, const char* format, ...)
{
    char line[kLineSize];
    const int length = BeginLine(&when, line);
    va_list arguments;
    va_start(arguments, format);
    const int text = std::vsnprintf(line + length, TextRoom(length), format, arguments);
    va_end(arguments);
    EndLine(line, length, text);
}
