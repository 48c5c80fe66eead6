// natwick-server's command line: ParseArguments over any arguments after the
// program name, the input cut into arguments at each NUL byte (at most
// kMaxArguments).
//
// Checks: a refusal says why and a success says nothing; the same arguments
// give the same result; an accepted configuration keeps workers and batch
// within their bounds; and a configuration to serve, written out again as
// --flag=VALUE arguments, reads back as the same configuration.
#include <string>
#include <vector>

#include "arguments.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kMaxArguments = 16;

std::vector<std::string> Arguments(const uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"natwick-server"};
    std::string current;
    for (std::size_t i = 0; i < size && arguments.size() <= kMaxArguments; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && arguments.size() <= kMaxArguments) {
        arguments.push_back(current);
    }
    return arguments;
}

struct Parsed {
    bool ok;
    Action action;
    ServerConfig config;
    std::string error;
};

// A fresh argv over the texts, as main receives it.
Parsed Parse(const std::vector<std::string>& arguments)
{
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(&text[0]);
    }
    argv.push_back(nullptr);
    // No action of the three: a success must set one.
    Parsed parsed{false, static_cast<Action>(-1), ServerConfig{}, ""};
    parsed.ok = ParseArguments(static_cast<int>(texts.size()), argv.data(), &parsed.config,
                               &parsed.action, &parsed.error);
    return parsed;
}

bool SameConfig(const ServerConfig& first, const ServerConfig& second)
{
    return first.primary == second.primary && first.secondary == second.secondary &&
           first.port == second.port && first.altPort == second.altPort &&
           first.workers == second.workers && first.batch == second.batch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> arguments = Arguments(data, size);
    const Parsed parsed = Parse(arguments);
    const Parsed again = Parse(arguments);
    FUZZ_CHECK(parsed.ok == again.ok && parsed.error == again.error);
    FUZZ_CHECK(parsed.ok == parsed.error.empty());
    if (!parsed.ok) {
        return 0;
    }
    FUZZ_CHECK(parsed.action == again.action && SameConfig(parsed.config, again.config));
    FUZZ_CHECK(parsed.action == Action::kServe || parsed.action == Action::kHelp ||
               parsed.action == Action::kVersion);
    if (parsed.action != Action::kServe) {
        return 0;
    }
    const ServerConfig& config = parsed.config;
    FUZZ_CHECK(config.workers >= 1 && config.workers <= kMaxWorkers);
    FUZZ_CHECK(config.batch >= 1 && config.batch <= kMaxBatch);
    const Parsed reread = Parse(
        {"natwick-server", "--primary=" + config.primary, "--secondary=" + config.secondary,
         "--port=" + std::to_string(config.port), "--alt-port=" + std::to_string(config.altPort),
         "--workers=" + std::to_string(config.workers), "--batch=" + std::to_string(config.batch)});
    FUZZ_CHECK(reread.ok && reread.action == Action::kServe);
    FUZZ_CHECK(SameConfig(reread.config, config));
    return 0;
}
