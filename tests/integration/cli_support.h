// What the CLI tests share: the client's command line, reading its one JSON
// object and the keys it has, and naming the cases of a table. The test
// target defines NATWICK_CLI_BINARY.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "integration/cli_json.h"

namespace cli_test {

// A case of a table, named by its first field: CaseName gives GoogleTest the
// name of the test, and PrintTo prints it for the case. PrintTo is a friend
// that the case finds through this base: a free template would match as well
// as GoogleTest's own PrintTo, and neither would be chosen.
template <typename Case>
struct NamedCase {
    const char* name;

    friend void PrintTo(const Case& testCase, std::ostream* os) { *os << testCase.name; }
};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& testInfo)
{
    return testInfo.param.name;
}

// A command line that the client refuses, and the reason it gives.
struct UsageCase : NamedCase<UsageCase> {
    std::vector<std::string> arguments;
    const char* reason;
};

inline bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The keys of a detection's object (natwick --json), in order.
inline const std::vector<std::string> kSuccessKeys = {
    "type",    "type_code", "p2p",    "public_ip",   "local_ip",
    "server1", "server2",   "status", "status_name", "elapsed_ms"};
// A failure keeps the keys of a success, the unknown ones null, plus its
// message; so does a UDP blocked result with nothing listening.
inline const std::vector<std::string> kFailureKeys = {
    "type",    "type_code", "p2p",         "public_ip", "local_ip",  "server1",
    "server2", "status",    "status_name", "error",     "elapsed_ms"};

// The keys of the report's object (natwick --report --json), in order.
inline const std::vector<std::string> kReportKeys = {"type",
                                                     "type_code",
                                                     "p2p",
                                                     "public_ip",
                                                     "public_port",
                                                     "local_ip",
                                                     "local_port",
                                                     "server1",
                                                     "server2",
                                                     "mapping",
                                                     "filtering",
                                                     "hairpinning",
                                                     "port_preservation",
                                                     "round_trips",
                                                     "round_trips_lost",
                                                     "port_allocation",
                                                     "port_step",
                                                     "status",
                                                     "status_name",
                                                     "elapsed_ms"};

// The keys of an object with an error: the error comes before elapsed_ms.
inline std::vector<std::string> WithError(std::vector<std::string> keys)
{
    keys.insert(keys.end() - 1, "error");
    return keys;
}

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
