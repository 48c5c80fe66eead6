// The CLI's console: whether standard error is a terminal, and where the
// library's printed lines go while a detection runs. console_posix.cpp holds
// the POSIX side.
#pragma once

namespace natwick_cli {

// True when standard error is a terminal.
bool StderrIsTerminal();

// Flushes standard output and points it at standard error (toStderr) or at
// nothing. Returns a token for RestoreStdout, or -1 when standard output
// stays where it was.
int RedirectStdout(bool toStderr);
// Flushes standard output and puts it back where the token says it was.
void RestoreStdout(int token);

// Where standard output goes while the object lives: the library prints its
// resolution lines with printf, which must not mix with the result. If moving
// it fails, standard output stays where it was.
class StdoutRedirect {
public:
    enum class Target { kStderr, kDiscard };

    explicit StdoutRedirect(Target target) : token_(RedirectStdout(target == Target::kStderr)) {}
    ~StdoutRedirect() { RestoreStdout(token_); }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int token_;
};

}  // namespace natwick_cli
