// The server's lines for its operator, on stderr: one write per line, so that
// lines from several threads never interleave, and an ISO 8601 UTC time stamp
// in front of each when the process is set to stamp them. Safe to call from
// any thread once SetLogStamps has run; allocates nothing.
#pragma once

#include <time.h>

// Whether lines are stamped: when stderr is not a terminal, or when asked
// for, but never when the systemd journal takes stderr (it stamps each line
// itself, and says so in JOURNAL_STREAM).
bool ShouldStampLogLines(bool stderrIsTerminal, bool stampsRequested, bool journalStream);

// Set once, before any thread logs.
void SetLogStamps(bool stamps);
// Sets them as ShouldStampLogLines decides for this process's stderr and
// environment.
void ConfigureLogStamps(bool stampsRequested);

// Writes one line, formatted as printf formats, with the time of now.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with the time given (CLOCK_REALTIME), for lines about a moment
// that the caller has already read the clock for.
void LogLineAt(const timespec& when, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The time stamp of a line: "2024-06-11T09:30:01.250Z", into text (at least
// kStampSize bytes).
constexpr int kStampSize = 32;
void FormatStamp(const timespec& when, char* text);
