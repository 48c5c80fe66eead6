// natwick --report: the full report of libnatwick_report, as text or as one
// JSON object, beside the default detection.
#pragma once

#include <string>

#include "natwick_report.h"
#include "options.h"

namespace natwick_cli {

// One report as the library gave it.
struct FullReport {
    int32_t status = 0;
    NatReport report{};
    std::string localIp;
};

// "endpoint_independent" and so on for a NatBehaviour; null for another value.
const char* BehaviourName(int32_t behaviour);
// "yes", "no" or "unknown" for a NatAnswer; null for another value.
const char* AnswerName(int32_t answer);

// The text form of a report that ran: one "Name: value" line per field.
std::string FormatReportText(const FullReport& full);
// One JSON object and a newline with every field; after a failure every
// field the report would have filled is null and an error message follows.
std::string FormatReportJson(const FullReport& full, const Options& options);

// Runs the report from localIp as the options say, prints it, and gives the
// exit status: 0 when it ran, 1 when it failed.
int RunReportMode(const Options& options, const std::string& localIp);

}  // namespace natwick_cli
