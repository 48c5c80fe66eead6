#include "options.h"

#include <algorithm>
#include <iterator>

namespace natwick_cli {
namespace {

// Room for the longest IPv6 text in brackets, a colon and five digits.
constexpr std::size_t kMaxServerArgumentLength = kMaxIpTextLength + 2 + 1 + 5;

bool ParsePort(const std::string& text, int* port, std::string* error)
{
    const bool allDigits =
        !text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int value = allDigits ? std::stoi(text) : 0;
    if (value < 1 || value > 65535) {
        *error = "bad port \"" + text + "\": a port is a number from 1 to 65535";
        return false;
    }
    *port = value;
    return true;
}

bool ParseBracketed(const std::string& text, ServerEndpoint* endpoint, std::string* error)
{
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
        *error = "bad server address \"" + text + "\": missing ']'";
        return false;
    }
    endpoint->ipText = text.substr(1, close - 1);
    endpoint->bracketed = true;
    const std::string rest = text.substr(close + 1);
    if (rest.empty()) {
        return true;
    }
    if (rest[0] != ':') {
        *error = "bad server address \"" + text + "\": expected ':PORT' after ']'";
        return false;
    }
    return ParsePort(rest.substr(1), &endpoint->port, error);
}

struct Flag {
    const char* name;
    bool Options::*target;
};

constexpr Flag kSwitches[] = {
    {"--help", &Options::showHelp},       {"-h", &Options::showHelp},
    {"--version", &Options::showVersion}, {"--json", &Options::json},
    {"--verbose", &Options::verbose},     {"-v", &Options::verbose},
    {"--report", &Options::report},
};

// --alt-port N or --alt-port=N: a port, or 0 to skip the report's test to
// the first address's other port.
bool ParseAltPort(const std::vector<std::string>& arguments, std::size_t* index, Options* options,
                  std::string* error)
{
    const std::string& argument = arguments[*index];
    std::string value;
    if (argument == "--alt-port") {
        if (*index + 1 >= arguments.size()) {
            *error = "--alt-port needs a port";
            return false;
        }
        value = arguments[++*index];
    } else {
        value = argument.substr(11);
    }
    if (options->altPortGiven) {
        *error = "--alt-port given twice";
        return false;
    }
    options->altPortGiven = true;
    if (value == "0") {
        options->server1AltPort = 0;
        return true;
    }
    return ParsePort(value, &options->server1AltPort, error);
}

// Handles one argument that starts with '-'. index points at it and moves
// past a separate --local value.
bool ParseFlag(const std::vector<std::string>& arguments, std::size_t* index, Options* options,
               bool* localSeen, std::string* error)
{
    const std::string& argument = arguments[*index];
    const auto flag =
        std::find_if(std::begin(kSwitches), std::end(kSwitches),
                     [&argument](const Flag& candidate) { return argument == candidate.name; });
    if (flag != std::end(kSwitches)) {
        options->*flag->target = true;
        return true;
    }
    if (argument == "--alt-port" || argument.rfind("--alt-port=", 0) == 0) {
        return ParseAltPort(arguments, index, options, error);
    }
    std::string value;
    if (argument == "--local") {
        if (*index + 1 >= arguments.size()) {
            *error = "--local needs an IP address";
            return false;
        }
        value = arguments[++*index];
    } else if (argument.rfind("--local=", 0) == 0) {
        value = argument.substr(8);
    } else {
        *error = "unknown option \"" + argument + "\"";
        return false;
    }
    if (*localSeen) {
        *error = "--local given twice";
        return false;
    }
    if (value.empty() || value.size() > kMaxIpTextLength) {
        *error = "bad local address \"" + value + "\": expected a numeric IPv4 or IPv6 address";
        return false;
    }
    *localSeen = true;
    options->localIp = value;
    return true;
}

bool CheckServerCount(const std::vector<std::string>& servers, std::string* error)
{
    if (servers.size() < 2) {
        *error = servers.empty() ? "missing SERVER1 and SERVER2" : "missing SERVER2";
        return false;
    }
    if (servers.size() > 2) {
        *error = "too many arguments: \"" + servers[2] + "\"";
        return false;
    }
    return true;
}

}  // namespace

