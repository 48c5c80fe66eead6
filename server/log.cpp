#include "server/log.h"

#include <sys/stat.h>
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
bool g_priorities = false;

// Begins a line with its priority and its stamp, as lines are set to carry
// them: the bytes written.
int BeginLine(LogPriority priority, const timespec* when, char* line)
{
    int length = 0;
    if (g_priorities) {
        length = std::snprintf(line, kLineSize, "<%d>", static_cast<int>(priority));
    }
    if (!g_stamps) {
        return length;
    }
    timespec now{};
    if (when == nullptr) {
        clock_gettime(CLOCK_REALTIME, &now);
        when = &now;
    }
    char stamp[kStampSize];
    FormatStamp(*when, stamp);
    return length + std::snprintf(line + length, kLineSize - length, "%s ", stamp);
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

bool ParseJournalStream(const char* text, dev_t* device, ino_t* inode)
{
    unsigned long long numbers[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (text == nullptr || *text < '0' || *text > '9') {
            return false;
        }
        errno = 0;
        char* end = nullptr;
        numbers[i] = std::strtoull(text, &end, 10);
        if (errno != 0 || *end != (i == 0 ? ':' : '\0')) {
            return false;
        }
        text = end + 1;
    }
    *device = static_cast<dev_t>(numbers[0]);
    *inode = static_cast<ino_t>(numbers[1]);
    return *device == numbers[0] && *inode == numbers[1];
}

bool ShouldStampLogLines(bool stderrIsTerminal, bool stampsRequested, bool stderrIsJournal)
{
    return stampsRequested || (!stderrIsJournal && !stderrIsTerminal);
}

void SetLogLines(bool stamps, bool priorities)
{
    g_stamps = stamps;
    g_priorities = priorities;
}

void ConfigureLogLines(bool stampsRequested)
{
    dev_t device = 0;
    ino_t inode = 0;
    struct stat standardError {};
    const bool journal = ParseJournalStream(std::getenv("JOURNAL_STREAM"), &device, &inode) &&
                         fstat(STDERR_FILENO, &standardError) == 0 &&
                         standardError.st_dev == device && standardError.st_ino == inode;
    SetLogLines(ShouldStampLogLines(isatty(STDERR_FILENO) == 1, stampsRequested, journal), journal);
}

void FormatStamp(const timespec& when, char* text)
{
    tm utc{};
    gmtime_r(&when.tv_sec, &utc);
    const std::size_t length = std::strftime(text, kStampSize, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, kStampSize - length, ".%03dZ",
                  static_cast<int>(when.tv_nsec / 1000000 % 1000));
}

void LogLine(LogPriority priority, const char* format, ...)
{
    char line[kLineSize];
    const int length = BeginLine(priority, nullptr, line);
    va_list arguments;
    va_start(arguments, format);
    const int text = std::vsnprintf(line + length, TextRoom(length), format, arguments);
    va_end(arguments);
    EndLine(line, length, text);
}

void LogLineAt(LogPriority priority, const timespec& when, const char* format, ...)
{
    char line[kLineSize];
    const int length = BeginLine(priority, &when, line);
    va_list arguments;
    va_start(arguments, format);
    const int text = std::vsnprintf(line + length, TextRoom(length), format, arguments);
    va_end(arguments);
    EndLine(line, length, text);
}
