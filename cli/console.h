// Where the library's printed lines go while a detection runs.
#pragma once

#include "osal/osal.h"

namespace natwick_cli {

// Where standard output goes while the object lives: the library prints its
// resolution lines with printf, which must not mix with the result. If moving
// it fails, standard output stays where it was.
class StdoutRedirect {
public:
    enum class Target { kStderr, kDiscard };

    explicit StdoutRedirect(Target target)
        : token_(OSAL_RedirectStdout(target == Target::kStderr ? 1 : 0))
    {
    }
    ~StdoutRedirect() { OSAL_RestoreStdout(token_); }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int token_;
};

}  // namespace natwick_cli
