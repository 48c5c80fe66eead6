/*
 * Runs the report library once and turns the outcome into text or a JSON object. RunReportMode
 * fills a ReportRun and leaves formatting to its caller, who passes the run on with the same
 * options. ReportSucceeded divides the outcomes: the text form needs a run that passes it, while
 * the JSON form takes any outcome, even one that never ran, and writes null for what is not known.
 */
#include "cli/report_output.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "address_text.h"
#include "cli/console.h"
#include "cli/detection_output.h"
#include "cli/named.h"
#include "cli/progress.h"
#include "cli/stun_output.h"

namespace natwick_cli {
namespace {

// A row holds a code, its JSON name and its wording in the text form: one code gives
// address_dependent in JSON and address-dependent in text. For a code without a row BehaviourName
// returns null.
constexpr Named kBehaviours[] = {
    {NAT_BEHAVIOUR_UNKNOWN, "unknown", "unknown"},
    {NAT_BEHAVIOUR_ENDPOINT_INDEPENDENT, "endpoint_independent", "endpoint-independent"},
    {NAT_BEHAVIOUR_ADDRESS_DEPENDENT, "address_dependent", "address-dependent"},
    {NAT_BEHAVIOUR_ADDRESS_AND_PORT_DEPENDENT, "address_and_port_dependent",
     "address-and-port-dependent"},
};

constexpr Named kAnswers[] = {
    {NAT_ANSWER_UNKNOWN, "unknown", "unknown"},
    {NAT_ANSWER_YES, "yes", "yes"},
    {NAT_ANSWER_NO, "no", "no"},
};

constexpr Named kAllocations[] = {
    {NAT_PORT_ALLOCATION_UNKNOWN, "unknown", "unknown"},
    {NAT_PORT_ALLOCATION_PRESERVED, "preserved", "preserved"},
    {NAT_PORT_ALLOCATION_ONE_PORT, "one_port", "one port"},
    {NAT_PORT_ALLOCATION_SEQUENTIAL, "sequential", "sequential"},
    {NAT_PORT_ALLOCATION_RANDOM, "random", "random"},
};

std::string PublicIp(const NatReport& report)
{
    // Bounded by the array's size, so a buffer filled to its last byte without a NUL is not read
    // past its end. The bytes stay raw because each output escapes them its own way, PrintableText
    // for text and JsonString for JSON.
    return std::string(report.publicIp, strnlen(report.publicIp, sizeof report.publicIp));
}

// address:port, with an IPv6 address in brackets.
std::string PublicEndpoint(const NatReport& report)
{
    const std::string address = PrintableText(PublicIp(report));
    if (address.empty()) {
        return "unknown";
    }
    // The leading :: calls the global function for an address text and a port, not the one used
    // below on a ServerEndpoint.
    return ::EndpointText(address, report.publicPort);
}

// SERVER1's other port, where the report asks for the change-port answer
// and, with a mapping request, for the mapping toward another port.
std::string OtherPortText(const Options& options)
{
    ServerEndpoint otherPort = options.server1;
    otherPort.port = options.server1AltPort;
    return EndpointText(otherPort);
}

// Which test left the mapping or the filtering unknown. X's mapping from B:P
// decides the mapping with the one from A:Q: a second server that failed
// left B:P unanswered, a symmetric NAT (B:P answered with a new mapping)
// left A:Q; on the other paths either may be the one.
std::string WhyUnknown(const ReportRun& run, const Options& options)
{
    const NatReport& report = run.report;
    const std::string server2 = "SERVER2 " + EndpointText(options.server2);
    const std::string otherPort = "SERVER1's other port " + OtherPortText(options);
    const std::string skipped = "the test to SERVER1's other port was skipped (--alt-port 0)";
    const std::string skippedFirst = "The" + skipped.substr(3);
    if (options.stun) {
        return StunWhyUnknown(report, options);
    }
    // Tested first: without SERVER1's answer neither behaviour is known, and the later cases would
    // blame another address or port.
    if (report.filtering == NAT_BEHAVIOUR_UNKNOWN) {
        return "SERVER1 " + EndpointText(options.server1) +
               " did not answer: mapping and filtering are unknown";
    }
    // Empty means nothing to explain, and FormatReportText then leaves the line out. Otherwise it
    // adds the indent and the full stop, so the sentences here end without one.
    if (report.mapping != NAT_BEHAVIOUR_UNKNOWN) {
        return "";
    }
    if (report.natType == NAT_SECOND_SERVER_FAILED) {
        return server2 + " did not answer: the mapping is unknown";
    }
    // With --alt-port 0 this gives "The test to SERVER1's other port was skipped (--alt-port 0):
    // the mapping is unknown".
    if (report.natType == NAT_SYMMETRIC) {
        return (options.server1AltPort == 0 ? skippedFirst : otherPort + " did not answer") +
               ": the mapping is unknown";
    }
    if (options.server1AltPort == 0) {
        return server2 + " did not answer, or answered with another mapping and " + skipped +
               ": the mapping is unknown";
    }
    return server2 + " or " + otherPort + " did not answer: the mapping is unknown";
}

// Guards the uses of portStep: the text, the JSON member and the port-prediction sentence give a
// step only when this holds.
bool Sequential(const NatReport& report)
{
    return report.portAllocation == NAT_PORT_ALLOCATION_SEQUENTIAL;
}

// A step with its sign: "+2", "-1".
std::string StepText(int32_t step)
{
    // to_string already writes the minus, so only a positive step needs a sign added.
    return (step > 0 ? "+" : "") + std::to_string(step);
}

// "sequential, step +2", or the allocation's words.
std::string AllocationText(const NatReport& report)
{
    const std::string words = Words(kAllocations, report.portAllocation);
    return Sequential(report) ? words + ", step " + StepText(report.portStep) : words;
}

// The type's sentence, and for a symmetric NAT whose ports follow a step,
// that a peer may predict them.
std::string ReportMeaning(const ReportRun& run, const Options& options)
{
    const NatReport& report = run.report;
    std::string meaning = MeaningSentence(report.natType, run.nothingListens, options);
    // This status still counts as a success, so its limit is told here, on a line indented like
    // the sentence that FormatReportText begins.
    if (run.status == NAT_STUN_ONE_ADDRESS) {
        meaning += "\n  " + OneAddressSentence();
    }
    if (report.natType != NAT_SYMMETRIC || !Sequential(report)) {
        return meaning;
    }
    return meaning + " Its public ports follow one step (" + StepText(report.portStep) +
           "), so port prediction can work.";
}

ReportRun NotRun(const std::string& localIp)
{
    ReportRun run;
    run.localIp = localIp;
    return run;
}

// The object of every report-mode outcome; error empty for none.
std::string ReportObject(const ReportRun& run, const Options& options, const std::string& error)
{
    // Two conditions decide most of the nulls. A known local address is enough for local_ip and
    // server1, even after a failure; the results need a run that succeeded.
    const bool succeeded = ReportSucceeded(run);
    const bool addressesKnown = !run.localIp.empty();
    const NatReport& report = run.report;
    const std::string publicIp = PublicIp(report);
    // A successful run may still lack a public address; address and port then become null
    // together.
    const bool hasPublic = succeeded && !publicIp.empty();
    std::string json = "{";
    // A failure keeps every key, with null for what it never learned.
    AppendJsonMember(&json, "type", succeeded ? JsonString(NatTypeName(report.natType)) : "null");
    AppendJsonMember(&json, "type_code", succeeded ? std::to_string(report.natType) : "null");
    AppendJsonMember(&json, "p2p", succeeded ? JsonString(NatTypeP2p(report.natType)) : "null");
    AppendJsonMember(&json, "public_ip", hasPublic ? JsonString(publicIp) : "null");
    AppendJsonMember(&json, "public_port", hasPublic ? std::to_string(report.publicPort) : "null");
    AppendJsonMember(&json, "local_ip", addressesKnown ? JsonString(run.localIp) : "null");
    AppendJsonMember(&json, "local_port", succeeded ? std::to_string(report.localPort) : "null");
    AppendJsonMember(&json, "server1",
                     addressesKnown ? JsonString(EndpointText(options.server1)) : "null");
    AppendServer2Members(&json, addressesKnown, StunServerOf(report), options);
    AppendJsonMember(&json, "mapping", succeeded ? JsonName(kBehaviours, report.mapping) : "null");
    AppendJsonMember(&json, "filtering",
                     succeeded ? JsonName(kBehaviours, report.filtering) : "null");
    AppendJsonMember(&json, "hairpinning",
                     succeeded ? JsonName(kAnswers, report.hairpinning) : "null");
    AppendJsonMember(&json, "port_preservation",
                     succeeded ? JsonName(kAnswers, report.portPreservation) : "null");
    // The loss is measured only where something was answered.
    const bool lossKnown = succeeded && report.roundTrips != 0;
    // Both counts are null together, since 0 lost of 0 would read as no loss.
    AppendJsonMember(&json, "round_trips", lossKnown ? std::to_string(report.roundTrips) : "null");
    AppendJsonMember(&json, "round_trips_lost",
                     lossKnown ? std::to_string(report.roundTripsLost) : "null");
    AppendJsonMember(&json, "port_allocation",
                     succeeded ? JsonName(kAllocations, report.portAllocation) : "null");
    AppendJsonMember(&json, "port_step",
                     succeeded && Sequential(report) ? std::to_string(report.portStep) : "null");
    AppendStatusMembers(&json, run.ran, run.status);
    if (!error.empty()) {
        AppendJsonMember(&json, "error", JsonString(error));
    }
    AppendJsonMember(&json, "elapsed_ms", succeeded ? std::to_string(report.elapsedMs) : "null");
    return json + "}\n";
}

}  // namespace

const char* BehaviourName(int32_t behaviour)
{
    return NameOf(kBehaviours, behaviour);
}

const char* AnswerName(int32_t answer)
{
    return NameOf(kAnswers, answer);
}

bool ReportSucceeded(const ReportRun& run)
{
    // A type without a name is no success: ReportObject hands NatTypeName's result to JsonString,
    // which takes a std::string and cannot be given null.
    return run.ran && (run.status == NAT_OK || run.status == NAT_STUN_ONE_ADDRESS) &&
           NatTypeName(run.report.natType) != nullptr;
}

// Blocked UDP is a finding of the report, not a failure, so it passes ReportSucceeded and keeps
// its type in the JSON.
bool ReportFoundUdpBlocked(const ReportRun& run)
{
    return ReportSucceeded(run) && run.report.natType == NAT_UDP_BLOCKED;
}

std::string ReportFailureMessage(const ReportRun& run, const Options& options)
{
    if (run.status == NAT_ERR_BAD_ARGUMENT) {
        return "NAT_ERR_BAD_ARGUMENT (-12): the report library refused its wait or its "
               "NatReport size";
    }
    // The other statuses share the detection's wording: status, type and local address are copied
    // into a DetectionRun, whose other members keep their defaults.
    DetectionRun detection;
    detection.status = run.status;
    detection.natType = run.report.natType;
    detection.localIp = run.localIp;
    return FailureMessage(detection, options);
}

// "3 of 10 round trips lost (30 %)", or why the loss is unknown.
std::string LossLine(const NatReport& report)
{
    if (report.roundTrips == 0) {
        return "Loss: unknown (nothing was answered to measure it by)\n";
    }
    // Adding half the divisor rounds to the nearest whole number: 2 of 3 gives (200 + 1) / 3 = 67,
    // and 1 of 8 gives (100 + 4) / 8 = 13. 100ull makes the product 64-bit, and the test above
    // keeps the divisor from being 0.
    const uint32_t percent = static_cast<uint32_t>(
        (100ull * report.roundTripsLost + report.roundTrips / 2) / report.roundTrips);
    return "Loss: " + std::to_string(report.roundTripsLost) + " of " +
           std::to_string(report.roundTrips) + " round trips lost (" + std::to_string(percent) +
           " %)\n";
}

// Call it only for a run that passes ReportSucceeded: NatTypeWords gives null for a code outside
// its range, and null cannot be appended to a string. The reason from WhyUnknown stands under
// Mapping and Filtering, the two lines it explains.
std::string FormatReportText(const ReportRun& run, const Options& options)
{
    const NatReport& report = run.report;
    const std::string why = WhyUnknown(run, options);
    return std::string("NAT type: ") + NatTypeWords(report.natType) + " (" +
           std::to_string(report.natType) + ")\n" + "  " + ReportMeaning(run, options) + "\n" +
           "Public address: " + PublicEndpoint(report) + "\n" +
           "Mapping: " + Words(kBehaviours, report.mapping) + "\n" +
           "Filtering: " + Words(kBehaviours, report.filtering) + "\n" +
           (why.empty() ? "" : "  " + why + ".\n") +
           "Hairpinning: " + Words(kAnswers, report.hairpinning) + "\n" +
           "Port preservation: " + Words(kAnswers, report.portPreservation) + "\n" +
           "Port allocation: " + AllocationText(report) + "\n" + LossLine(report) +
           "P2P: " + NatTypeP2p(report.natType) + "\n" +
           "Local address: " + PrintableText(run.localIp) + ", port " +
           std::to_string(report.localPort) + "\n" +
           (options.stun ? StunServerLines(StunServerOf(report), options) : ServersLine(options)) +
           "Report time: " + std::to_string(report.elapsedMs) + " ms\n";
}

std::string FormatReportJson(const ReportRun& run, const Options& options)
{
    std::string error;
    // A run that succeeded can carry an error too: with nothingListens set, the results stay
    // filled and the message is added beside them. RunReportMode does not set that flag itself.
    if (!ReportSucceeded(run)) {
        error = ReportFailureMessage(run, options);
    } else if (run.nothingListens) {
        error = NoServerError(options);
    }
    return ReportObject(run, options, error);
}

// For an error met before the library was called. It goes through ReportObject like a finished
// run, so the result keys are present with null; an empty localIp makes the address members null
// as well.
std::string FormatReportJsonError(const std::string& message, const Options& options,
                                  const std::string& localIp)
{
    return ReportObject(NotRun(localIp), options, message);
}

// Blocks until the library returns. Both servers' ipText must be filled beforehand, as the numeric
// texts are what the library gets; with --stun only server1's is passed. The progress line is
// cleared on return, before the caller can print the result.
ReportRun RunReportMode(const Options& options, const std::string& localIp,
                        const std::string& interrupted, InterruptExit* interrupt)
{
    ReportRun run = NotRun(localIp);
    // Must be set before the call: the library can refuse the size, which ReportFailureMessage
    // words as NAT_ERR_BAD_ARGUMENT.
    run.report.size = sizeof run.report;
    // A report takes about a second, longer only when tests go unanswered.
    ProgressLine progress(StderrIsTerminal() && !options.json && !options.verbose);
    // Declared after progress and so destroyed before it, because the handler holds a reference to
    // progress. On an interrupt it clears the line first and then writes the interrupted text.
    const InterruptCleanup onInterrupt(interrupt, [&progress, &interrupted] {
        progress.ClearForInterrupt();
        WriteOriginalStdout(-1, interrupted);
    });
    run.status = options.stun ? NatReport_RunStun(localIp.c_str(), options.server1.ipText.c_str(),
                                                  options.server1.port, 0, &run.report)
                              : NatReport_Run(localIp.c_str(), options.server1.ipText.c_str(),
                                              options.server1.port, options.server1AltPort,
                                              options.server2.ipText.c_str(), options.server2.port,
                                              0, &run.report);
    // From here on status is the library's answer; ReportSucceeded refuses a run without this
    // flag, whatever its status.
    run.ran = true;
    return run;
}

}  // namespace natwick_cli
