/*
 * Turns the command line into a ParseResult: options, one or two server endpoints, and either ok
 * or the text of the first error met. ParseOptions walks the arguments once, hands those that
 * start with '-' to ParseFlag and collects the rest as servers; only after the walk does it check
 * which flags go together and parse the server texts. The parsing helpers share one convention:
 * they return false with the reason in *error, and the caller returns at once, so the first reason
 * is kept. The ...Requested functions stand apart from this path: they scan the raw arguments, so
 * that a caller can still learn the output mode when ParseOptions has failed. Nothing here
 * resolves a name or opens a socket.
 */
#include "cli/options.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace natwick_cli {
namespace {

// Room for the longest host name, a colon and five digits; an IPv6 text in
// brackets is shorter.
constexpr std::size_t kMaxServerArgumentLength = kMaxHostTextLength + 1 + 5;

// A port of 1..65535, or of 0..65535 where 0 has a meaning, which rangeText
// then says ("a port is a number from ..." follows "bad port").
bool ParsePortIn(const std::string& text, int lowest, const char* rangeText, int* port,
                 std::string* error)
{
    // The limit of five characters comes before std::stoi, so the largest value it can meet is
    // 99999 and it cannot throw for overflow. Signs and spaces are refused as non-digits, while
    // leading zeros pass: "00080" is port 80.
    const bool allDigits =
        !text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // -1 lies below either lowest value in use (0 or 1), so the one range test that follows
    // refuses both malformed text and numbers such as 70000.
    const int value = allDigits ? std::stoi(text) : -1;
    if (value < lowest || value > 65535) {
        *error = "bad port \"" + text + "\": a port is a number from " + rangeText;
        // *port is left untouched on failure, so a default stored there by the caller survives.
        return false;
    }
    *port = value;
    return true;
}

// The strict form for server ports: 0 is refused here, while --alt-port calls ParsePortIn itself
// to let 0 through.
bool ParsePort(const std::string& text, int* port, std::string* error)
{
    return ParsePortIn(text, 1, "1 to 65535", port, error);
}

// Expects text to start with '[', which ParseServerEndpoint has checked. "[::1]:3479" splits into
// host "::1" and rest ":3479", giving port 3479; "[::1]" leaves the default port that the caller
// stored. An empty host, as in "[]", is not refused here but by the caller's length check.
bool ParseBracketed(const std::string& text, ServerEndpoint* endpoint, std::string* error)
{
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
        *error = "bad server address \"" + text + "\": missing ']'";
        return false;
    }
    // close is at least 1, since '[' stands at 0, so close - 1 cannot wrap around; for "[]" it
    // gives the empty host.
    endpoint->host = text.substr(1, close - 1);
    // Makes the caller hold the host to the length of an IP text, even when it contains no colon.
    endpoint->bracketed = true;
    const std::string rest = text.substr(close + 1);
    if (rest.empty()) {
        return true;
    }
    // Catches text stuck to the bracket, such as "[::1]3479". A colon with nothing after it,
    // "[::1]:", passes this test and fails in ParsePort as an empty port.
    if (rest[0] != ':') {
        *error = "bad server address \"" + text + "\": expected ':PORT' after ']'";
        return false;
    }
    return ParsePort(rest.substr(1), &endpoint->port, error);
}

// Ties one spelling of a switch to the bool in Options that it turns on, so that two spellings can
// share a target.
struct Flag {
    const char* name;
    bool Options::*target;
};

// ParseFlag compares these by their whole text, so "--json=1" matches no entry and ends as an
// unknown option. A switch can only turn its field on, which makes repeating it harmless. Flags
// that take a value, and -4 and -6, which exclude each other, need code of their own in ParseFlag.
constexpr Flag kSwitches[] = {
    {"--help", &Options::showHelp},       {"-h", &Options::showHelp},
    {"--version", &Options::showVersion}, {"--json", &Options::json},
    {"--verbose", &Options::verbose},     {"-v", &Options::verbose},
    {"--report", &Options::report},       {"--lifetime", &Options::lifetime},
    {"--stun", &Options::stun},
};

