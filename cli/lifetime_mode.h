// natwick --lifetime: how long a mapping stays open while idle, measured by
// libnatwick_report's NatLifetime_Run against one server, as text or as one
// JSON object, with a progress line on a terminal and the bracket known so
// far on an interrupt.
#pragma once

#include <string>

#include "cli/interrupt.h"
#include "cli/options.h"
#include "natwick_report.h"

namespace natwick_cli {

// One measurement as the library gave it.
struct LifetimeRun {
    bool ran = false;  // NatLifetime_Run was called and returned
    int32_t status = 0;
    NatLifetime result{};
    std::string localIp;
};

// True when the measurement gave a bracket.
bool LifetimeSucceeded(const LifetimeRun& run);
// The failure in words: "server does not measure lifetimes, or refused"
// after an unanswered control rung, "the server refused (busy)" after a
// refusal, otherwise the status and what to check.
std::string LifetimeFailureMessage(const LifetimeRun& run, const Options& options);

// The bracket in words: "between 30 and 45 s", "at least 300 s (every rung
// answered)", or, while measuring, what is known so far.
std::string BracketWords(const NatLifetime& result, bool finished);

// The text of a measurement that succeeded: the bracket, the keepalive to
// use, whether the path is translated, whether the rungs agree, the
// addresses and the time taken.
std::string FormatLifetimeText(const LifetimeRun& run, const Options& options);
// One JSON object and a newline: lower_s, upper_s, keepalive_ms,
// untranslated, inconsistent, rungs, rungs_answered, public_ip, public_port,
// local_ip, local_port, server, status, status_name and elapsed_ms; error
// after a failure (the result's keys then null) or an interrupt (the keys as
// known so far).
std::string FormatLifetimeJson(const LifetimeRun& run, const Options& options,
                               const std::string& error);
// The same keys for a measurement that did not run: null but the error and,
// once known, local_ip and server.
std::string FormatLifetimeJsonError(const std::string& message, const Options& options,
                                    const std::string& localIp);

// Runs the measurement from localIp as the options say. An interrupt prints
// the bracket known so far (in JSON mode the object with error
// "interrupted") and ends the program.
LifetimeRun RunLifetimeMode(const Options& options, const std::string& localIp,
                            InterruptExit* interrupt);

}  // namespace natwick_cli
