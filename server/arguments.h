// The command line of natwick-server: its flags and their values.
#pragma once

#include <string>

#include "server.h"

enum class Action { kServe, kHelp, kVersion };

// Reads argv[1] to argv[argc - 1] into config and action: the first --help
// (or -h) or --version decides the action; each other flag takes a value,
// as --flag=VALUE or as the next argument. Returns false with the reason in
// error at the first unknown flag, missing value or value out of range.
bool ParseArguments(int argc, char** argv, ServerConfig* config, Action* action,
                    std::string* error);
