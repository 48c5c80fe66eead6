// A strict reader for the one JSON object that natwick --json prints: an
// object whose members are strings, numbers, true, false or null.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cli_test {

struct JsonValue {
    enum class Kind { kString, kNumber, kBool, kNull };
    Kind kind = Kind::kNull;
    std::string text;  // a string's decoded bytes (UTF-8), or a number as written
    bool boolean = false;

    bool IsInteger() const
    {
        return kind == Kind::kNumber && text.find_first_of(".eE") == std::string::npos;
    }
    long long Integer() const { return std::stoll(text); }
};

struct JsonObject {
    std::map<std::string, JsonValue> members;
    std::vector<std::string> keys;  // in the order written
};

// Reads text that holds exactly one object and nothing else but whitespace.
// Refuses anything outside JSON's grammar, nested values, duplicate keys,
// raw control bytes and ill-formed UTF-8 (RFC 8259 §8.1: JSON text is
// UTF-8). Returns false with the reason and its offset.
bool ParseJsonObject(const std::string& text, JsonObject* object, std::string* error);

}  // namespace cli_test