// The value of a flag that takes one and may be given once: "NAME VALUE" or
// "NAME=VALUE". index points at the flag and moves past a separate value;
// given records that the flag was seen.
bool TakeFlagValue(const std::vector<std::string>& arguments, std::size_t* index,
                   const std::string& name, const char* needs, bool* given, std::string* value,
                   std::string* error)
{
    // The caller must have checked that this argument is name itself or starts with name and '=':
    // the branch for the joined form cuts off name.size() + 1 characters without looking at them.
    // The reference keeps naming the flag after *index has moved on.
    const std::string& argument = arguments[*index];
    if (argument == name) {
        // The next argument is taken as the value whatever it looks like: in "--max --json" the
        // value is "--json", which ParseMax then refuses as a number.
        if (*index + 1 >= arguments.size()) {
            *error = name + " needs " + needs;
            return false;
        }
        *value = arguments[++*index];
    } else {
        *value = argument.substr(name.size() + 1);
    }
    // The callers pass a field of Options as given, so the same bool that detects a repeat here
    // later tells ParseOptions that the flag was used at all.
    if (*given) {
        *error = name + " given twice";
        return false;
    }
    *given = true;
    return true;
}

// --alt-port N or --alt-port=N: a port, or 0 to skip the report's test to
// the first address's other port.
bool ParseAltPort(const std::vector<std::string>& arguments, std::size_t* index, Options* options,
                  std::string* error)
{
    std::string value;
    // && runs left to right, so value is filled before ParsePortIn reads it, and a failure in the
    // first call keeps its own message. server1AltPort changes only if both succeed.
    return TakeFlagValue(arguments, index, "--alt-port", "a port", &options->altPortGiven, &value,
                         error) &&
           ParsePortIn(value, 0, "0 to 65535 (0 skips the test to SERVER1's other port)",
                       &options->server1AltPort, error);
}

// --max SECONDS or --max=SECONDS: --lifetime's longest delay.
bool ParseMax(const std::vector<std::string>& arguments, std::size_t* index, Options* options,
              std::string* error)
{
    std::string value;
    // maxGiven is set as soon as a value is found, even a bad one; that does no harm, because a
    // bad value ends the whole parse below.
    if (!TakeFlagValue(arguments, index, "--max", "a number of seconds", &options->maxGiven, &value,
                       error)) {
        return false;
    }
    // Three digits are enough for the 600 that the usage text names as the highest value, and they
    // keep std::stoi from overflowing. A limit of four digits would need this 3 raised too. "0060"
    // is refused for its length, although it would read as 60.
    const bool allDigits =
        !value.empty() && value.size() <= 3 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    // As in ParsePortIn, -1 sends malformed text into the range test, so "abc" and "999" get the
    // same message.
    const int seconds = allDigits ? std::stoi(value) : -1;
    if (seconds < kMinLifetimeMaxSeconds || seconds > kMaxLifetimeMaxSeconds) {
        *error = "bad --max \"" + value + "\": the longest delay is a number of seconds from " +
                 std::to_string(kMinLifetimeMaxSeconds) + " to " +
                 std::to_string(kMaxLifetimeMaxSeconds);
        return false;
    }
    options->maxSeconds = seconds;
    return true;
}

// -4 or -6; the other one given too is refused, the same one again is not.
bool ParseFamily(const std::string& argument, Options* options, std::string* error)
{
    // Anything but "-4" counts as IPv6 here, so the caller must pass only these two spellings, as
    // ParseFlag does.
    const IpFamily family = argument == "-4" ? IpFamily::kIpv4 : IpFamily::kIpv6;
    // kAny means that neither flag has been seen yet. "-4 -4" passes because the family is equal;
    // "-4 -6" fails on the second flag.
    if (options->family != IpFamily::kAny && options->family != family) {
        *error = "-4 and -6 exclude each other";
        return false;
    }
    options->family = family;
    return true;
}

