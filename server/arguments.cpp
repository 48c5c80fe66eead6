// The command line of natwick-server: its flags and their values.
#include "arguments.h"

#include <cerrno>
#include <cstdlib>

namespace {

bool ParseNumber(const std::string& text, unsigned long low, unsigned long high,
                 unsigned long* value)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// Applies one flag that takes a value; false with a message when it is bad.
bool ApplyValueFlag(const std::string& name, const std::string& value, ServerConfig* config,
                    std::string* error)
{
    unsigned long number = 0;
    if (name == "--primary" || name == "--secondary") {
        (name == "--primary" ? config->primary : config->secondary) = value;
        return true;
    }
    if (name == "--port" || name == "--alt-port") {
        if (!ParseNumber(value, 0, 65535, &number)) {
            *error = "bad " + name + " '" + value + "': expected a port number 0 to 65535";
            return false;
        }
        (name == "--port" ? config->port : config->altPort) = static_cast<uint16_t>(number);
        return true;
    }
    unsigned long high = name == "--workers" ? kMaxWorkers : kMaxBatch;
    if (!ParseNumber(value, 1, high, &number)) {
        *error = "bad " + name + " '" + value + "': expected a number 1 to " + std::to_string(high);
        return false;
    }
    (name == "--workers" ? config->workers : config->batch) = static_cast<unsigned>(number);
    return true;
}

// A separate argument that begins with "--" is the next option, never the
// value of the one before; "--port=--x" still passes "--x" as the value.
bool IsOption(const std::string& argument)
{
    return argument.rfind("--", 0) == 0;
}

}  // namespace

bool ParseArguments(int argc, char** argv, ServerConfig* config, Action* action, std::string* error)
{
    static const char* const kValueFlags[] = {"--primary",  "--secondary", "--port",
                                              "--alt-port", "--workers",   "--batch"};
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            *action = Action::kHelp;
            return true;
        }
        if (argument == "--version") {
            *action = Action::kVersion;
            return true;
        }
        std::string name = argument.substr(0, argument.find('='));
        bool known = false;
        for (const char* flag : kValueFlags) {
            known = known || name == flag;
        }
        if (!known) {
            *error = "unknown option '" + argument + "'";
            return false;
        }
        std::string value;
        if (name.size() < argument.size()) {
            value = argument.substr(name.size() + 1);
        } else if (i + 1 < argc && !IsOption(argv[i + 1])) {
            value = argv[++i];
        } else if (i + 1 < argc) {
            *error = "option '" + name + "' needs a value, not the option '" + argv[i + 1] + "'";
            return false;
        } else {
            *error = "option '" + name + "' needs a value";
            return false;
        }
        if (!ApplyValueFlag(name, value, config, error)) {
            return false;
        }
    }
    *action = Action::kServe;
    return true;
}
