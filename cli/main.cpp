// natwick: runs one NAT type detection against a detection server and prints
// the NAT type and the public IP address, as text or as one JSON object.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "console.h"
#include "natwick.h"
#include "options.h"
#include "osal.h"
#include "progress.h"
#include "report.h"
#include "report_mode.h"

namespace natwick_cli {
namespace {

constexpr int kExitDetected = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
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

int UsageError(const std::string& error)
{
    const std::string usage = UsageText();
    std::fprintf(stderr, "natwick: %s\n%s", error.c_str(),
                 usage.substr(0, usage.find('\n') + 1).c_str());
    std::fprintf(stderr, "Try 'natwick --help' for more information.\n");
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

DetectionReport RunDetection(const Options& options, const std::string& localIp)
{
    DetectionReport report;
    report.localIp = localIp;
    const auto start = std::chrono::steady_clock::now();
    {
        // Under --verbose the library's lines themselves show that it works.
        ProgressLine progress(StderrIsTerminal() && !options.json && !options.verbose);
        StdoutRedirect redirect(options.verbose ? StdoutRedirect::Target::kStderr
                                                : StdoutRedirect::Target::kDiscard);
        report.status =
            Stun_GetNATType(localIp.c_str(), options.server1.ipText.c_str(), options.server1.port,
                            options.server2.ipText.c_str(), options.server2.port, &report.natType);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    report.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    char* natIp = nullptr;
    if (report.status == NAT_OK && Stun_GetNATIP(&natIp) == 1 && natIp != nullptr) {
        report.publicIp.assign(natIp, strnlen(natIp, kNatIpCapacity));
    }
    return report;
}

int PrintReport(const Options& options, const DetectionReport& report)
{
    const bool succeeded = DetectionSucceeded(report);
    if (options.json) {
        std::fputs(FormatJson(report, options).c_str(), stdout);
    } else if (succeeded) {
        std::fputs(FormatText(report).c_str(), stdout);
    }
    if (!succeeded) {
        std::fprintf(stderr, "natwick: detection failed: %s\n",
                     FailureMessage(report, options).c_str());
    }
    return succeeded ? kExitDetected : kExitFailed;
}

int Detect(Options options)
{
    DebugOutput debugOutput(options.verbose);
    LibrarySession session;
    if (!session.Started()) {
        return Failure(options, "the library's runtime could not be started (Stun_Init failed)");
    }
    std::string error;
    if (!CanonicalizeAddresses(&options, &error)) {
        return UsageError(error);
    }
    std::string localIp = options.localIp;
    if (localIp.empty() && !FindLocalAddress(options.server1, &localIp, &error)) {
        return Failure(options, error);
    }
    if (options.report) {
        return RunReportMode(options, localIp);
    }
    return PrintReport(options, RunDetection(options, localIp));
}

int Main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseResult parsed = ParseOptions(arguments);
    if (!parsed.ok) {
        return UsageError(parsed.error);
    }
    if (parsed.options.showHelp) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitDetected;
    }
    if (parsed.options.showVersion) {
        std::printf("natwick %s\n", NATWICK_VERSION_TEXT);
        return kExitDetected;
    }
    return Detect(parsed.options);
}

}  // namespace
}  // namespace natwick_cli

int main(int argc, char** argv)
{
    const int status = natwick_cli::Main(argc, argv);
    std::fflush(stdout);
    return status;
}
