// The process's standard streams, the part of the client that differs per
// platform (posix/console.cpp, win32/console.cpp; the build picks one).
#pragma once

namespace natwick_cli {

// True when standard error is a terminal, where a progress line may be
// rewritten in place.
bool StderrIsTerminal();

// Where standard output goes while the object lives: the library prints its
// resolution lines with printf, which must not mix with the result. Flushes
// and moves descriptor 1 on construction, flushes and restores it on
// destruction; if moving fails, standard output stays where it was.
class StdoutRedirect {
public:
    enum class Target { kStderr, kDiscard };

    explicit StdoutRedirect(Target target);
    ~StdoutRedirect();
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int savedStdout_;
};

}  // namespace natwick_cli
