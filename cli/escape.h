// Text made safe for where it goes: a JSON string, or a terminal. Texts come
// from the command line (host names, ports, addresses as typed) and from the
// network (the public address a server reports).
#pragma once

#include <string>

namespace natwick_cli {

// A JSON string literal, quotes included: valid UTF-8 goes out as it is;
// each ill-formed part (an overlong form, a surrogate, a truncated or
// stray byte, as the longest piece that could have begun a character)
// becomes one U+FFFD; quotes and backslashes are escaped, and control
// characters (U+0000 to U+001F, U+007F to U+009F) written as \u00XX. The
// output is valid JSON and valid UTF-8 whatever the bytes are.
std::string JsonString(const std::string& text);

// 8-bit text that may come from the network, made safe for a terminal: a
// backslash is doubled, and every control byte or byte outside ASCII is
// written as \xNN, so a server can neither break the line nor send escape
// sequences. An IP text is plain ASCII and comes out unchanged.
std::string PrintableText(const std::string& text);

// A message that echoes arguments, for standard error: valid UTF-8 stays,
// so a name like "café.test" reads as typed; a backslash is doubled, and
// each byte of a control character or of an ill-formed part is written as
// \xNN, so no escape sequence from an argument reaches the terminal.
std::string TerminalText(const std::string& text);

}  // namespace natwick_cli