// Handles one argument that starts with '-'. index points at it and moves
// past a separate --local value.
bool ParseFlag(const std::vector<std::string>& arguments, std::size_t* index, Options* options,
               bool* localSeen, std::string* error)
{
    // Tries the plain switches first, then the flags with values, then the family, and treats what
    // is left as --local or an unknown option. Bound before *index can move, so it stays on the
    // flag rather than on its value.
    const std::string& argument = arguments[*index];
    const auto flag =
        std::find_if(std::begin(kSwitches), std::end(kSwitches),
                     [&argument](const Flag& candidate) { return argument == candidate.name; });
    if (flag != std::end(kSwitches)) {
        // The table holds a pointer to a member, so this sets the matching field in the caller's
        // Options.
        options->*flag->target = true;
        return true;
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test. The '='
    // belongs to the prefix, so "--alt-portal" is not taken for this flag and is reported as
    // unknown.
    if (argument == "--alt-port" || argument.rfind("--alt-port=", 0) == 0) {
        return ParseAltPort(arguments, index, options, error);
    }
    if (argument == "--max" || argument.rfind("--max=", 0) == 0) {
        return ParseMax(arguments, index, options, error);
    }
    if (argument == "-4" || argument == "-6") {
        return ParseFamily(argument, options, error);
    }
    // --local is the one value flag read without TakeFlagValue: its seen mark is a local of
    // ParseOptions, not a field of Options. Otherwise it behaves alike, with both forms accepted
    // and a second use refused.
    std::string value;
    if (argument == "--local") {
        if (*index + 1 >= arguments.size()) {
            *error = "--local needs an IP address";
            return false;
        }
        value = arguments[++*index];
    } else if (argument.rfind("--local=", 0) == 0) {
        // 8 is the length of "--local=". "--local=" with nothing after it gives an empty value,
        // which the check below refuses.
        value = argument.substr(8);
    } else {
        *error = "unknown option \"" + argument + "\"";
        return false;
    }
    if (*localSeen) {
        *error = "--local given twice";
        return false;
    }
    // Only an empty or overlong text is refused at this point; whether the rest is a numeric
    // address is not decided by the parser. RunRequestedMode passes the options on to
    // CheckAddresses before it uses them.
    if (value.empty() || value.size() > kMaxIpTextLength) {
        *error = "bad local address \"" + value + "\": expected a numeric IPv4 or IPv6 address";
        return false;
    }
    *localSeen = true;
    options->localIp = value;
    return true;
}

// Must run before servers[0] and servers[1] are read, since it is what guarantees that both exist.
// Of several surplus arguments it names the first.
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

// --lifetime and --stun take one server; the second is that one again, so
// that the address checks and the resolver serve it as they serve two.
ParseResult ParseOneServer(const std::vector<std::string>& servers, ParseResult result)
{
    // Refers into result instead of copying it, so it stays valid while result.options is filled
    // below.
    const Options& options = result.options;
    // ParseOptions comes here for --lifetime or --stun, so this pair is always caught, with or
    // without --stun. --stun together with --report is allowed and goes on.
    if (options.lifetime && options.report) {
        result.error = "--lifetime and --report exclude each other";
        return result;
    }
    // With --stun a second server is a likely habit from the two-address form, so its message says
    // why none is wanted instead of only counting arguments.
    if (servers.size() > 1) {
        result.error = options.stun ? "--stun takes one SERVER, whose answers give its other "
                                      "address: no SERVER2 \"" +
                                          servers[1] + "\""
                                    : "too many arguments: \"" + servers[1] + "\"";
        return result;
    }
    // Guards the read of servers[0] below.
    if (servers.empty()) {
        result.error = "missing SERVER";
        return result;
    }
    // The port used only when the argument names none: "--stun host:5000" gets 5000 whichever
    // default applies.
    const int defaultPort = options.stun ? kDefaultStunPort : kDefaultServer1Port;
    if (!ParseServerEndpoint(servers[0], defaultPort, &result.options.server1, &result.error)) {
        return result;
    }
    // Copied after the parse, so the port comes along: for "host:5000" both endpoints hold host
    // and 5000. Copying any earlier would leave server2 without the address.
    result.options.server2 = result.options.server1;
    result.ok = true;
    return result;
}

}  // namespace

