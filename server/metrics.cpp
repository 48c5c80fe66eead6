#include "server/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/process_metrics.h"

namespace {

void Family(std::string* text, const char* name, const char* type, const char* help)
{
    *text += std::string("# HELP ") + name + " " + help + "\n";
    *text += std::string("# TYPE ") + name + " " + type + "\n";
}

void Sample(std::string* text, const std::string& name, uint64_t value)
{
    *text += name + " " + std::to_string(value) + "\n";
}

std::string RequestsWith(const char* verdict)
{
    return std::string("natwick_requests_total{verdict=\"") + verdict + "\"}";
}

std::string StunRequestsWith(const char* verdict)
{
    return std::string("natwick_stun_requests_total{verdict=\"") + verdict + "\"}";
}

// A counter family with a sample per protocol.
void ByProtocol(std::string* text, const char* name, const char* help,
                const std::array<uint64_t, kProtocolCount>& values)
{
    Family(text, name, "counter", help);
    for (std::size_t i = 0; i < kProtocolCount; ++i) {
        Sample(text,
               std::string(name) + "{protocol=\"" + ProtocolName(static_cast<Protocol>(i)) + "\"}",
               values[i]);
    }
}

// A sample of natwick_answers_total.
std::string AnswersWith(Protocol protocol, const char* result)
{
    return std::string("natwick_answers_total{protocol=\"") + ProtocolName(protocol) +
           "\",result=\"" + result + "\"}";
}

// What became of the answers, apart from the requests, which are counted
// once each as they arrived: every answer of both protocols, and natwick's
// delayed answers among them.
void Answers(std::string* text, const ServerCounters& counters)
{
    Family(text, "natwick_answers_total", "counter",
           "Answers that the server sent, or could not send because the send would block or "
           "failed, by protocol; natwick's include the refusals of delayed mapping requests and "
           "the delayed answers.");
    Sample(text, AnswersWith(Protocol::kNatwick, "sent"), counters.sent);
    Sample(text, AnswersWith(Protocol::kNatwick, "unsent"), counters.unsent);
    Sample(text, AnswersWith(Protocol::kStun, "sent"), counters.stunSent);
    Sample(text, AnswersWith(Protocol::kStun, "unsent"), counters.stunUnsent);
    Family(text, "natwick_delayed_answers_total", "counter",
           "Answers to delayed mapping requests that fell due, by whether the server sent them "
           "or could not send them.");
    Sample(text, "natwick_delayed_answers_total{result=\"sent\"}", counters.delayedSent);
    Sample(text, "natwick_delayed_answers_total{result=\"unsent\"}", counters.delayedUnsent);
}

// STUN's datagrams, its clients, and the bytes of both protocols: families
// of their own, so that natwick's above count no STUN datagram.
void StunAndBytes(std::string* text, const ServerCounters& counters)
{
    Family(text, "natwick_stun_requests_total", "counter",
           "STUN datagrams received, each counted once as it arrived, by what the server did "
           "with it then.");
    Sample(text, StunRequestsWith("answered"), counters[StunVerdict::kAnswer]);
    Sample(text, StunRequestsWith("rate_limited"), counters.stunRateLimited);
    for (std::size_t i = 1; i < kStunVerdictCount; ++i) {
        const auto verdict = static_cast<StunVerdict>(i);
        Sample(text, StunRequestsWith(StunVerdictName(verdict)), counters[verdict]);
    }
    Family(text, "natwick_stun_clients_total", "counter",
           "Answered STUN requests from a source address that sent no STUN request in the 60 s "
           "before; never detections.");
    Sample(text, "natwick_stun_clients_total", counters.stunClients);
    ByProtocol(text, "natwick_received_bytes_total",
               "Bytes of the datagrams received, by the protocol each was taken for.",
               counters.bytesReceived);
    ByProtocol(text, "natwick_sent_bytes_total", "Bytes of the answers sent, by protocol.",
               counters.bytesSent);
}

// The temporary file's name: beside the target, hidden, and without the
// target's ".prom" ending, so that the textfile collector never reads it.
std::string TemporaryPattern(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return directory + "." + name + ".XXXXXX";
}

bool WriteAll(int fd, const std::string& text)
{
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t result = write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

// A family of one sample, value as it is written.
void Single(std::string* text, const char* name, const char* type, const char* help,
            const std::string& value)
{
    Family(text, name, type, help);
    *text += std::string(name) + " " + value + "\n";
}

std::string Decimal(double value, const char* format)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The configured bounds, each beside the gauge or counter that it bounds, so
// that an alert can compare a use with its limit.
void AppendLimits(std::string* text, const ServerLimits& limits)
{
    struct Limit {
        const char* name;
        const char* help;
        uint64_t value;
    };
    std::vector<Limit> gauges;
    if (limits.rateLimit) {
        gauges.push_back({"natwick_rate_limit_requests_per_second",
                          "Requests a second that the rate limit allows each source address.",
                          limits.ratePerSecond});
        gauges.push_back({"natwick_rate_limit_burst",
                          "Requests that a source address may send at once before the rate "
                          "limit holds it back.",
                          limits.rateBurst});
    }
    gauges.push_back({"natwick_source_table_max_entries",
                      "Source addresses that the workers' tables hold at most, together.",
                      limits.sourceTableEntries});
    gauges.push_back({"natwick_delayed_answers_max_pending",
                      "Answers to delayed mapping requests that the server may owe at once, its "
                      "workers together.",
                      limits.pendingAnswers});
    gauges.push_back({"natwick_delayed_answers_max_pending_per_source",
                      "Answers to delayed mapping requests that the server may owe one source "
                      "address at once.",
                      limits.pendingPerSource});
    gauges.push_back({"natwick_delayed_answers_max_pending_per_prefix",
                      "Answers to delayed mapping requests that a worker may owe the sources of "
                      "one IPv6 /64 at once.",
                      limits.pendingPerPrefix});
    gauges.push_back({"natwick_delayed_requests_max_delay_seconds",
                      "The longest delay that a delayed mapping request may ask for, in seconds.",
                      limits.maxDelaySeconds});
    for (const Limit& gauge : gauges) {
        Single(text, gauge.name, "gauge", gauge.help, std::to_string(gauge.value));
    }
}

// The process_* families of Prometheus' client libraries: each figure that
// could be read, and the start time that the server recorded.
void AppendProcess(std::string* text, const ProcessStats& stats, double startTimeSeconds)
{
    if (stats.cpuSeconds) {
        Single(text, "process_cpu_seconds_total", "counter",
               "User and system CPU time that the process has spent, in seconds.",
               Decimal(*stats.cpuSeconds, "%.2f"));
    }
    if (stats.residentBytes) {
        Single(text, "process_resident_memory_bytes", "gauge",
               "Resident memory of the process, in bytes.", std::to_string(*stats.residentBytes));
    }
    if (stats.openFds) {
        Single(text, "process_open_fds", "gauge", "File descriptors that the process holds open.",
               std::to_string(*stats.openFds));
    }
    if (stats.maxFds) {
        Single(text, "process_max_fds", "gauge",
               "File descriptors that the process may hold open at most: its soft limit.",
               std::to_string(*stats.maxFds));
    }
    Single(text, "process_start_time_seconds", "gauge",
           "When the process started, in seconds since the Unix epoch.",
           Decimal(startTimeSeconds, "%.3f"));
}

}  // namespace

std::string FormatMetrics(const ServerCounters& counters, const MetricsContext& context)
{
    std::string text;
    Family(&text, "natwick_requests_total", "counter",
           "Datagrams received and not taken for STUN, each counted once as it arrived, by what "
           "the server did with it then.");
    Sample(&text, RequestsWith("answered"), counters[Verdict::kAnswer]);
    Sample(&text, RequestsWith("delayed"), counters.delayed);
    Sample(&text, RequestsWith("delayed_refused"), counters.delayedRefused);
    Sample(&text, RequestsWith("delayed_unproven"), counters.delayedUnproven);
    Sample(&text, RequestsWith("rate_limited"), counters.rateLimited);
    for (std::size_t i = 1; i < kVerdictCount; ++i) {
        const auto verdict = static_cast<Verdict>(i);
        Sample(&text, RequestsWith(VerdictName(verdict)), counters[verdict]);
    }
    Answers(&text, counters);
    Family(&text, "natwick_detections_total", "counter",
           "Mapping requests to the primary address and port from a source address not seen "
           "there in the 10 s before.");
    Sample(&text, "natwick_detections_total", counters.detections);
    Family(&text, "natwick_source_table_entries", "gauge",
           "Source addresses held in the workers' tables.");
    Sample(&text, "natwick_source_table_entries", counters.sources);
    Family(&text, "natwick_source_table_evictions_total", "counter",
           "Sources that gave up their place in a full table to a new one.");
    Sample(&text, "natwick_source_table_evictions_total", counters.evictions);
    // The delayed verdicts of natwick_requests_total again, under the names
    // that they had before that family counted them.
    Family(&text, "natwick_delayed_requests_total", "counter",
           "Delayed mapping requests that the server took or refused, by which: the delayed "
           "verdicts of natwick_requests_total.");
    Sample(&text, "natwick_delayed_requests_total{result=\"accepted\"}", counters.delayed);
    Sample(&text, "natwick_delayed_requests_total{result=\"refused\"}", counters.delayedRefused);
    Sample(&text, "natwick_delayed_requests_total{result=\"unproven\"}", counters.delayedUnproven);
    Family(&text, "natwick_delayed_answers_pending", "gauge",
           "Answers to delayed mapping requests that the server owes now.");
    Sample(&text, "natwick_delayed_answers_pending", counters.pending);
    Family(&text, "natwick_workers", "gauge", "Worker threads answering requests.");
    Sample(&text, "natwick_workers", context.workers);
    char startTime[32];
    std::snprintf(startTime, sizeof startTime, "%.3f", context.startTimeSeconds);
    Family(&text, "natwick_start_time_seconds", "gauge",
           "When the server started, in seconds since the Unix epoch.");
    text += std::string("natwick_start_time_seconds ") + startTime + "\n";
    Family(&text, "natwick_build_info", "gauge", "The server's version, in its label.");
    text += std::string("natwick_build_info{version=\"") + context.version + "\"} 1\n";
    Family(&text, "natwick_receive_drops_total", "counter",
           "Datagrams that the kernel dropped at the server's sockets before a worker took them, "
           "mostly for a full receive buffer.");
    Sample(&text, "natwick_receive_drops_total", counters.receiveDrops);
    AppendLimits(&text, context.limits);
    AppendProcess(&text, ReadProcessStats(), context.startTimeSeconds);
    StunAndBytes(&text, counters);
    return text;
}

namespace {

// What path names when that is neither a regular file nor a symbolic link;
// null otherwise.
const char* NonRegularKind(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return nullptr;  // nothing there yet, or nothing lstat can see: rename decides
    }
    switch (status.st_mode & S_IFMT) {
        case S_IFREG:
        case S_IFLNK:
            return nullptr;
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "a file of another kind";
    }
}

bool RefuseNonRegular(const std::string& path, std::string* error)
{
    const char* kind = NonRegularKind(path);
    if (kind == nullptr) {
        return false;
    }
    *error =
        "refusing to replace the metrics file " + path + ": it is " + kind + ", not a regular file";
    return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error)
{
    if (RefuseNonRegular(path, error)) {
        return false;
    }
    std::string pattern = TemporaryPattern(path);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot write the metrics file " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkostemp makes the file private; the collector may run as another user.
    const bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, text);
    const int writeError = errno;
    const bool closed = close(fd) == 0;
    // Looked at again right before the rename, so that a FIFO or a device put
    // there while the text was written is refused too. No call renames "only
    // over a regular file", so a window of a few instructions stays between
    // this lstat and the rename; whoever can use it can create and delete
    // entries in that directory already, and the rename only ever replaces
    // the directory entry: it never opens or writes what the entry named.
    if (written && closed && RefuseNonRegular(path, error)) {
        unlink(name.data());
        return false;
    }
    if (!written || !closed || rename(name.data(), path.c_str()) != 0) {
        const int reason = !written ? writeError : errno;
        unlink(name.data());
        *error = "cannot write the metrics file " + path + ": " + std::strerror(reason);
        return false;
    }
    return true;
}
