// natwick-server's command line: ParseArguments over any arguments after the
// program name, the input cut into arguments at each NUL byte (at most
// fuzz_support::kMaxArguments).
//
// Checks: the same arguments give the same result; an accepted invocation
// to serve keeps every number within its bounds and its settled options
// consistent; and it, written out again as --flag=VALUE arguments, reads
// back as the same invocation.
#include <string>
#include <vector>

#include "address_text.h"
#include "fuzz_support.h"
#include "server/arguments.h"
#include "server/config.h"

namespace {

// Compares by value the settings listed here, for both the repeated parse and the written-out one.
// A setting added to ServerConfig has to be added here as well, or a difference in it passes both
// checks.
bool SameServer(const ServerConfig& first, const ServerConfig& second)
{
    return first.primary == second.primary && first.secondary == second.secondary &&
           first.port == second.port && first.altPort == second.altPort &&
           first.workers == second.workers && first.batch == second.batch &&
           first.rateLimit == second.rateLimit && first.ratePerSecond == second.ratePerSecond &&
           first.rateBurst == second.rateBurst && first.sourceTableSize == second.sourceTableSize &&
           first.verbose == second.verbose;
}

// The action and the error text count too, so command lines that are refused or that ask for
// something other than serving are also held to one result.
bool SameInvocation(const Invocation& first, const Invocation& second)
{
    const ServeOptions& a = first.options;
    const ServeOptions& b = second.options;
    return first.action == second.action && first.error == second.error &&
           SameServer(a.server, b.server) && a.timestamps == b.timestamps &&
           a.statsInterval == b.statsInterval && a.logStats == b.logStats &&
           a.metricsFile == b.metricsFile && a.metricsListen == b.metricsListen;
}

// An invocation to serve as arguments that ask for exactly it.
std::vector<std::string> WrittenOut(const Invocation& invocation)
{
    const ServeOptions& options = invocation.options;
    const ServerConfig& server = options.server;
    // These seven are written even when they equal a default, so the second parse takes them from
    // the text. Joining flag and value with = keeps each pair one argument, whatever characters
    // the value holds.
    std::vector<std::string> arguments = {"--primary=" + server.primary,
                                          "--secondary=" + server.secondary,
                                          "--port=" + std::to_string(server.port),
                                          "--alt-port=" + std::to_string(server.altPort),
                                          "--workers=" + std::to_string(server.workers),
                                          "--batch=" + std::to_string(server.batch),
                                          "--rate-table=" + std::to_string(server.sourceTableSize)};
    // With limiting off, the rate and burst are not written, yet SameServer still compares them.
    // The round trip therefore holds only if --no-rate-limit alone settles them to the values the
    // first parse left.
    if (server.rateLimit) {
        arguments.push_back("--rate-limit=" + std::to_string(server.ratePerSecond));
        arguments.push_back("--rate-burst=" + std::to_string(server.rateBurst));
    } else {
        arguments.push_back("--no-rate-limit");
    }
    if (server.verbose) {
        arguments.push_back("--verbose");
    }
    if (options.timestamps) {
        arguments.push_back("--timestamps");
    }
    // Written only if the command line gave it. With a metrics file and no interval flag,
    // statsInterval is at least 1 but logStats is false; writing the flag would make the second
    // parse see a given interval and turn logStats on.
    if (invocation.intervalGiven) {
        arguments.push_back("--stats-interval=" + std::to_string(options.statsInterval));
    }
    // An empty path or listen text stands for an option that is not set, so no flag is written for
    // it.
    if (!options.metricsFile.empty()) {
        arguments.push_back("--metrics-file=" + options.metricsFile);
    }
    if (!options.metricsListen.empty()) {
        arguments.push_back("--metrics-listen=" + options.metricsListen);
    }
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> arguments = fuzz_support::ArgumentsOf(data, size);
    const Invocation parsed = ParseArguments(arguments);
    // A second parse of the same vector shows any result that depends on state kept from the first
    // call.
    FUZZ_CHECK(SameInvocation(parsed, ParseArguments(arguments)));
    // The bounds below are promised only for an accepted invocation to serve; others end here,
    // after the repeat check.
    if (!parsed.error.empty() || parsed.action != Invocation::Action::kServe) {
        return 0;
    }
    const ServeOptions& options = parsed.options;
    const ServerConfig& server = options.server;
    FUZZ_CHECK(server.workers >= 1 && server.workers <= kMaxWorkers);
    FUZZ_CHECK(server.batch >= 1 && server.batch <= kMaxBatch);
    FUZZ_CHECK(server.sourceTableSize >= 1 && server.sourceTableSize <= kMaxSourceTableSize);
    // Rate and burst need to be at least 1 only while limiting is on.
    FUZZ_CHECK(!server.rateLimit || (server.ratePerSecond >= 1 && server.rateBurst >= 1));
    FUZZ_CHECK(options.statsInterval <= kMaxStatsInterval);
    FUZZ_CHECK(options.metricsFile.empty() || options.statsInterval >= 1);
    // An interval of 0, even when given, logs no statistics, and neither does one settled without
    // its flag.
    FUZZ_CHECK(options.logStats == (options.statsInterval > 0 && parsed.intervalGiven));
    FUZZ_CHECK(options.metricsFile.size() <= kMaxPathLength);
    OSAL_Inet_Addr listen;
    // The parsed endpoint is not used further; only whether the text parses matters, and an empty
    // text is not tried.
    FUZZ_CHECK(options.metricsListen.empty() || ParseEndpointText(options.metricsListen, &listen));
    const Invocation reread = ParseArguments(WrittenOut(parsed));
    FUZZ_CHECK(reread.error.empty() && reread.action == Invocation::Action::kServe);
    FUZZ_CHECK(SameServer(reread.options.server, server));
    FUZZ_CHECK(reread.options.metricsFile == options.metricsFile &&
               reread.options.statsInterval == options.statsInterval &&
               reread.options.timestamps == options.timestamps &&
               reread.options.metricsListen == options.metricsListen);
    return 0;
}