namespace {

// True when flag stands among the options (before any "--"), whether or not
// the arguments are valid otherwise.
bool FlagRequested(const std::vector<std::string>& arguments, const std::string& flag)
{
    // Main needs this scan because ParseOptions stops at the first bad argument. For "--bogus
    // --json" it returns with options.json still false, yet the scan finds --json and the usage
    // error is printed as an object as well.
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (arguments[index] == "--") {
            return false;
        }
        // An exact comparison, as in ParseFlag's switch table, so "--json=1" does not count as a
        // request.
        if (arguments[index] == flag) {
            return true;
        }
        // In "--local --json" ParseFlag takes "--json" as the address, so it must not count as a
        // switch here either. The joined forms, such as "--max=60", carry their value with them
        // and need no skip.
        if (arguments[index] == "--local" || arguments[index] == "--max") {
            ++index;  // its value, whatever it is
        }
    }
    return false;
}

}  // namespace

// Decides whether a usage error prints an object on standard output besides the text on stderr.
bool JsonRequested(const std::vector<std::string>& arguments)
{
    return FlagRequested(arguments, "--json");
}

// ModeRequested asks this only after LifetimeRequested, so for "--report --lifetime", which is
// refused, the error object has the lifetime keys.
bool ReportRequested(const std::vector<std::string>& arguments)
{
    return FlagRequested(arguments, "--report");
}

// Asked first when the keys of a usage error's object are chosen; it wins over --report.
bool LifetimeRequested(const std::vector<std::string>& arguments)
{
    return FlagRequested(arguments, "--lifetime");
}

// Carried into the Options that UsageError builds for its object, independently of the mode, since
// --stun combines with any of the three.
bool StunRequested(const std::vector<std::string>& arguments)
{
    return FlagRequested(arguments, "--stun");
}

bool ParseServerEndpoint(const std::string& text, int defaultPort, ServerEndpoint* endpoint,
                         std::string* error)
{
    *endpoint = ServerEndpoint{};
    // Stored before any parsing, because ParsePort and ParseBracketed write the port only when the
    // text holds a valid one.
    endpoint->port = defaultPort;
    // The test for empty text also protects the read of text[0] below.
    if (text.empty() || text.size() > kMaxServerArgumentLength) {
        *error = "bad server address \"" + text + "\"";
        return false;
    }
    bool ok = true;
    // The number of colons tells the forms apart: none is a name or an IPv4 address, one separates
    // host and port, more mean a bare IPv6 address. So "::1:3479" is read whole as an address with
    // the default port. The bracket test has to come first: "[::1]:3479" has three colons and
    // would otherwise count as bare.
    const std::size_t colons = std::count(text.begin(), text.end(), ':');
    if (text[0] == '[') {
        ok = ParseBracketed(text, endpoint, error);
    } else if (colons == 1) {
        // ":3479" gives an empty host, which is refused below; "host:" gives an empty port, which
        // ParsePort refuses.
        const std::size_t colon = text.find(':');
        endpoint->host = text.substr(0, colon);
        ok = ParsePort(text.substr(colon + 1), &endpoint->port, error);
    } else {
        endpoint->host = text;  // no colon, or a bare IPv6 address
    }
    // Only a host name may be longer than an IP text; a name has no colon.
    const bool nameAllowed = !endpoint->bracketed && endpoint->host.find(':') == std::string::npos;
    // Brackets or a colon in the host rule out a name, so such a text gets the shorter limit even
    // if the whole argument passed the first length check.
    const std::size_t maxLength = nameAllowed ? kMaxHostTextLength : kMaxIpTextLength;
    // ok is tested first so that a more exact message, such as one about a bad port, is not
    // overwritten by this general one.
    if (ok && (endpoint->host.empty() || endpoint->host.size() > maxLength)) {
        *error = "bad server address \"" + text + "\"";
        ok = false;
    }
    // On failure the endpoint may be partly filled, for example with the host but the default
    // port; callers must not use it then.
    return ok;
}

