// The CLI's command line: ParseOptions over any arguments, the input cut into
// arguments at each NUL byte (at most fuzz_support::kMaxArguments).
//
// Checks: a refusal says why and a success says nothing; the same arguments
// give the same result; accepted server texts are 1 to 254 characters with a
// port of 1 to 65535, bracketed ones without ']', others with no colon or at
// least two (a bare IPv6 address, on the default port); and the options of a
// success, written out again as arguments, read back as the same options.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"

namespace {

using natwick_cli::Options;
using natwick_cli::ParseOptions;
using natwick_cli::ParseResult;
using natwick_cli::ServerEndpoint;

bool SameEndpoint(const ServerEndpoint& first, const ServerEndpoint& second)
{
    return first.host == second.host && first.ipText == second.ipText &&
           first.port == second.port && first.bracketed == second.bracketed;
}

bool SameOptions(const Options& first, const Options& second)
{
    return first.showHelp == second.showHelp && first.showVersion == second.showVersion &&
           first.json == second.json && first.verbose == second.verbose &&
           first.report == second.report && first.server1AltPort == second.server1AltPort &&
           first.altPortGiven == second.altPortGiven && first.family == second.family &&
           first.localIp == second.localIp && SameEndpoint(first.server1, second.server1) &&
           SameEndpoint(first.server2, second.server2);
}

// An accepted server text, written out again in the form that reads back.
std::string EndpointText(const ServerEndpoint& endpoint, int defaultPort)
{
    // The text as given (a numeric address or a host name); the numeric
    // address is filled in later, after resolution.
    const std::string& ip = endpoint.host;
    FUZZ_CHECK(!ip.empty() && ip.size() <= natwick_cli::kMaxHostTextLength);
    FUZZ_CHECK(endpoint.ipText.empty());
    FUZZ_CHECK(endpoint.port >= 1 && endpoint.port <= 65535);
    const std::size_t colons = static_cast<std::size_t>(std::count(ip.begin(), ip.end(), ':'));
    if (endpoint.bracketed) {
        FUZZ_CHECK(ip.find(']') == std::string::npos);
        return "[" + ip + "]:" + std::to_string(endpoint.port);
    }
    FUZZ_CHECK(ip[0] != '[');
    FUZZ_CHECK(colons != 1);
    if (colons >= 2) {
        FUZZ_CHECK(endpoint.port == defaultPort);
        return ip;
    }
    return ip + ":" + std::to_string(endpoint.port);
}

std::vector<std::string> WrittenOut(const Options& options)
{
    std::vector<std::string> arguments;
    if (options.showHelp) {
        arguments.push_back("--help");
    }
    if (options.showVersion) {
        arguments.push_back("--version");
    }
    if (options.json) {
        arguments.push_back("--json");
    }
    if (options.verbose) {
        arguments.push_back("--verbose");
    }
    if (options.report) {
        arguments.push_back("--report");
    }
    if (options.altPortGiven) {
        FUZZ_CHECK(options.server1AltPort >= 0 && options.server1AltPort <= 65535);
        arguments.push_back("--alt-port=" + std::to_string(options.server1AltPort));
    }
    if (options.family != natwick_cli::IpFamily::kAny) {
        arguments.push_back(options.family == natwick_cli::IpFamily::kIpv4 ? "-4" : "-6");
    }
    if (!options.localIp.empty()) {
        FUZZ_CHECK(options.localIp.size() <= natwick_cli::kMaxIpTextLength);
        arguments.push_back("--local=" + options.localIp);
    }
    if (options.showHelp || options.showVersion) {
        return arguments;
    }
    arguments.push_back("--");
    arguments.push_back(EndpointText(options.server1, natwick_cli::kDefaultServer1Port));
    arguments.push_back(EndpointText(options.server2, natwick_cli::kDefaultServer2Port));
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> arguments = fuzz_support::ArgumentsOf(data, size);
    const ParseResult result = ParseOptions(arguments);
    const ParseResult again = ParseOptions(arguments);
    FUZZ_CHECK(result.ok == again.ok && result.error == again.error);
    FUZZ_CHECK(result.ok == result.error.empty());
    if (!result.ok) {
        return 0;
    }
    FUZZ_CHECK(SameOptions(result.options, again.options));
    const ParseResult reread = ParseOptions(WrittenOut(result.options));
    FUZZ_CHECK(reread.ok);
    FUZZ_CHECK(SameOptions(reread.options, result.options));
    return 0;
}
