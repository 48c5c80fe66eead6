// natwick --report: runs the full report of libnatwick_report and writes it,
// as text or as one JSON object; the detection's output is
// detection_output.h's.
#pragma once

#include <string>

#include "cli/interrupt.h"
#include "cli/options.h"
#include "natwick_report.h"

namespace natwick_cli {

// One report as the library gave it.
struct ReportRun {
    bool ran = false;  // NatReport_Run was called and returned
    int32_t status = 0;
    NatReport report{};
    std::string localIp;
    // After "UDP blocked": the first server's host reported that nothing
    // listens on its port.
    bool nothingListens = false;
};

// "endpoint_independent" and so on for a NatBehaviour; null for another value.
const char* BehaviourName(int32_t behaviour);
// "yes", "no" or "unknown" for a NatAnswer; null for another value.
const char* AnswerName(int32_t answer);

// True when the report ran to one of the eight NAT types.
bool ReportSucceeded(const ReportRun& run);
// True when it ran to UDP blocked: no answer from the first server.
bool ReportFoundUdpBlocked(const ReportRun& run);
// The failure in words: the status constant, what went wrong, what to check.
std::string ReportFailureMessage(const ReportRun& run, const Options& options);

// The text form of a report that succeeded: the type line with the sentence
// of MeaningSentence under it, one "Name: value" line per field, a line under
// the filtering that says which server or port left the mapping or the
// filtering unknown, and the servers.
std::string FormatReportText(const ReportRun& run, const Options& options);
// One JSON object and a newline with every field and the servers used; after
// a failure every field the report would have filled is null and an error
// message follows; so it does after a UDP blocked result with nothing
// listening, "no server at ADDRESS:PORT".
std::string FormatReportJson(const ReportRun& run, const Options& options);
// The same keys for a report that did not run or did not finish (a usage
// error, a failure before it, an interrupt): every key null but the error,
// and, once the addresses are known (localIp not empty), local_ip, server1
// and server2.
std::string FormatReportJsonError(const std::string& message, const Options& options,
                                  const std::string& localIp);

// Runs the report from localIp as the options say, with the progress line on
// a terminal. An interrupt meanwhile clears the line and writes interrupted
// (the JSON object of an interrupt, or nothing) on standard output.
ReportRun RunReportMode(const Options& options, const std::string& localIp,
                        const std::string& interrupted, InterruptExit* interrupt);

}  // namespace natwick_cli
