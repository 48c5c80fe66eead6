// What the CLI tests share: the client's command line, and reading its one
// JSON object. The test target defines NATWICK_CLI_BINARY.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/cli_json.h"

namespace cli_test {

inline std::vector<std::string> Cli(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), NATWICK_CLI_BINARY);
    return arguments;
}

// Parses out as the one JSON object of --json: the object, a newline, nothing else.
inline ::testing::AssertionResult ParseOutput(const std::string& out, JsonObject* object)
{
    if (out.empty() || out.back() != '\n' || std::count(out.begin(), out.end(), '\n') != 1) {
        return ::testing::AssertionFailure() << "not one line: " << out;
    }
    std::string error;
    if (!ParseJsonObject(out, object, &error)) {
        return ::testing::AssertionFailure() << error << " in " << out;
    }
    return ::testing::AssertionSuccess();
}

inline std::string Text(const JsonObject& object, const std::string& key)
{
    const auto member = object.members.find(key);
    if (member == object.members.end() || member->second.kind != JsonValue::Kind::kString) {
        return "<no string " + key + ">";
    }
    return member->second.text;
}

inline long long Integer(const JsonObject& object, const std::string& key)
{
    const auto member = object.members.find(key);
    if (member == object.members.end() || !member->second.IsInteger()) {
        ADD_FAILURE() << "no integer " << key;
        return -99999;
    }
    return member->second.Integer();
}

inline bool IsNull(const JsonObject& object, const std::string& key)
{
    const auto member = object.members.find(key);
    return member != object.members.end() && member->second.kind == JsonValue::Kind::kNull;
}

}  // namespace cli_test
