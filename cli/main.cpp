// natwick: runs one NAT type detection against a detection server and prints
// the NAT type, what it means for direct connections, the public IP address
// and the servers used, as text or as one JSON object; with --report the
// full report instead, with --lifetime how long a mapping stays open; with
// --stun each of them against a STUN server instead of a natwick-server.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/address.h"
#include "cli/console.h"
#include "cli/detection_output.h"
#include "cli/escape.h"
#include "cli/interrupt.h"
#include "cli/lifetime_mode.h"
#include "cli/options.h"
#include "cli/output_write.h"
#include "cli/progress.h"
#include "cli/report_output.h"
#include "cli/server_probe.h"
#include "cli/stun_output.h"
#include "natwick.h"
#include "osal.h"

namespace natwick_cli {
namespace {

constexpr int kExitDetected = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoServer = 3;
constexpr int kExitWriteError = 4;
constexpr std::size_t kNatIpCapacity = 64;

// The library's debug records: on stderr, one per line, under --verbose;
// dropped otherwise. Sets the sink for its lifetime and restores the
// default after.
class DebugOutput {
public:
    explicit DebugOutput(bool verbose) : verbose_(verbose) { OSAL_SetDebugSink(&Write, this); }
    ~DebugOutput() { OSAL_SetDebugSink(nullptr, nullptr); }
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;

private:
    static void Write(const char* text, void* context)
    {
        if (!static_cast<DebugOutput*>(context)->verbose_ || text == nullptr) {
            return;
        }
        // The library's printf lines wait in stdout's buffer, which points at
        // stderr during a detection: flush them first to keep the order.
        std::fflush(stdout);
        std::fputs(text, stderr);
        const std::size_t length = std::strlen(text);
        if (length == 0 || text[length - 1] != '\n') {
            std::fputc('\n', stderr);
        }
    }

    bool verbose_;
};

// One Stun_Init and, if it succeeded, the Stun_Finit that matches it.
class LibrarySession {
public:
    LibrarySession() : started_(Stun_Init() == 1) {}
    ~LibrarySession()
    {
        if (started_) {
            Stun_Finit();
        }
    }
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;

