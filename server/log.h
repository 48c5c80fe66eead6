// The server's lines for its operator, on stderr: one write per line, so that
// lines from several threads never interleave, an ISO 8601 UTC time stamp in
// front of each when the process is set to stamp them, and, when stderr is
// the systemd journal, the line's priority in front of all ("<3>" and so on,
// which the journal takes off and keeps, so that journalctl -p works). Safe
// to call from any thread once ConfigureLogLines has run; allocates nothing.
#pragma once

#include <sys/types.h>
#include <time.h>

// The priorities of syslog(3) that the server's lines carry.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// What JOURNAL_STREAM says, "DEVICE:INODE" in decimal: true with both read
// when the text is exactly that.
bool ParseJournalStream(const char* text, dev_t* device, ino_t* inode);

// Whether lines are stamped: when asked for (--timestamps always wins), or
// when stderr is neither a terminal nor the journal (which stamps each line
// itself).
bool ShouldStampLogLines(bool stderrIsTerminal, bool stampsRequested, bool stderrIsJournal);

// Set once, before any thread logs.
void SetLogLines(bool stamps, bool priorities);
// Sets them for this process: stderr is the journal only when JOURNAL_STREAM
// names the very device and inode of file descriptor 2, as the journal's
// protocol says (a terminal may have inherited the variable from a session
// that systemd started).
void ConfigureLogLines(bool stampsRequested);

// Writes one line, formatted as printf formats, with the time of now.
void LogLine(LogPriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the time given (CLOCK_REALTIME), for lines about a moment
// that the caller has already read the clock for.
void LogLineAt(LogPriority priority, const timespec& when, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The time stamp of a line: "2024-06-11T09:30:01.250Z", into text (at least
// kStampSize bytes).
constexpr int kStampSize = 32;
void FormatStamp(const timespec& when, char* text);
