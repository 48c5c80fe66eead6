/*
 * Prints the figures of a run to standard output in aligned columns: a label 32 characters wide,
 * then, for throughput, 10 characters per point. The print functions measure nothing; they take
 * finished figures and reduce samples to medians, percentiles and extremes as they print. In the
 * throughput part a point is a column and a contender or ratio is a row, where "-" marks a rate or
 * ratio that is not above 0. Nothing here flushes standard output.
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "cores.h"
#include "natwick.h"
#include "statistics.h"

namespace {

// Rounds to the nearest thousand: 1,234,567 gives "1235k". A rate above 0 but below 500 gives
// "0k", which keeps it apart from "-", the mark of no rate at all.
std::string Thousands(double value)
{
    return value <= 0 ? "-"
                      : std::to_string(static_cast<long long>(std::llround(value / 1000))) + "k";
}

}  // namespace

std::string Now()
{
    // The format fills 20 characters with a four-digit year, well within the buffer. gmtime
    // returns storage shared by the whole process, so this is not for several threads at once.
    char text[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return text;
}

void PrintHeader(const BenchOptions& options, const Environment& environment,
                 const std::string& date)
{
    std::printf("natwick-bench %s, %s, %u cores, loopback\n", NATWICK_VERSION, date.c_str(),
                MachineCores());
    // A single source is named by its address, several only by their number, as in "4 addresses".
    const std::string from =
        options.sources == 1 ? "127.0.0.1" : std::to_string(options.sources) + " addresses";
    std::printf(
        "load: closed loop from %s, senders that never sleep (they poll and yield):\n"
        "      2 sender threads per server core and 2 more (at most one per core of the load,\n"
        "      16) x 32 sockets x 4 requests in flight, on the cores that the servers do not\n"
        "      use; raised up to %u times where the batched echo does not answer the most or\n"
        "      idles (see \"load\" below); %d interleaved rounds of %.1f s per point, medians\n",
        from.c_str(), options.maxRaises, options.rounds, options.seconds);
    std::printf("natwick-server: %s\n\n",
                environment.rateLimitSwitch
                    ? "run with --no-rate-limit, and once more with its default limit"
                    : "has no --no-rate-limit (no rate limiter): run as it is");
}

void PrintThroughput(const std::vector<Point>& points)
{
    // The code below relies on at least one point: front() picks the heading, and max_element is
    // dereferenced over one value per point.
    if (points.empty()) {
        return;
    }
    // Only the first point's workload is looked at, so points must hold one workload per call.
    if (points.front().workload == Workload::kStunBinding) {
        std::printf(
            "\nSTUN, like for like: every server sent the same 20-byte RFC 5389 Binding request,\n"
            "counted only when a Binding success response with its transaction ID comes back;\n"
            "both echoes return that datagram, counted only when it comes back whole\n");
    }
    std::printf("%-32s", "answers/s at cores");
    for (const Point& point : points) {
        std::printf(" %9u", point.cores);
    }
    std::printf("\n");
    // The list fixes the order of the rows. A row is printed when the contender was measured at
    // one point or more, judged by its presence in results and not by its rate, so a contender
    // that ran and answered nothing still gets a row of "-". One measured at 1 core only shows its
    // rate there and "-" in the other columns.
    for (const char* name :
         {kNatwick, kNatwickDefault, kPlainEcho, kBatchedEcho, kStund, kCoturn}) {
        bool any = false;
        for (const Point& point : points) {
            any = any || point.results.count(name) != 0;
        }
        if (!any) {
            continue;
        }
        std::printf("  %-30s", name);
        for (const Point& point : points) {
            std::printf(" %9s", Thousands(point.Rate(name)).c_str());
        }
        std::printf("\n");
    }
    // Each entry is a label with the numerator a and the denominator b, so 2.00x means that a
    // answered twice as much as b.
    const struct {
        const char* label;
        const char* a;
        const char* b;
    } kRatios[] = {{"natwick / batched echo", kNatwick, kBatchedEcho},
                   {"natwick / plain echo", kNatwick, kPlainEcho},
                   {"natwick / coturn", kNatwick, kCoturn},
                   {"natwick / stund", kNatwick, kStund},
                   {"default limit / batched echo", kNatwickDefault, kBatchedEcho}};
    for (const auto& ratio : kRatios) {
        std::vector<double> values;
        for (const Point& point : points) {
            values.push_back(point.Ratio(ratio.a, ratio.b));
        }
        // Leaves the row out when no point has a ratio above 0, as when the peer is not installed.
        // If at least one point has a ratio, the row stays and the others show "-".
        if (*std::max_element(values.begin(), values.end()) <= 0) {
            continue;
        }
        std::printf("  %-30s", ratio.label);
        for (double value : values) {
            if (value > 0) {
                std::printf(" %8.2fx", value);
            } else {
                std::printf(" %9s", "-");
            }
        }
        std::printf("\n");
    }
    // WorstLoss is a fraction, so 0.0125 prints as 1.250%. These rows are printed even for a
    // contender without samples, whose loss reads 0.000%.
    for (const auto& [label, name] : {std::pair{"natwick loss (worst round)", kNatwick},
                                      std::pair{"batched echo loss (worst round)", kBatchedEcho}}) {
        std::printf("  %-30s", label);
        for (const Point& point : points) {
            std::printf(" %8.3f%%", 100 * point.WorstLoss(name));
        }
        std::printf("\n");
    }
    // A clock rate of 0 or less leaves out both cycles rows below; the nanosecond rows do not
    // depend on it.
    const double hz = ClockHz();
    for (const char* name : {kNatwick, kBatchedEcho, kPlainEcho}) {
        std::printf("  %-30s", (std::string("core ns/answer, ") + name).c_str());
        for (const Point& point : points) {
            std::printf(" %9.0f", point.BusyNanosPerAnswer(name));
        }
        std::printf("\n");
    }
    if (hz > 0) {
        std::printf("  %-30s", "cycles/answer, natwick-server");
        for (const Point& point : points) {
            // Nanoseconds times cycles per second, over 1e9, gives cycles: 500 ns at 3 GHz are
            // 1500 cycles.
            std::printf(" %9.0f", point.BusyNanosPerAnswer(kNatwick) * hz / 1e9);
        }
        std::printf("\n  %-30s", "cycles/answer, batched echo");
        for (const Point& point : points) {
            std::printf(" %9.0f", point.BusyNanosPerAnswer(kBatchedEcho) * hz / 1e9);
        }
        std::printf("\n");
    }
    for (const char* name : {kNatwick, kBatchedEcho}) {
        std::printf("  %-30s", (std::string("cores busy, ") + name).c_str());
        for (const Point& point : points) {
            std::printf(" %8.0f%%", 100 * point.BusyFraction(name));
        }
        std::printf("\n");
    }
    std::printf("  %-30s", "load");
    for (const Point& point : points) {
        // The test for shared cores comes first, so such a point reads "shared" whether or not it
        // also saturated.
        std::printf(" %9s", !point.loadApart  ? "shared"
                            : point.saturated ? "saturated"
                                              : "load-bound");
    }
    std::printf("\n  %-30s", "load: threads x sockets x fl.");
    for (const Point& point : points) {
        // Joined into one text before printing, so that the whole shape, such as "4x32x4", is
        // padded as a single column.
        const std::string shape = std::to_string(point.load.threads) + "x" +
                                  std::to_string(point.load.socketsPerThread) + "x" +
                                  std::to_string(point.load.inFlight);
        std::printf(" %9s", shape.c_str());
    }
    std::printf("\n");
}

void PrintResponder(const ResponderFigures& responder)
{
    // The second line gets an empty label, which pads its text to the same column as the first.
    // The count is cast because %llu needs exactly that type, whatever uint64_t is on the
    // platform.
    std::printf(
        "\n%-32s %.0f ns per mapping request; one MD5 of its %zu-byte answer body "
        "%.0f ns: %.2fx; heap allocations per request: %llu\n"
        "%-32s %.0f ns per mapping request in batches of 32, their digests computed together\n",
        "responder", responder.responderNs, responder.answerBodyBytes, responder.md5Ns,
        responder.ratio, static_cast<unsigned long long>(responder.allocationsPerRequest), "",
        responder.batchedNs);
    std::printf(
        "%-32s %.0f ns per 20-byte Binding request in batches of 32, its %zu-byte answer "
        "written in place; heap allocations per request: %llu\n",
        "STUN step", responder.stunNs, responder.stunAnswerBytes,
        static_cast<unsigned long long>(responder.stunAllocationsPerRequest));
}

void PrintDetection(const DetectionFigures& detection, double medianRatio, double p99Ratio)
{
    // Copied to doubles because Median takes doubles. The least and most below are read through
    // iterators, so there must be at least one detection.
    std::vector<double> allocations(detection.allocations.begin(), detection.allocations.end());
    // The two ratios come from the caller. The one at the median is taken over per-round ratios,
    // so it can differ from the quotient of the two medians printed beside it.
    std::printf(
        "%-32s median %.1f us, p99 %.1f us; wire baseline median %.1f us, p99 %.1f us: "
        "%.2fx at the median (of the rounds' ratios), %.2fx at p99\n",
        "detection, open path", Median(detection.detectionMicros),
        Percentile(detection.detectionMicros, 0.99), Median(detection.baselineMicros),
        Percentile(detection.baselineMicros, 0.99), medianRatio, p99Ratio);
    std::printf("%-32s %.0f per detection (least %.0f, most %.0f; %zu detections)\n",
                "heap allocations", Median(allocations),
                *std::min_element(allocations.begin(), allocations.end()),
                *std::max_element(allocations.begin(), allocations.end()), allocations.size());
}

void PrintStunClient(const std::vector<double>& stun, const DetectionFigures& detection)
{
    if (stun.empty()) {
        std::printf("%-32s stun or stund missing\n", "stun client against stund");
    } else {
        // The stun samples are in milliseconds and the detection's in microseconds, hence the
        // factor of 1000: 50 ms against 200 us gives 250x.
        std::printf(
            "%-32s median %.0f ms over %zu runs; natwick's detection %.1f us: %.0fx "
            "faster\n",
            "stun client against stund", Median(stun), stun.size(),
            Median(detection.detectionMicros),
            Median(stun) * 1000 / Median(detection.detectionMicros));
    }
}

void PrintWorstCase(double seconds)
{
    // Only the measured seconds vary. The schedule (2 x 5 x 1 s = 10 s) and the allowed range are
    // fixed text, and nothing is compared here, so they must be edited by hand if the schedule
    // changes.
    std::printf(
        "%-32s %.2f s; fixed schedule 10.00 s (2 unanswered tests x 5 waits of "
        "1 s), allowed 9.70 to 10.30 s\n",
        "worst case", seconds);
}
