// The CLI's console: its standard streams at the start, whether standard
// error is a terminal, and where the library's printed lines go while a
// detection runs. console_posix.cpp holds the POSIX side.
#pragma once

#include <string>

namespace natwick_cli {

// Gives each standard stream that natwick started without (a closed
// descriptor, `>&-`) a descriptor that refuses writes, before anything else
// opens one: a pipe, a socket or a file opened later would otherwise take
// its number and receive what natwick prints there, and the result would
// pass for written. Writes to it fail as they do on a closed descriptor (EBADF).
void FillClosedStandardStreams();

// True when standard error is a terminal.
bool StderrIsTerminal();

// Flushes standard output and points it at standard error (toStderr) or at
// nothing. Returns a token for RestoreStdout, or -1 with the reason in error
// when standard output stays where it was (it needs up to two free file
// descriptors).
int RedirectStdout(bool toStderr, std::string* error);
// Flushes standard output and puts it back where the token says it was.
void RestoreStdout(int token);
// Writes text at once, past stdio's buffer, where standard output went
// before the RedirectStdout that gave token, or to standard output as it is
// for a token of -1: for the last words of an interrupt, from another thread.
void WriteOriginalStdout(int token, const std::string& text);

// Where standard output goes while the object lives: the library prints its
// resolution lines with printf, which must not mix with the result. If moving
// it fails, standard output stays where it was and Moved() says so.
class StdoutRedirect {
public:
    enum class Target { kStderr, kDiscard };

    explicit StdoutRedirect(Target target)
        : token_(RedirectStdout(target == Target::kStderr, &error_))
    {
    }
    ~StdoutRedirect() { RestoreStdout(token_); }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

    bool Moved() const { return token_ >= 0; }
    // Writes text where standard output went before the object moved it.
    void WriteOriginal(const std::string& text) const { WriteOriginalStdout(token_, text); }
    // Why standard output could not be moved; empty when it was.
    const std::string& Error() const { return error_; }

private:
    std::string error_;
    int token_;
};

}  // namespace natwick_cli