ParseResult ParseOptions(const std::vector<std::string>& arguments)
{
    // Returned early on each error with ok not set; ok becomes true only for help or version and
    // after the last server has been parsed.
    ParseResult result;
    std::vector<std::string> servers;
    bool localSeen = false;
    bool optionsEnded = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        // Only the first "--" is dropped. Whatever follows counts as a server, including a second
        // "--" or a text that starts with '-'. A lone "-" is also a server text, since ParseFlag
        // gets only arguments longer than one character.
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
    // Comes before the checks on combinations and servers, so "natwick --help" succeeds with no
    // server given. A bad flag has already returned from the loop, though: "--help --bogus" is an
    // error.
    if (result.options.showHelp || result.options.showVersion) {
        result.ok = true;
        return result;
    }
    // Stands before the --report test: "--stun --report --alt-port 3479" would pass that one, and
    // "--stun --alt-port 3479" would get advice to add --report, which would not help.
    if (result.options.altPortGiven && result.options.stun) {
        result.error =
            "--alt-port does not go with --stun: the STUN server's answers give its "
            "other address and port";
        return result;
    }
    // Tests that the flag was given, not its value, so "--alt-port 3479" without --report is
    // refused even though 3479 is the port used by default.
    if (result.options.altPortGiven && !result.options.report) {
        result.error = "--alt-port belongs to --report";
        return result;
    }
    if (result.options.maxGiven && !result.options.lifetime) {
        result.error = "--max belongs to --lifetime";
        return result;
    }
    // Either flag alone is enough to come here. result is moved away, so it must not be read after
    // this call.
    if (result.options.lifetime || result.options.stun) {
        return ParseOneServer(servers, std::move(result));
    }
    // The order matters: || stops at the first failure, so the count is known to be two before
    // servers[0] and servers[1] are read, and a fault in SERVER1 is reported before one in
    // SERVER2.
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

// UsageError prints only the text up to the first newline after a usage error, so the first line
// has to make sense alone as a synopsis.
std::string UsageText()
{
    // Adjacent literals join into one string, so each line needs its own "\n". The ports, the
    // range 2 to 600 with its default of 300, and the exit codes are typed in by hand: a change to
    // the constants behind them, such as kMaxLifetimeMaxSeconds here or kExitNoServer in main.cpp,
    // does not reach this text by itself.
    return "Usage: natwick [--local IP] [--json] [--verbose] SERVER1[:PORT] SERVER2[:PORT]\n"
           "       natwick --report [--alt-port PORT] [--local IP] [--json] [--verbose]\n"
           "               SERVER1[:PORT] SERVER2[:PORT]\n"
           "       natwick --lifetime [--max SECONDS] [--local IP] [--json] [--verbose]\n"
           "               SERVER[:PORT]\n"
           "       natwick --stun [--report | --lifetime [--max SECONDS]] [--local IP]\n"
           "               [--json] [--verbose] SERVER[:PORT]\n"
           "\n"
           "Finds the kind of NAT or firewall between this host and a natwick detection\n"
           "server listening on two IP addresses, the public IP address it reports, and\n"
           "what the kind means for direct (peer-to-peer) connections.\n"
           "\n"
           "  SERVER1[:PORT]  the server's first address (port 3478 unless given)\n"
           "  SERVER2[:PORT]  the server's second address, with the server's primary port\n"
           "                  as on SERVER1 (port 3478 unless given)\n"
           "  --local IP      bind to this numeric local address (default: the address of\n"
           "                  the route to SERVER1); not a wildcard such as 0.0.0.0 or ::\n"
           "  -4, -6          use IPv4 only, or IPv6 only (default: as the servers'\n"
           "                  addresses allow, see below)\n"
           "  --json          print one JSON object instead of text, errors included\n"
           "  -v, --verbose   show the library's diagnostic lines on stderr\n"
           "  --report        the full report in about a second: the type, the public\n"
           "                  address and port, mapping and filtering (RFC 4787),\n"
           "                  hairpinning and port preservation\n"
           "  --alt-port PORT with --report: the server's other port on SERVER1\n"
           "                  (natwick-server's --alt-port, 3479 unless given; 0 skips\n"
           "                  that test)\n"
           "  --lifetime      how long this host's mapping (or a firewall's pinhole)\n"
           "                  stays open while nothing is sent on it, measured against\n"
           "                  one natwick-server in about --max seconds\n"
           "  --max SECONDS   with --lifetime: the longest idle time tried, 2 to 600\n"
           "                  (default 300)\n"
           "  --stun          ask a STUN server (RFC 5780 or RFC 3489) at one address\n"
           "                  and port (3478 unless given) instead of a natwick-server:\n"
           "                  the type, with --report the report, with --lifetime the\n"
           "                  lifetime\n"
           "  -h, --help      show this text\n"
           "  --version       show the version\n"
           "\n"
           "SERVER1 and SERVER2 are host names or numeric addresses; IPv6 addresses are\n"
           "written [addr]:port, or bare without a port. Host names are resolved by the\n"
           "system. The family used is the first one, in the order of SERVER1's\n"
           "addresses, that SERVER2 has too, that -4, -6 and --local allow, and in which\n"
           "a route leads to SERVER1; then SERVER1's first address of it with a route\n"
           "and SERVER2's first address of it are used. The output names the addresses\n"
           "used (\"Servers:\" in text, \"server1\" and \"server2\" in JSON).\n"
           "\n"
           "Give SERVER2 the server's primary port, not the port that answers change\n"
           "requests (natwick-server's --alt-port, 3479): the answer to the second test\n"
           "comes from that port, and a NAT that has seen it may give the third test a\n"
           "new public port, which reads as a symmetric NAT.\n"
           "\n"
           "When no answer comes at all (UDP blocked), natwick, with or without --report,\n"
           "sends one more request to SERVER1 and waits 300 ms: if SERVER1's host reports\n"
           "that nothing listens on that port, it says so and exits with status 3.\n"
           "\n"
           "--lifetime opens one socket per rung of a ladder of idle times (a 1 s\n"
           "control, then 5, 10, 15, 20, 30, 45, 60, 90, 120, 180, 240, 300 s, ... up\n"
           "to --max) and asks the server, from each, to answer once after that long;\n"
           "the sockets then stay silent, so an answer arrives only if the mapping\n"
           "survived that long idle. All rungs run at once: the measurement takes --max\n"
           "plus about three seconds, with a progress line on a terminal and, on\n"
           "Ctrl-C, the bracket known so far. The result is a bracket: the mapping\n"
           "survived the longest rung answered and was gone after the next one. A\n"
           "keepalive timer must fire more often than the lower figure; natwick\n"
           "suggests 0.8 times it. \"Every rung answered\" means the lifetime is longer\n"
           "than --max. When the 1 s control goes unanswered natwick says \"server does\n"
           "not measure lifetimes, or refused\" and gives no figure, since an old\n"
           "server's silence looks exactly like an expired mapping. \"Consistent: no\"\n"
           "means a shorter rung was lost while a longer one answered: loss, or a NAT\n"
           "that does not expire mappings by idle time alone.\n"
           "\n"
           "--stun SERVER[:PORT] runs the same tests and the same decision against any\n"
           "STUN server, from its one address: the server's first answer names its\n"
           "other address (OTHER-ADDRESS in RFC 5780, CHANGED-ADDRESS in RFC 3489),\n"
           "where the change tests go. A server that names none, names an address that\n"
           "is not an ordinary one, or ignores change requests is read as far as one\n"
           "address allows (status NAT_STUN_ONE_ADDRESS, exit status 0): never as a\n"
           "full cone. The output names the protocol that answered (\"Server:\" in\n"
           "text) and the other address (\"Other address:\"). --stun --lifetime needs\n"
           "RFC 5780's RESPONSE-PORT, which an RFC 3489 server such as stund lacks:\n"
           "\"the server does not support RESPONSE-PORT\" (NAT_ERR_STUN_NO_RESPONSE_PORT).\n"
           "natwick-server answers STUN on its ports too; against one on this host:\n"
           "  natwick --stun --report 127.0.0.1\n"
           "\n"
           "The JSON object has the keys type, type_code, p2p, public_ip, local_ip,\n"
           "server1, server2, status, status_name and elapsed_ms, and error when\n"
           "something failed; with --report type, type_code, p2p, public_ip,\n"
           "public_port, local_ip, local_port, server1, server2, mapping, filtering,\n"
           "hairpinning, port_preservation, round_trips, round_trips_lost (the loss the\n"
           "report measured: of the round trips it counted, those that lost the\n"
           "request or its answer), port_allocation, port_step, status, status_name and\n"
           "elapsed_ms, and error likewise. Keys that are not known are null; an\n"
           "interrupt prints the object too, with error \"interrupted\".\n"
           "port_allocation is preserved, one_port, sequential, random or unknown;\n"
           "port_step, the step between the ports of new mappings, is null unless it\n"
           "is sequential.\n"
           "With --lifetime: lower_s, upper_s (null: every rung answered), keepalive_ms,\n"
           "untranslated, inconsistent, rungs, rungs_answered, public_ip, public_port,\n"
           "local_ip, local_port, server, status, status_name and elapsed_ms, and error\n"
           "likewise; an interrupt prints the keys known so far with error\n"
           "\"interrupted\".\n"
           "With --stun server2 is null (no SERVER2 is given), and after it come\n"
           "protocol (rfc5780, rfc3489, or null when nothing answered), stun_other (the\n"
           "other address that the server named, ADDRESS:PORT, or null) and\n"
           "stun_other_reason (null when the change tests used it, else none, self,\n"
           "refused, same_ip, silent or ignored); with --stun --lifetime protocol\n"
           "follows server.\n"
           "In every mode status is the library's status code, an integer (0 for\n"
           "NAT_OK, negative for an error), and status_name the name of its constant\n"
           "(\"NAT_OK\", \"NAT_ERR_LIFETIME_UNMEASURED\"); both are null when no call\n"
           "of the library returned one.\n"
           "p2p is direct, hole_punching, hole_punching_except_symmetric,\n"
           "relay_for_port_restricted_and_symmetric, no_udp or unknown.\n"
           "\n"
           "Exit status:\n"
           "  0    the detection, the report or the lifetime ran (UDP blocked included,\n"
           "       and a STUN server read from one address)\n"
           "  1    the detection, the report or the lifetime failed, or could not start\n"
           "       (a server name that does not resolve, no route to SERVER1, a server\n"
           "       that does not measure lifetimes or refused them, busy, a STUN server\n"
           "       without RESPONSE-PORT)\n"
           "  2    usage error\n"
           "  3    UDP blocked, and nothing listens at SERVER1's address and port\n"
           "  4    write error: the output (the result, the JSON object, --help) did\n"
           "       not all reach standard output (a full disk, a closed descriptor);\n"
           "       natwick says why on stderr, whatever the outcome was\n"
           "  129  hung up (SIGHUP: the terminal or the session went away)\n"
           "  130  interrupted (Ctrl-C, SIGINT)\n"
           "  143  terminated (SIGTERM)\n"
           "SIGHUP, SIGINT and SIGTERM end natwick at once, after the object with\n"
           "--json; a signal ignored when natwick started (nohup) stays ignored.\n";
}

}  // namespace natwick_cli
