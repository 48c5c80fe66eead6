// The command line of natwick-server: its flags and their values.
#include "server/arguments.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "address_text.h"

namespace {

// The cores in this process's CPU affinity, as nproc counts them; 0 when the
// system cannot say. The set grows until it holds every CPU the kernel knows.
unsigned AllowedCores()
{
    // Tries sizes 1024, 2048 and so on up to 1048576. The kernel answers EINVAL when the set is
    // too small for its own CPU mask, and only that answer leads to another round.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) {
            return 0;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int result = sched_getaffinity(0, bytes, set);
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        // errno means something only after a failed call, so result is tested first. Any failure
        // other than EINVAL ends the search with a count of 0, which the caller treats as unknown.
        if (result == 0 || errno != EINVAL) {
            return static_cast<unsigned>(count);
        }
    }
    return 0;
}

}  // namespace

unsigned DefaultWorkers()
{
    unsigned cores = AllowedCores();
    if (cores == 0) {
        // The affinity mask comes first because a process limited to 2 of 64 CPUs should start 2
        // workers, not 64. hardware_concurrency may itself return 0, hence the second test.
        cores = std::thread::hardware_concurrency();
    }
    if (cores == 0) {
        return 1;
    }
    return cores < kMaxWorkers ? cores : kMaxWorkers;
}

