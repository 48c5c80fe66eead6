#include "cli/lifetime_mode.h"

#include <cstdio>
#include <mutex>

#include "cli/console.h"
#include "cli/detection_output.h"
#include "cli/escape.h"
#include "cli/stun_output.h"

namespace natwick_cli {
namespace {

std::string Seconds(uint32_t seconds)
{
    return std::to_string(seconds) + " s";
}

// The flag, not the value, decides: a known 0, such as no rungs answered yet, prints as 0, while
// an unknown figure prints as null.
std::string NumberOrNull(bool known, uint64_t value)
{
    return known ? std::to_string(value) : "null";
}

std::string BoolOrNull(bool known, bool value)
{
    return known ? (value ? "true" : "false") : "null";
}

// What the progress function shares with the interrupt's cleanup.
struct LifetimeProgress {
    // Held by OnProgress, by the interrupt's cleanup and by the last step of RunLifetime.
    // ClearLine and InterruptedOutput take no lock themselves, so their caller must hold it.
    std::mutex mutex;
    NatLifetime soFar{};
    bool any = false;
    bool terminal = false;
    std::size_t shownLength = 0;
    // Starting at 0 keeps the first second silent: at 999 ms the second is still 0 and nothing is
    // drawn.
    uint32_t shownSecond = 0;
    bool stopped = false;  // the interrupt has taken over the terminal
    const Options* options = nullptr;
    std::string localIp;

