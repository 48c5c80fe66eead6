// Names for the cases of parameterised tests. ctest names each case after the
// printed parameter, so a parameter prints as a short, unique, printable label.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

// A text as a label: letters, digits and . : - + as they are, every other byte
// as %XX, a run of more than five equal bytes as (byte*count). Different
// texts give different labels.
inline std::string CaseLabel(const std::string& text)
{
    if (text.empty()) {
        return "empty";
    }
    std::string label;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        std::size_t run = 1;
        while (i + run < text.size() && text[i + run] == text[i]) {
            ++run;
        }
        std::string piece;
        if (std::isalnum(byte) || byte == '.' || byte == ':' || byte == '-' || byte == '+') {
            piece = std::string(1, static_cast<char>(byte));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            piece = escaped;
        }
        if (run > 5) {
            label += "(" + piece + "*" + std::to_string(run) + ")";
            i += run;
        } else {
            label += piece;
            ++i;
        }
    }
    return label;
}
