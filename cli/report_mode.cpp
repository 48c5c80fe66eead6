/*
 * Turns one call of the report library into text or JSON on stdout and an exit status.
 * RunReportMode is the way in: Run fills a FullReport, Succeeded judges it, and a formatter reads
 * it without changing it. Behaviour and answer codes become words through constant tables. A
 * failure also puts its message on stderr, in JSON mode as well, and in text mode leaves stdout
 * empty.
 */
#include "report_mode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "console.h"
#include "progress.h"
#include "report.h"

namespace natwick_cli {
namespace {

constexpr int kExitReported = 0;
constexpr int kExitFailed = 1;

// One row for a library code: name is the JSON spelling, words the one for people.
struct Named {
    int32_t value;
    const char* name;
    const char* words;
};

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

// The array size is deduced, so a new row needs no other change. The result points into the table,
// or is null when no row has the value.
template <std::size_t N>
const Named* Find(const Named (&table)[N], int32_t value)
{
    const auto entry = std::find_if(std::begin(table), std::end(table),
                                    [value](const Named& named) { return named.value == value; });
    return entry != std::end(table) ? entry : nullptr;
}

// A code without a row stays visible: 99 would give "code 99" here, while JsonName gives a bare
// null.
template <std::size_t N>
std::string Words(const Named (&table)[N], int32_t value)
{
    const Named* entry = Find(table, value);
    return entry != nullptr ? entry->words : "code " + std::to_string(value);
}

template <std::size_t N>
std::string JsonName(const Named (&table)[N], int32_t value)
{
    const Named* entry = Find(table, value);
    return entry != nullptr ? JsonString(entry->name) : "null";
}

// NAT_OK alone is not enough: the type must also have a name, since the formatters build strings
// from the type's name and words, and a null pointer there would be undefined behaviour.
bool Succeeded(const FullReport& full)
{
    return full.status == NAT_OK && NatTypeName(full.report.natType) != nullptr;
}

std::string PublicIp(const NatReport& report)
{
    // The field is a fixed-size buffer, and strnlen stops at its end even when it holds no NUL.
    return std::string(report.publicIp, strnlen(report.publicIp, sizeof report.publicIp));
}

// address:port, with an IPv6 address in brackets.
std::string PublicEndpoint(const NatReport& report)
{
    const std::string address = PrintableText(PublicIp(report));
    if (address.empty()) {
        return "unknown";
    }
    // A colon marks an IPv6 text: ::1 with port 4000 becomes [::1]:4000, because ::1:4000 would
    // itself read as an address.
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(report.publicPort);
}

std::string FailureText(const FullReport& full, const Options& options)
{
    // This status gets a text of its own. Other failures, including NAT_OK with an unnamed type,
    // go through FailureMessage, which takes a DetectionReport, so the fields it shares with the
    // report are copied into one.
    if (full.status == NAT_ERR_BAD_ARGUMENT) {
        return "NAT_ERR_BAD_ARGUMENT (-12): the report library refused its wait or its "
               "NatReport size";
    }
    DetectionReport detection;
    detection.status = full.status;
    detection.natType = full.report.natType;
    detection.localIp = full.localIp;
    return FailureMessage(detection, options);
}

// The object must already start with "{": a size of 1 means no member yet, so no comma. valueJson
// goes in unchanged and must be finished JSON, such as a quoted string, a number or null.
void AppendField(std::string* json, const char* key, const std::string& valueJson)
{
    *json += json->size() > 1 ? "," : "";
    *json += JsonString(key) + ":" + valueJson;
}

FullReport Run(const Options& options, const std::string& localIp)
{
    FullReport full;
    full.localIp = localIp;
    // Set before the call, because the library answers NAT_ERR_BAD_ARGUMENT to a size it refuses.
    full.report.size = sizeof full.report;
    // A report takes about a second, longer only when tests go unanswered.
    ProgressLine progress(StderrIsTerminal() && !options.json && !options.verbose);
    full.status =
        NatReport_Run(localIp.c_str(), options.server1.ipText.c_str(), options.server1.port,
                      options.server1AltPort, options.server2.ipText.c_str(), options.server2.port,
                      0, &full.report);
    // Leaving this scope destroys progress, so its line is erased before the caller prints.
    return full;
}

}  // namespace

const char* BehaviourName(int32_t behaviour)
{
    const Named* entry = Find(kBehaviours, behaviour);
    return entry != nullptr ? entry->name : nullptr;
}

const char* AnswerName(int32_t answer)
{
    const Named* entry = Find(kAnswers, answer);
    return entry != nullptr ? entry->name : nullptr;
}

// Call this only for a report that Succeeded accepts: NatTypeWords is null for a code outside
// 1..8.
std::string FormatReportText(const FullReport& full)
{
    const NatReport& report = full.report;
    return std::string("NAT type: ") + NatTypeWords(report.natType) + " (" +
           std::to_string(report.natType) + ")\n" + "Public address: " + PublicEndpoint(report) +
           "\n" + "Mapping: " + Words(kBehaviours, report.mapping) + "\n" +
           "Filtering: " + Words(kBehaviours, report.filtering) + "\n" +
           "Hairpinning: " + Words(kAnswers, report.hairpinning) + "\n" +
           "Port preservation: " + Words(kAnswers, report.portPreservation) + "\n" +
           "P2P: " + NatTypeP2p(report.natType) + "\n" +
           "Local address: " + PrintableText(full.localIp) + ", port " +
           std::to_string(report.localPort) + "\n" +
           "Report time: " + std::to_string(report.elapsedMs) + " ms\n";
}

std::string FormatReportJson(const FullReport& full, const Options& options)
{
    const bool succeeded = Succeeded(full);
    const NatReport& report = full.report;
    const std::string publicIp = PublicIp(report);
    // Address and port go together: a type found without a public address gives null for both.
    const bool hasPublic = succeeded && !publicIp.empty();
    std::string json = "{";
    // A failure keeps every key, with null for what it never learned.
    AppendField(&json, "type", succeeded ? JsonString(NatTypeName(report.natType)) : "null");
    AppendField(&json, "type_code", succeeded ? std::to_string(report.natType) : "null");
    AppendField(&json, "p2p", succeeded ? JsonString(NatTypeP2p(report.natType)) : "null");
    AppendField(&json, "public_ip", hasPublic ? JsonString(publicIp) : "null");
    AppendField(&json, "public_port", hasPublic ? std::to_string(report.publicPort) : "null");
    // The caller supplied this before the run, so a failure keeps it.
    AppendField(&json, "local_ip", full.localIp.empty() ? "null" : JsonString(full.localIp));
    AppendField(&json, "local_port", succeeded ? std::to_string(report.localPort) : "null");
    AppendField(&json, "mapping", succeeded ? JsonName(kBehaviours, report.mapping) : "null");
    AppendField(&json, "filtering", succeeded ? JsonName(kBehaviours, report.filtering) : "null");
    AppendField(&json, "hairpinning", succeeded ? JsonName(kAnswers, report.hairpinning) : "null");
    AppendField(&json, "port_preservation",
                succeeded ? JsonName(kAnswers, report.portPreservation) : "null");
    AppendField(&json, "status", std::to_string(full.status));
    if (!succeeded) {
        AppendField(&json, "error", JsonString(FailureText(full, options)));
    }
    AppendField(&json, "elapsed_ms", succeeded ? std::to_string(report.elapsedMs) : "null");
    return json + "}\n";
}

int RunReportMode(const Options& options, const std::string& localIp)
{
    const FullReport full = Run(options, localIp);
    const bool succeeded = Succeeded(full);
    if (options.json) {
        std::fputs(FormatReportJson(full, options).c_str(), stdout);
    } else if (succeeded) {
        std::fputs(FormatReportText(full).c_str(), stdout);
    }
    if (!succeeded) {
        std::fprintf(stderr, "natwick: report failed: %s\n", FailureText(full, options).c_str());
    }
    return succeeded ? kExitReported : kExitFailed;
}

}  // namespace natwick_cli