    bool Started() const { return started_; }

private:
    bool started_;
};

void PrintError(const std::string& message)
{
    std::fprintf(stderr, "natwick: %s\n", TerminalText(message).c_str());
}

// Gives status after a write on standard output that arrived (writeError
// empty); after one that did not, says why and gives kExitWriteError:
// whatever the outcome was, whoever reads the output did not get it.
int StatusAfterWrite(const std::string& writeError, int status)
{
    if (writeError.empty()) {
        return status;
    }
    PrintError("write error: " + writeError);
    return kExitWriteError;
}

// Writes out on standard output and gives the exit status that follows.
int WriteOut(const std::string& out, int status)
{
    return StatusAfterWrite(WriteStdout(out), status);
}

// Which JSON keys an outcome has.
enum class Mode { kDetection, kReport, kLifetime };

Mode ModeOf(const Options& options)
{
    return options.lifetime ? Mode::kLifetime : options.report ? Mode::kReport : Mode::kDetection;
}

Mode ModeRequested(const std::vector<std::string>& arguments)
{
    return LifetimeRequested(arguments) ? Mode::kLifetime
           : ReportRequested(arguments) ? Mode::kReport
                                        : Mode::kDetection;
}

// The one JSON object of an outcome that has no result: the keys of the
// mode, null but the error, and the addresses once they are known.
std::string JsonErrorObject(Mode mode, const std::string& message, const Options& options,
                            const std::string& localIp)
{
    switch (mode) {
        case Mode::kLifetime:
            return FormatLifetimeJsonError(message, options, localIp);
        case Mode::kReport:
            return FormatReportJsonError(message, options, localIp);
        case Mode::kDetection:
            break;
    }
    return FormatJsonError(message, options, localIp);
}

// What an interrupt prints on standard output: the object in JSON mode,
// nothing in text mode.
std::string InterruptedOutput(const Options& options, const std::string& localIp)
{
    return options.json ? JsonErrorObject(ModeOf(options), "interrupted", options, localIp) : "";
}

std::function<void()> WriteOnInterrupt(const std::string& interrupted)
{
    return [interrupted] { WriteOriginalStdout(-1, interrupted); };
}

// Prints the outcome with no interrupt able to add a second object or cut
// this one short, and gives its exit status.
int Conclude(InterruptExit* interrupt, const std::function<int()>& print)
{
    int status = kExitFailed;
    interrupt->Conclude([&status, &print] {
        status = print();
        std::fflush(stdout);
        std::fflush(stderr);
    });
    return status;
}

// A usage error's object has the keys of the mode asked for, the STUN keys
// with --stun.
int UsageError(const std::string& error, bool json, Mode mode, bool stun)
{
    const std::string usage = UsageText();
    PrintError(error);
    std::fputs(usage.substr(0, usage.find('\n') + 1).c_str(), stderr);
    std::fprintf(stderr, "Try 'natwick --help' for more information.\n");
    Options keys;
    keys.stun = stun;
    return WriteOut(json ? JsonErrorObject(mode, error, keys, "") : "", kExitUsage);
}

int Failure(InterruptExit* interrupt, const Options& options, const std::string& message)
{
    return Conclude(interrupt, [&options, &message] {
        PrintError(message);
        // No address is known yet: the object names none.
        return WriteOut(options.json ? JsonErrorObject(ModeOf(options), message, options, "") : "",
                        kExitFailed);
    });
}

// Runs the library's detection, with standard output set aside for its
// lines. In JSON mode an output that cannot be set aside is an error: its
// lines would come before the object. Returns false with the reason.
bool RunDetection(const Options& options, const std::string& localIp,
                  const std::string& interrupted, InterruptExit* interrupt, DetectionRun* run,
                  std::string* error)
{
    run->localIp = localIp;
    const auto start = std::chrono::steady_clock::now();
    {
        StdoutRedirect redirect(options.verbose ? StdoutRedirect::Target::kStderr
                                                : StdoutRedirect::Target::kDiscard);
        if (!redirect.Moved() && options.json) {
            *error = "standard output could not be set aside for the library's lines (" +
                     redirect.Error() + "); free some file descriptors or raise their limit";
            return false;
        }
        if (!redirect.Moved()) {
            std::fprintf(stderr, "natwick: the library's lines go to standard output: %s\n",
                         redirect.Error().c_str());
        }
        // Under --verbose the library's lines themselves show that it works.
        ProgressLine progress(StderrIsTerminal() && !options.json && !options.verbose);
        const InterruptCleanup onInterrupt(interrupt, [&progress, &redirect, &interrupted] {
            progress.ClearForInterrupt();
            redirect.WriteOriginal(interrupted);
        });
        run->status =
            Stun_GetNATType(localIp.c_str(), options.server1.ipText.c_str(), options.server1.port,
                            options.server2.ipText.c_str(), options.server2.port, &run->natType);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    run->elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    char* natIp = nullptr;
    if (run->status == NAT_OK && Stun_GetNATIP(&natIp) == 1 && natIp != nullptr) {
        run->publicIp.assign(natIp, strnlen(natIp, kNatIpCapacity));
    }
    return true;
}

// What either mode prints at its end.
struct Outcome {
    std::string out;      // for standard output: the result or the object
    std::string failure;  // why it failed; empty when it ran to a result
    bool udpBlocked = false;
    bool nothingListens = false;
};

// Says on stderr what follows the outcome: the failure, or after a result
// the hint that follows UDP blocked and the message when nothing listens at
// SERVER1. Gives the exit status.
int ExplainOutcome(const Options& options, const Outcome& outcome)
{
    if (!outcome.failure.empty()) {
        PrintError(outcome.failure);
        return kExitFailed;
    }
    if (outcome.udpBlocked) {
        PrintError(UdpBlockedHint(options));
    }
    if (outcome.nothingListens) {
        PrintError(NoServerMessage(options));
        return kExitNoServer;
    }
    return kExitDetected;
}

// Prints the outcome and gives the exit status.
int PrintOutcome(const Options& options, const Outcome& outcome)
{
    const std::string writeError = WriteStdout(outcome.out);
    return StatusAfterWrite(writeError, ExplainOutcome(options, outcome));
}

Outcome DetectionOutcome(const Options& options, const DetectionRun& run)
{
    Outcome outcome;
    const bool succeeded = DetectionSucceeded(run);
    if (options.json) {
        outcome.out = FormatJson(run, options);
    } else if (succeeded) {
        outcome.out = FormatText(run, options);
    }
    if (!succeeded) {
        outcome.failure = "detection failed: " + FailureMessage(run, options);
    }
    outcome.udpBlocked = succeeded && run.natType == NAT_UDP_BLOCKED;
    outcome.nothingListens = run.nothingListens;
    return outcome;
}

Outcome ReportOutcome(const Options& options, const ReportRun& run)
{
    Outcome outcome;
    const bool succeeded = ReportSucceeded(run);
    if (options.json) {
        outcome.out = FormatReportJson(run, options);
    } else if (succeeded) {
        outcome.out = FormatReportText(run, options);
    }
    if (!succeeded) {
        outcome.failure = "report failed: " + ReportFailureMessage(run, options);
    }
    outcome.udpBlocked = ReportFoundUdpBlocked(run);
    outcome.nothingListens = run.nothingListens;
    return outcome;
}

// The result stands as the library found it; after UDP blocked, one more
// request to SERVER1 only tells what it may mean.
bool NothingListens(const Options& options)
{
    return ProbeServer(options.server1) == ProbeOutcome::kPortUnreachable;
}

// natwick --stun without --report: the type of the report against the STUN
// server, which the same decision gives, printed as a detection's.
DetectionRun StunDetection(const Options& options, const std::string& localIp,
                           const std::string& interrupted, InterruptExit* interrupt)
{
    const auto start = std::chrono::steady_clock::now();
    const ReportRun report = RunReportMode(options, localIp, interrupted, interrupt);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    DetectionRun run;
    run.localIp = localIp;
    run.status = report.status;
    run.natType = report.report.natType;
    run.publicIp = std::string(report.report.publicIp,
                               strnlen(report.report.publicIp, sizeof report.report.publicIp));
    run.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    run.stun = StunServerOf(report.report);
    return run;
}

int Detection(const Options& options, const std::string& localIp, const std::string& interrupted,
              InterruptExit* interrupt)
{
    DetectionRun run;
    std::string error;
    if (options.stun) {
        run = StunDetection(options, localIp, interrupted, interrupt);
    } else if (!RunDetection(options, localIp, interrupted, interrupt, &run, &error)) {
        return Failure(interrupt, options, error);
    }
    if (DetectionSucceeded(run) && run.natType == NAT_UDP_BLOCKED) {
        run.nothingListens = NothingListens(options);
    }
    const Outcome outcome = DetectionOutcome(options, run);
    return Conclude(interrupt, [&options, &outcome] { return PrintOutcome(options, outcome); });
}

int Report(const Options& options, const std::string& localIp, const std::string& interrupted,
           InterruptExit* interrupt)
{
    ReportRun run = RunReportMode(options, localIp, interrupted, interrupt);
    if (ReportFoundUdpBlocked(run)) {
        run.nothingListens = NothingListens(options);
    }
    const Outcome outcome = ReportOutcome(options, run);
    return Conclude(interrupt, [&options, &outcome] { return PrintOutcome(options, outcome); });
}

int Lifetime(const Options& options, const std::string& localIp, InterruptExit* interrupt)
{
    const LifetimeRun run = RunLifetimeMode(options, localIp, interrupt);
    Outcome outcome;
    if (LifetimeSucceeded(run)) {
        outcome.out =
            options.json ? FormatLifetimeJson(run, options, "") : FormatLifetimeText(run, options);
    } else {
        outcome.failure = "lifetime not measured: " + LifetimeFailureMessage(run, options);
        outcome.out = options.json
                          ? FormatLifetimeJson(run, options, LifetimeFailureMessage(run, options))
                          : "";
    }
    return Conclude(interrupt, [&options, &outcome] { return PrintOutcome(options, outcome); });
}

// Starts the library's runtime, checks and resolves the addresses, and runs
// the mode that the options ask for: a detection, --report or --lifetime.
int RunRequestedMode(Options options, InterruptExit* interrupt)
{
    DebugOutput debugOutput(options.verbose);
    const InterruptCleanup beforeResolving(interrupt,
                                           WriteOnInterrupt(InterruptedOutput(options, "")));
    LibrarySession session;
    if (!session.Started()) {
        return Failure(interrupt, options,
                       "the library's runtime could not be started (Stun_Init failed)");
    }
    std::string error;
    if (!CheckAddresses(&options, &error)) {
        return Conclude(interrupt, [&error, &options] {
            return UsageError(error, options.json, ModeOf(options), options.stun);
        });
    }
    std::string localIp;
    if (!ResolveAddresses(&options, &localIp, &error)) {
        return Failure(interrupt, options, error);
    }
    const std::string interrupted = InterruptedOutput(options, localIp);
    const InterruptCleanup resolved(interrupt, WriteOnInterrupt(interrupted));
    if (options.lifetime) {
        return Lifetime(options, localIp, interrupt);
    }
    return options.report ? Report(options, localIp, interrupted, interrupt)
                          : Detection(options, localIp, interrupted, interrupt);
}

int Main(int argc, char** argv)
{
    FillClosedStandardStreams();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseResult parsed = ParseOptions(arguments);
    if (!parsed.ok) {
        return UsageError(parsed.error, JsonRequested(arguments), ModeRequested(arguments),
                          StunRequested(arguments));
    }
    if (parsed.options.showHelp) {
        return WriteOut(UsageText(), kExitDetected);
    }
    if (parsed.options.showVersion) {
        return WriteOut(std::string("natwick ") + NATWICK_VERSION + "\n", kExitDetected);
    }
    InterruptExit interrupt;
    return RunRequestedMode(parsed.options, &interrupt);
}

}  // namespace
}  // namespace natwick_cli

int main(int argc, char** argv)
{
    const int status = natwick_cli::Main(argc, argv);
    std::fflush(stdout);
    return status;
}
