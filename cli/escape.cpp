#include "cli/escape.h"

#include <cstdint>
#include <cstdio>

namespace natwick_cli {
namespace {

// One character read from UTF-8 text: its bytes, and whether they form a
// well-formed character (RFC 3629 §4) with the code point they give.
struct Utf8Character {
    std::size_t length;
    bool valid;
    uint32_t codePoint;
};

// The byte after the lead byte has narrower bounds for some leads: they keep
// out overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF
// (F4). An ill-formed character is read as far as it could still have been
// well-formed, so that its bytes give one U+FFFD (the "maximal subpart").
Utf8Character ReadUtf8(const std::string& text, std::size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return {1, true, lead};
    }
    int following = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    uint32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        following = 1;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        following = 2;
        codePoint = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        following = 3;
        codePoint = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false, 0};  // a continuation byte, C0, C1 or F5 to FF
    }
    std::size_t length = 1;
    for (int index = 0; index < following; ++index, ++length) {
        const unsigned char next =
            at + length < text.size() ? static_cast<unsigned char>(text[at + length]) : 0;
        if (next < low || next > high) {
            return {length, false, 0};
        }
        codePoint = (codePoint << 6) | (next & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {length, true, codePoint};
}

bool IsControl(uint32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

void AppendHexBytes(const std::string& bytes, std::string* out)
{
    for (const char c : bytes) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
        *out += escape;
    }
}

}  // namespace

std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Character character = ReadUtf8(text, at);
        if (!character.valid) {
            quoted += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
        } else if (character.codePoint == '"' || character.codePoint == '\\') {
            quoted += '\\';
            quoted += text[at];
        } else if (IsControl(character.codePoint)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          static_cast<unsigned>(character.codePoint));
            quoted += escape;
        } else {
            quoted.append(text, at, character.length);
        }
        at += character.length;
    }
    return quoted + "\"";
}

std::string PrintableText(const std::string& text)
{
    std::string shown;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            AppendHexBytes(std::string(1, c), &shown);
        }
    }
    return shown;
}

std::string TerminalText(const std::string& text)
{
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Character character = ReadUtf8(text, at);
        const std::string bytes = text.substr(at, character.length);
        if (!character.valid || IsControl(character.codePoint)) {
            AppendHexBytes(bytes, &shown);
        } else if (character.codePoint == '\\') {
            shown += "\\\\";
        } else {
            shown += bytes;
        }
        at += character.length;
    }
    return shown;
}

}  // namespace natwick_cli
