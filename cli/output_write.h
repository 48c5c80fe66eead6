// natwick's writes on standard output (the result, the JSON object, --help)
// and whether they arrived: a full disk or a closed standard output must not
// pass for a result printed. console.h keeps a closed standard output's
// descriptor taken, so that such writes fail rather than land elsewhere.
#pragma once

#include <string>

namespace natwick_cli {

// Writes text on standard output and flushes it. Returns empty when it, and
// everything written there before, arrived; otherwise why not, in the
// system's words (strerror: "No space left on device").
std::string WriteStdout(const std::string& text);

}  // namespace natwick_cli
