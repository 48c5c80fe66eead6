// natwick: runs one NAT type detection against a detection server and prints
// the NAT type, what it means for direct connections, the public IP address
// and the servers used, as text or as one JSON object.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "console.h"
#include "interrupt.h"
#include "natwick.h"
#include "options.h"
#include "osal.h"
#include "progress.h"
#include "report.h"
#include "report_mode.h"
#include "server_probe.h"

namespace natwick_cli {
namespace {

constexpr int kExitDetected = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoServer = 3;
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

int UsageError(const std::string& error, bool json)
{
    const std::string usage = UsageText();
    std::fprintf(stderr, "natwick: %s\n%s", error.c_str(),
                 usage.substr(0, usage.find('\n') + 1).c_str());
    std::fprintf(stderr, "Try 'natwick --help' for more information.\n");
    if (json) {
        std::fputs(FormatJsonError(error).c_str(), stdout);
    }
    return kExitUsage;
}

int Failure(const Options& options, const std::string& message)
{
    std::fprintf(stderr, "natwick: %s\n", message.c_str());
    if (options.json) {
        std::fputs(FormatJsonError(message).c_str(), stdout);
    }
    return kExitFailed;
}

// Runs the library's detection, with standard output set aside for its
// lines. In JSON mode an output that cannot be set aside is an error: its
// lines would come before the object. Returns false with the reason.
bool RunDetection(const Options& options, const std::string& localIp, InterruptExit* interrupt,
                  DetectionReport* report, std::string* error)
{
    report->localIp = localIp;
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
        const InterruptCleanup clearOnInterrupt(interrupt,
                                                [&progress] { progress.ClearForInterrupt(); });
        report->status =
            Stun_GetNATType(localIp.c_str(), options.server1.ipText.c_str(), options.server1.port,
                            options.server2.ipText.c_str(), options.server2.port, &report->natType);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    report->elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    char* natIp = nullptr;
    if (report->status == NAT_OK && Stun_GetNATIP(&natIp) == 1 && natIp != nullptr) {
        report->publicIp.assign(natIp, strnlen(natIp, kNatIpCapacity));
    }
    return true;
}

bool FoundUdpBlocked(const DetectionReport& report)
{
    return report.status == NAT_OK && report.natType == NAT_UDP_BLOCKED;
}

int PrintReport(const Options& options, const DetectionReport& report)
{
    const bool succeeded = DetectionSucceeded(report);
    if (options.json) {
        std::fputs(FormatJson(report, options).c_str(), stdout);
    } else if (succeeded) {
        std::fputs(FormatText(report, options).c_str(), stdout);
    }
    if (!succeeded) {
        std::fprintf(stderr, "natwick: detection failed: %s\n",
                     FailureMessage(report, options).c_str());
        return kExitFailed;
    }
    if (FoundUdpBlocked(report)) {
        std::fprintf(stderr, "natwick: %s\n", UdpBlockedHint(options).c_str());
    }
    if (report.nothingListens) {
        std::fprintf(stderr, "natwick: %s\n", NoServerMessage(options).c_str());
        return kExitNoServer;
    }
    return kExitDetected;
}

int Detect(Options options, InterruptExit* interrupt)
{
    DebugOutput debugOutput(options.verbose);
    LibrarySession session;
    if (!session.Started()) {
        return Failure(options, "the library's runtime could not be started (Stun_Init failed)");
    }
    std::string error;
    if (!CheckAddresses(&options, &error)) {
        return UsageError(error, options.json);
    }
    std::string localIp;
    if (!ResolveAddresses(&options, &localIp, &error)) {
        return Failure(options, error);
    }
    if (options.report) {
        return RunReportMode(options, localIp);
    }
    DetectionReport report;
    if (!RunDetection(options, localIp, interrupt, &report, &error)) {
        return Failure(options, error);
    }
    // The library's result stands; the probe only tells what it may mean.
    if (FoundUdpBlocked(report)) {
        report.nothingListens = ProbeServer(options.server1) == ProbeOutcome::kPortUnreachable;
    }
    return PrintReport(options, report);
}

int Main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseResult parsed = ParseOptions(arguments);
    if (!parsed.ok) {
        return UsageError(parsed.error, JsonRequested(arguments));
    }
    if (parsed.options.showHelp) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitDetected;
    }
    if (parsed.options.showVersion) {
        std::printf("natwick %s\n", NATWICK_VERSION);
        return kExitDetected;
    }
    InterruptExit interrupt;
    return Detect(parsed.options, &interrupt);
}

}  // namespace
}  // namespace natwick_cli

int main(int argc, char** argv)
{
    const int status = natwick_cli::Main(argc, argv);
    std::fflush(stdout);
    return status;
}