bool ParseServerEndpoint(const std::string& text, int defaultPort, ServerEndpoint* endpoint,
                         std::string* error)
{
    *endpoint = ServerEndpoint{};
    endpoint->port = defaultPort;
    if (text.empty() || text.size() > kMaxServerArgumentLength) {
        *error = "bad server address \"" + text + "\"";
        return false;
    }
    bool ok = true;
    const std::size_t colons = std::count(text.begin(), text.end(), ':');
    if (text[0] == '[') {
        ok = ParseBracketed(text, endpoint, error);
    } else if (colons == 1) {
        const std::size_t colon = text.find(':');
        endpoint->ipText = text.substr(0, colon);
        ok = ParsePort(text.substr(colon + 1), &endpoint->port, error);
    } else {
        endpoint->ipText = text;  // no colon, or a bare IPv6 address
    }
    if (ok && (endpoint->ipText.empty() || endpoint->ipText.size() > kMaxIpTextLength)) {
        *error = "bad server address \"" + text + "\"";
        ok = false;
    }
    return ok;
}

ParseResult ParseOptions(const std::vector<std::string>& arguments)
{
    ParseResult result;
    std::vector<std::string> servers;
    bool localSeen = false;
    bool optionsEnded = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            if (!ParseFlag(arguments, &index, &result.options, &localSeen, &result.error)) {
                return result;
            }
        } else {
            servers.push_back(argument);
        }
    }
    if (result.options.showHelp || result.options.showVersion) {
        result.ok = true;
        return result;
    }
    if (result.options.altPortGiven && !result.options.report) {
        result.error = "--alt-port belongs to --report";
        return result;
    }
    if (!CheckServerCount(servers, &result.error) ||
        !ParseServerEndpoint(servers[0], kDefaultServer1Port, &result.options.server1,
                             &result.error) ||
        !ParseServerEndpoint(servers[1], kDefaultServer2Port, &result.options.server2,
                             &result.error)) {
        return result;
    }
    result.ok = true;
    return result;
}

std::string UsageText()
{
    return "usage: natwick [--local IP] [--json] [--verbose] SERVER1[:PORT] SERVER2[:PORT]\n"
           "       natwick --report [--alt-port PORT] [--local IP] [--json] [--verbose]\n"
           "               SERVER1[:PORT] SERVER2[:PORT]\n"
           "\n"
           "Finds the kind of NAT or firewall between this host and a natwick detection\n"
           "server listening on two IP addresses, and the public IP address it reports.\n"
           "\n"
           "  SERVER1[:PORT]  the server's first address (port 3478 unless given)\n"
           "  SERVER2[:PORT]  the server's second address, with the server's primary port\n"
           "                  as on SERVER1 (port 3478 unless given)\n"
           "                  IPv6 addresses are written [addr]:port, or bare without a port\n"
           "  --local IP      bind to this local address (default: the address of the\n"
           "                  route to SERVER1)\n"
           "  --json          print one JSON object instead of text\n"
           "  --verbose       show the library's diagnostic lines on stderr\n"
           "  --report        the full report in about a second: the type, the public\n"
           "                  address and port, mapping and filtering (RFC 4787),\n"
           "                  hairpinning and port preservation\n"
           "  --alt-port PORT with --report: the server's other port on SERVER1\n"
           "                  (natwick-server's --alt-port, 3479 unless given; 0 skips\n"
           "                  that test)\n"
           "  --help          show this text\n"
           "  --version       show the version\n"
           "\n"
           "Give SERVER2 the server's primary port, not the port that answers change\n"
           "requests (natwick-server's --alt-port, 3479): the answer to the second test\n"
           "comes from that port, and a NAT that has seen it may give the third test a\n"
           "new public port, which reads as a symmetric NAT.\n"
           "\n"
           "Exit status: 0 when the detection ran, 1 when it failed, 2 for a usage error.\n";
}

}  // namespace natwick_cli