namespace {

// Accepts plain decimal digits between low and high, both included. *value is written only on
// success, so a caller's variable keeps its old content after a failure.
bool ParseNumber(const std::string& text, unsigned long low, unsigned long high,
                 unsigned long* value)
{
    // strtoul alone would skip leading spaces and take a sign, turning "-1" into a huge number.
    // Requiring a digit first rules out both, and the empty string too.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // strtoul sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    // Three ways to fail: too many digits set errno, "80x" leaves end at the x, and 65536 for
    // --port parses well but exceeds high.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// A separate argument that begins with "--" is the next option, never the
// value of the one before; "--port=--x" still passes "--x" as the value.
bool IsOption(const std::string& argument)
{
    return argument.rfind("--", 0) == 0;
}

// What a numeric flag accepts, and what it is called in a message.
struct NumberFlag {
    const char* name;
    unsigned long low;
    unsigned long high;
    const char* what;
};

// The one table behind recognising, range-checking and describing numeric flags. A new row also
// needs its own branch in ApplyNumber, whose last else would otherwise store the number as the
// statistics interval.
const NumberFlag kNumberFlags[] = {
    {"--port", 0, 65535, "a port number"},
    {"--alt-port", 0, 65535, "a port number"},
    {"--workers", 1, kMaxWorkers, "a number"},
    {"--batch", 1, kMaxBatch, "a number"},
    {"--rate-limit", 1, kMaxRatePerSecond, "requests a second"},
    {"--rate-burst", 1, kMaxRateBurst, "a number of requests"},
    {"--rate-table", 1, kMaxSourceTableSize, "a number of sources"},
    {"--stats-interval", 0, kMaxStatsInterval, "seconds"},
    {"--max-delay", 1, kMaxDelayLimit, "seconds"},
    {"--max-pending", 1, kMaxPendingLimit, "a number of answers"},
    {"--max-pending-per-source", 1, kMaxPendingLimit, "a number of answers"},
    {"--max-pending-per-prefix", 1, kMaxPendingLimit, "a number of answers"},
};

const NumberFlag* FindNumberFlag(const std::string& name)
{
    const auto* flag = std::find_if(std::begin(kNumberFlags), std::end(kNumberFlags),
                                    [&name](const NumberFlag& each) { return name == each.name; });
    return flag == std::end(kNumberFlags) ? nullptr : flag;
}

// Stores a number that ParseNumber has already held to the flag's range, which is why the
// narrowing casts are made without a check: a port is at most 65535 and fits uint16_t. A repeated
// flag overwrites the earlier value.
void ApplyNumber(const std::string& name, unsigned long number, Invocation* invocation)
{
    ServerConfig& config = invocation->options.server;
    if (name == "--port" || name == "--alt-port") {
        (name == "--port" ? config.port : config.altPort) = static_cast<uint16_t>(number);
    } else if (name == "--workers" || name == "--batch") {
        (name == "--workers" ? config.workers : config.batch) = static_cast<unsigned>(number);
    } else if (name == "--rate-limit" || name == "--rate-burst") {
        (name == "--rate-limit" ? config.ratePerSecond : config.rateBurst) =
            static_cast<uint32_t>(number);
        // Remembered apart from the value so that Settle can tell a limit the user typed from a
        // default when --no-rate-limit is also there.
        invocation->rateGiven = true;
    } else if (name == "--rate-table") {
        config.sourceTableSize = number;
    } else if (name == "--max-delay") {
        config.maxDelaySeconds = static_cast<uint32_t>(number);
    } else if (name == "--max-pending" || name == "--max-pending-per-source") {
        (name == "--max-pending" ? config.maxPending : config.maxPendingPerSource) = number;
    } else if (name == "--max-pending-per-prefix") {
        config.maxPendingPerPrefix = number;
    } else {
        // Reached by --stats-interval, the one table name without a branch above. intervalGiven is
        // set even for 0, so Settle can tell an explicit 0 from a flag that was left out.
        invocation->options.statsInterval = static_cast<unsigned>(number);
        invocation->intervalGiven = true;
    }
}

// Applies one flag that takes a value; false with a message when it is bad.
bool ApplyValueFlag(const std::string& name, const std::string& value, Invocation* invocation)
{
    ServeOptions& options = invocation->options;
    // The text is stored as it came, with no check of its form at this point.
    if (name == "--primary" || name == "--secondary") {
        (name == "--primary" ? options.server.primary : options.server.secondary) = value;
        return true;
    }
    if (name == "--metrics-file") {
        if (value.empty() || value.size() > kMaxPathLength) {
            // Only the first 64 bytes are quoted, which keeps the message short when the value was
            // refused for its length.
            invocation->error = "bad --metrics-file '" + value.substr(0, 64) +
                                "': expected a file name of 1 to " +
                                std::to_string(kMaxPathLength) + " bytes";
            return false;
        }
        options.metricsFile = value;
        return true;
    }
    if (name == "--metrics-listen") {
        // The parsed address serves only as a check and is dropped; the option keeps the text.
        OSAL_Inet_Addr address;
        if (!ParseEndpointText(value, &address)) {
            invocation->error = "bad --metrics-listen '" + value.substr(0, 64) +
                                "': expected ADDRESS:PORT, as 127.0.0.1:9464 or [::1]:9464";
            return false;
        }
        options.metricsListen = value;
        return true;
    }
    const NumberFlag* flag = FindNumberFlag(name);
    unsigned long number = 0;
    // flag is not tested for null: ParseArguments calls this function only after IsValueFlag, and
    // the names that are not in the table have returned above. A new text flag must likewise
    // return before this point.
    if (!ParseNumber(value, flag->low, flag->high, &number)) {
        invocation->error = "bad " + name + " '" + value + "': expected " + flag->what + " " +
                            std::to_string(flag->low) + " to " + std::to_string(flag->high);
        return false;
    }
    ApplyNumber(name, number, invocation);
    return true;
}

// Applies a flag without a value; false when name is none.
bool ApplySwitch(const std::string& name, Invocation* invocation)
{
    ServeOptions& options = invocation->options;
    if (name == "--verbose") {
        options.server.verbose = true;
    } else if (name == "--timestamps") {
        options.timestamps = true;
    } else if (name == "--no-rate-limit") {
        options.server.rateLimit = false;
    } else if (name == "--no-stun") {
        options.server.stun = false;
    } else if (name == "--stun-software") {
        options.server.stunSoftware = true;
    } else {
        return false;
    }
    return true;
}

// Settles what depends on several flags; false with a message when they
// contradict each other.
bool Settle(Invocation* invocation)
{
    // Runs once after the last argument, so the order of flags on the command line does not matter
    // to these checks.
    ServeOptions& options = invocation->options;
    if (!options.server.rateLimit && invocation->rateGiven) {
        invocation->error = "--no-rate-limit contradicts --rate-limit and --rate-burst";
        return false;
    }
    if (!options.server.stun && options.server.stunSoftware) {
        invocation->error = "--no-stun contradicts --stun-software";
        return false;
    }
    // Must come before the metrics default below. Otherwise an interval filled in only for the
    // metrics file would also turn on the logging of statistics.
    options.logStats = options.statsInterval > 0;
    if (!options.metricsFile.empty() && !invocation->intervalGiven) {
        options.statsInterval = kMetricsInterval;
    }
    // Still 0 here when the user typed --stats-interval 0 together with --metrics-file, since the
    // default above gives way to an explicit value.
    if (!options.metricsFile.empty() && options.statsInterval == 0) {
        invocation->error = "--metrics-file needs a --stats-interval of at least 1 second";
        return false;
    }
    return true;
}

bool IsValueFlag(const std::string& name)
{
    return name == "--primary" || name == "--secondary" || name == "--metrics-file" ||
           name == "--metrics-listen" || FindNumberFlag(name) != nullptr;
}

}  // namespace

// Reads the arguments (without the program name) into what they ask for, or
// an error that says which argument is wrong.
Invocation ParseArguments(const std::vector<std::string>& arguments)
{
    Invocation invocation;
    invocation.options.server.workers = DefaultWorkers();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Returns at once, so later arguments are not looked at and Settle does not run. An error
        // in an earlier argument has already returned, so it wins over --help.
        if (argument == "--help" || argument == "-h") {
            invocation.action = Invocation::Action::kHelp;
            return invocation;
        }
        if (argument == "--version") {
            invocation.action = Invocation::Action::kVersion;
            return invocation;
        }
        // Without '=' find gives npos and name is the whole argument; a shorter name therefore
        // means that '=' was there. "--port=80" gives the name "--port" and, from position 7, the
        // value "80". Only the first '=' splits, so a value may contain more.
        const std::string name = argument.substr(0, argument.find('='));
        if (ApplySwitch(name, &invocation)) {
            // The switch has already been applied here, so a caller must look at error before
            // using the options.
            if (name.size() < argument.size()) {
                invocation.error = "option '" + name + "' takes no value";
                return invocation;
            }
            continue;
        }
        if (!IsValueFlag(name)) {
            invocation.error = "unknown option '" + argument + "'";
            return invocation;
        }
        std::string value;
        if (name.size() < argument.size()) {
            value = argument.substr(name.size() + 1);
        } else if (i + 1 < arguments.size() && !IsOption(arguments[i + 1])) {
            // Advancing i consumes the value, so the loop does not read it as an option. A single
            // dash does not count as one: in "--primary -h", "-h" is the value.
            value = arguments[++i];
        } else if (i + 1 < arguments.size()) {
            invocation.error =
                "option '" + name + "' needs a value, not the option '" + arguments[i + 1] + "'";
            return invocation;
        } else {
            invocation.error = "option '" + name + "' needs a value";
            return invocation;
        }
        if (!ApplyValueFlag(name, value, &invocation)) {
            return invocation;
        }
    }
    // The result can be ignored because a contradiction is also recorded in invocation.error,
    // where the caller finds it.
    Settle(&invocation);
    return invocation;
}