    // Blanks the line with spaces between two carriage returns, leaving the cursor at column 0.
    // The length then drops to 0, so a second call writes nothing.
    void ClearLine(std::size_t extra)
    {
        if (shownLength == 0) {
            return;
        }
        std::fprintf(stderr, "\r%s\r", std::string(shownLength + extra, ' ').c_str());
        std::fflush(stderr);
        shownLength = 0;
    }
};

int32_t NATWICK_CALL OnProgress(const NatLifetime* soFar, void* context)
{
    auto* progress = static_cast<LifetimeProgress*>(context);
    std::lock_guard<std::mutex> lock(progress->mutex);
    // Stored before the early return below, so an interrupt finds the newest figures in JSON mode
    // and between two redraws as well.
    progress->soFar = *soFar;
    progress->any = true;
    const uint32_t second = soFar->elapsedMs / 1000;
    if (!progress->terminal || progress->stopped || second == progress->shownSecond) {
        return 0;
    }
    progress->shownSecond = second;
    const std::string line = "measuring the mapping lifetime... " + std::to_string(second) + "s, " +
                             std::to_string(soFar->rungsAnswered) + " of " +
                             std::to_string(soFar->rungs) + " rungs answered, " +
                             BracketWords(*soFar, false);
    const std::size_t previous = progress->shownLength;
    std::fprintf(stderr, "\r%s", line.c_str());
    // A carriage return erases nothing: when a line of 75 characters follows one of 80, five
    // spaces cover the old tail.
    if (previous > line.size()) {
        std::fputs(std::string(previous - line.size(), ' ').c_str(), stderr);
    }
    std::fflush(stderr);
    // The larger width is kept because the cursor stands after the padding. With 80 then 75
    // characters, an echoed "^C" lands in the two columns after the 80th, and the cleanup must
    // blank 82.
    progress->shownLength = line.size() > previous ? line.size() : previous;
    return 0;
}

// The cancelled status makes FormatLifetimeJson treat the partial figures as known. Before the
// first snapshot, JSON mode still gives an object, with null figures, while text mode gives an
// empty string.
std::string InterruptedOutput(LifetimeProgress* progress)
{
    LifetimeRun partial;
    partial.ran = progress->any;
    partial.status = NAT_ERR_LIFETIME_CANCELLED;
    partial.result = progress->soFar;
    partial.localIp = progress->localIp;
    if (progress->options->json) {
        return progress->any
                   ? FormatLifetimeJson(partial, *progress->options, "interrupted")
                   : FormatLifetimeJsonError("interrupted", *progress->options, progress->localIp);
    }
    if (!progress->any) {
        return "";
    }
    return "Interrupted after " + std::to_string(progress->soFar.elapsedMs / 1000) +
           " s; mapping lifetime so far: " + BracketWords(progress->soFar, false) + "\n";
}

}  // namespace

bool LifetimeSucceeded(const LifetimeRun& run)
{
    return run.ran && run.status == NAT_OK;
}

std::string LifetimeFailureMessage(const LifetimeRun& run, const Options& options)
{
    switch (run.status) {
        case NAT_ERR_LIFETIME_UNMEASURED:
            return options.stun ? "the STUN server answered Binding requests but none of the "
                                  "control rung's RESPONSE-PORT probes: it may not support "
                                  "RESPONSE-PORT, or something drops its answers"
                                : "server does not measure lifetimes, or refused";
        case NAT_ERR_LIFETIME_REFUSED:
            return "the server refused (busy)";
        case NAT_ERR_LIFETIME_NO_ANSWER:
            return "NAT_ERR_LIFETIME_NO_ANSWER (-14): no answer from " +
                   EndpointText(options.server1) + ": UDP is blocked, or no " +
                   (options.stun ? "STUN server" : "natwick-server") + " listens there";
        case NAT_ERR_STUN_NO_RESPONSE_PORT:
            return "NAT_ERR_STUN_NO_RESPONSE_PORT (-18): " +
                   StunStatusExplanation(run.status, options);
        case NAT_ERR_BAD_ARGUMENT:
            return "NAT_ERR_BAD_ARGUMENT (-12): the report library refused --max or the "
                   "NatLifetime size";
        default:
            break;
    }
    DetectionRun detection;
    detection.status = run.status;
    detection.localIp = run.localIp;
    return FailureMessage(detection, options);
}

// A bound of 0 means not known. Lower 0 and upper 30 give "under 30 s", 60 and 120 give "between
// 60 s and 120 s", and 120 with upper 0 gives "at least 120 s".
std::string BracketWords(const NatLifetime& result, bool finished)
{
    if (result.lowerSeconds == 0) {
        return result.upperSeconds == 0 ? "nothing known yet"
                                        : "under " + Seconds(result.upperSeconds);
    }
    if (result.upperSeconds != 0) {
        return "between " + Seconds(result.lowerSeconds) + " and " + Seconds(result.upperSeconds);
    }
    return "at least " + Seconds(result.lowerSeconds) + (finished ? " (every rung answered)" : "");
}

std::string FormatLifetimeText(const LifetimeRun& run, const Options& options)
{
    const NatLifetime& result = run.result;
    const std::string path =
        result.untranslated != 0
            ? "untranslated (no NAT: what was measured is a firewall's pinhole, if any)"
            : "translated, public address " + PrintableText(result.publicIp) + ", port " +
                  std::to_string(result.publicPort);
    char keepalive[32];
    std::snprintf(keepalive, sizeof keepalive, "%.1f s", result.keepaliveMs / 1000.0);
    return "Mapping lifetime: " + BracketWords(result, true) + "\n" +
           "  An idle mapping survived " + Seconds(result.lowerSeconds) +
           (result.upperSeconds != 0 ? " and was gone after " + Seconds(result.upperSeconds) : "") +
           ".\n" + "Keepalive: send at least every " + keepalive + " (0.8 x " +
           Seconds(result.lowerSeconds) + ")\n" + "Path: " + path + "\n" + "Consistent: " +
           (result.inconsistent != 0
                ? "no (a shorter rung was lost while a longer one answered: loss, or a NAT "
                  "that does not expire mappings by idle time alone)"
                : "yes") +
           "\n" + "Rungs: " + std::to_string(result.rungsAnswered) + " of " +
           std::to_string(result.rungs) + " answered\n" +
           "Local address: " + PrintableText(run.localIp) + ", port " +
           std::to_string(result.localPort) + "\n" +
           (options.stun ? StunServerLine(result.protocol, options)
                         : "Server: " + EndpointText(options.server1) + "\n") +
           "Measurement time: " + std::to_string(result.elapsedMs) + " ms\n";
}

std::string FormatLifetimeJson(const LifetimeRun& run, const Options& options,
                               const std::string& error)
{
    const NatLifetime& result = run.result;
    const bool known =
        run.ran && (run.status == NAT_OK || run.status == NAT_ERR_LIFETIME_CANCELLED);
    const bool addressesKnown = !run.localIp.empty();
    std::string json = "{";
    AppendJsonMember(&json, "lower_s",
                     NumberOrNull(known && result.lowerSeconds != 0, result.lowerSeconds));
    AppendJsonMember(&json, "upper_s",
                     NumberOrNull(known && result.upperSeconds != 0, result.upperSeconds));
    AppendJsonMember(&json, "keepalive_ms",
                     NumberOrNull(known && result.lowerSeconds != 0, result.keepaliveMs));
    AppendJsonMember(&json, "untranslated",
                     BoolOrNull(known && result.publicIp[0] != '\0', result.untranslated != 0));
    AppendJsonMember(&json, "inconsistent", BoolOrNull(known, result.inconsistent != 0));
    AppendJsonMember(&json, "rungs", NumberOrNull(known, result.rungs));
    AppendJsonMember(&json, "rungs_answered", NumberOrNull(known, result.rungsAnswered));
    AppendJsonMember(&json, "public_ip",
                     known && result.publicIp[0] != '\0' ? JsonString(result.publicIp) : "null");
    AppendJsonMember(&json, "public_port",
                     NumberOrNull(known && result.publicIp[0] != '\0', result.publicPort));
    AppendJsonMember(&json, "local_ip", addressesKnown ? JsonString(run.localIp) : "null");
    AppendJsonMember(&json, "local_port", NumberOrNull(known, result.localPort));
    AppendJsonMember(&json, "server",
                     addressesKnown ? JsonString(EndpointText(options.server1)) : "null");
    if (options.stun) {
        StunServer stun;
        stun.protocol = result.protocol;
        AppendStunMembers(&json, run.ran, stun, true);
    }
    AppendStatusMembers(&json, run.ran, run.status);
    if (!error.empty()) {
        AppendJsonMember(&json, "error", JsonString(error));
    }
    AppendJsonMember(&json, "elapsed_ms", NumberOrNull(known, result.elapsedMs));
    return json + "}\n";
}

// Relies on a fresh LifetimeRun having ran false, which makes the figures and the status null.
std::string FormatLifetimeJsonError(const std::string& message, const Options& options,
                                    const std::string& localIp)
{
    LifetimeRun notRun;
    notRun.localIp = localIp;
    return FormatLifetimeJson(notRun, options, message);
}

LifetimeRun RunLifetimeMode(const Options& options, const std::string& localIp,
                            InterruptExit* interrupt)
{
    LifetimeRun run;
    run.localIp = localIp;
    run.result.size = sizeof run.result;
    LifetimeProgress progress;
    progress.terminal = StderrIsTerminal() && !options.json && !options.verbose;
    progress.options = &options;
    progress.localIp = localIp;
    const InterruptCleanup onInterrupt(interrupt, [&progress] {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.stopped = true;
        progress.ClearLine(2);  // and the "^C" that the terminal echoed
        WriteOriginalStdout(-1, InterruptedOutput(&progress));
    });
    const auto measure = options.stun ? &NatLifetime_RunStun : &NatLifetime_Run;
    run.status = measure(localIp.c_str(), options.server1.ipText.c_str(), options.server1.port,
                         options.maxSeconds, &OnProgress, &progress, &run.result);
    run.ran = true;
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.ClearLine(0);
    return run;
}

}  // namespace natwick_cli
