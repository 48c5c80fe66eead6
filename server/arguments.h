// The command line of natwick-server: its flags, their values and how they
// settle together.
#pragma once

#include <string>
#include <vector>

#include "server/config.h"

// The worker count by default: one per core, at most kMaxWorkers.
unsigned DefaultWorkers();

// What the arguments asked for, before the defaults that depend on other
// flags are settled.
struct Invocation {
    enum class Action { kServe, kHelp, kVersion } action = Action::kServe;
    ServeOptions options;
    bool rateGiven = false;      // --rate-limit or --rate-burst
    bool intervalGiven = false;  // --stats-interval
    std::string error;           // not empty: a usage error
};

// Reads the arguments (without the program name) into what they ask for, or
// an error that says which argument is wrong: the first --help (-h) or
// --version decides the action; switches take no value; every other flag
// takes one, as --flag=VALUE or as the next argument (never an option).
Invocation ParseArguments(const std::vector<std::string>& arguments);
