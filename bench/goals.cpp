#include "goals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cores.h"
#include "statistics.h"

namespace {

// One goal's line: "  LABEL: FIGURE, met" or "NOT met", or, when why is not
// empty, "  LABEL: FIGURE, no verdict (WHY)". Counts it.
void Judge(GoalCounts* counts, const std::string& label, const std::string& figure, bool met,
           const std::string& why = "")
{
    const char* verdict = "NOT met";
    // A reason outranks the comparison: with why set, the goal counts as unjudged even if met is
    // true.
    if (!why.empty()) {
        ++counts->unjudged;
    } else if (met) {
        ++counts->met;
        verdict = "met";
    } else {
        ++counts->notMet;
    }
    if (why.empty()) {
        std::printf("  %s: %s, %s\n", label.c_str(), figure.c_str(), verdict);
    } else {
        std::printf("  %s: %s, no verdict (%s)\n", label.c_str(), figure.c_str(), why.c_str());
    }
}

// Rounding affects only the text. A ratio of 0.896 prints as 0.90x and still misses a limit of
// 0.90.
std::string Times(double ratio)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
}

// Takes a fraction: 0.0005 prints as 0.050%.
std::string Percent(double fraction)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f%%", 100 * fraction);
    return text;
}

// Why a throughput goal at point cannot be judged; empty when it can.
std::string Unjudgeable(const Point& point)
{
    // Shared cores are reported first, so a point with both problems shows only this reason.
    if (!point.loadApart) {
        return "the load shared the server's cores";
    }
    if (!point.saturated) {
        return "load-bound";
    }
    return "";
}

std::string Cores(unsigned cores)
{
    return std::to_string(cores) + (cores == 1 ? " core" : " cores");
}

}  // namespace

DetectionRatios DetectionRatiosOf(const DetectionFigures& detection)
{
    DetectionRatios ratios;
    // The median comes from the per-round ratios, while the 99th percentiles below are taken over
    // the runs of all rounds together, where the tail has more samples.
    ratios.median = Median(detection.roundRatios);
    const double baseline = Percentile(detection.baselineMicros, 0.99);
    // 0 stands for no usable baseline; PrintGoals does not accept it as met.
    ratios.p99 = baseline > 0 ? Percentile(detection.detectionMicros, 0.99) / baseline : 0;
    return ratios;
}

namespace {

// The peers' goals at one core, where both run: natwick-server at least
// atLeastStund times stund and, unless atLeastCoturn is 0, atLeastCoturn
// times coturn.
void JudgePeers(GoalCounts* counts, const std::string& label, const Point& point,
                const Environment& environment, double atLeastStund, double atLeastCoturn)
{
    const std::string why = Unjudgeable(point);
    if (atLeastCoturn > 0) {
        const double coturn = point.Ratio(kNatwick, kCoturn);
        Judge(counts, label + ": >= " + Times(atLeastCoturn) + " coturn", Times(coturn),
              coturn >= atLeastCoturn, environment.turnserver.empty() ? "coturn missing" : why);
    }
    const double stund = point.Ratio(kNatwick, kStund);
    Judge(counts, label + ": >= " + Times(atLeastStund) + " stund", Times(stund),
          stund >= atLeastStund, environment.stund.empty() ? "stund missing" : why);
}

// natwick-server against the batched echo (atLeastEcho at 1 core,
// elsewhereEcho at the other points) and its loss, at every point up to half
// the machine's cores, and the peers at 1 core.
void JudgePoints(GoalCounts* counts, const std::string& prefix, const std::vector<Point>& points,
                 const Environment& environment, double atLeastEcho, double elsewhereEcho,
                 double atLeastStund, double atLeastCoturn)
{
    const unsigned half = std::max(1u, MachineCores() / 2);
    for (const Point& point : points) {
        if (point.cores > half) {
            continue;
        }
        const std::string why = Unjudgeable(point);
        const std::string label = prefix + Cores(point.cores);
        const double least = point.cores == 1 ? atLeastEcho : elsewhereEcho;
        const double ratio = point.Ratio(kNatwick, kBatchedEcho);
        Judge(counts, label + ": >= " + Times(least) + " batched echo", Times(ratio),
              ratio >= least, why);
        const double loss = point.WorstLoss(kNatwick);
        Judge(counts, label + ": loss < 0.1% (worst round)", Percent(loss), loss < 0.001, why);
        if (point.cores == 1) {
            JudgePeers(counts, label, point, environment, atLeastStund, atLeastCoturn);
        }
    }
}

}  // namespace

GoalCounts PrintGoals(const std::vector<Point>& points, const std::vector<Point>& stunPoints,
                      const Environment& environment, const ResponderFigures& responder,
                      const DetectionRatios& detection, const double* worst)
{
    GoalCounts counts;
    std::printf("\ngoals\n");
    // natwick's protocol: its answers cost an MD5 that the echo does not.
    JudgePoints(&counts, "server, ", points, environment, 0.9, 0.9, 1.3, 0);
    const Point& last = points.back();
    if (!environment.turnserver.empty()) {
        // No goal: at many cores the batched echo itself is short of twice
        // coturn, so the echo's ratio above is what judges that point.
        std::printf("  natwick / coturn at %s (no goal): %s\n", Cores(last.cores).c_str(),
                    Times(last.Ratio(kNatwick, kCoturn)).c_str());
    }
    if (environment.rateLimitSwitch) {
        std::printf(
            "  with the default rate limit (no goal): %.2fx batched echo at %s, %.2fx at %s\n",
            points.front().Ratio(kNatwickDefault, kBatchedEcho),
            Cores(points.front().cores).c_str(), last.Ratio(kNatwickDefault, kBatchedEcho),
            Cores(last.cores).c_str());
    }
    // STUN like for like: the same 20-byte request to every server and echo,
    // and an answer that needs no MD5.
    JudgePoints(&counts, "STUN, ", stunPoints, environment, 0.95, 0.9, 1.3, 1.4);
    Judge(&counts, "responder: <= 1.50x one MD5 of its answer body", Times(responder.ratio),
          responder.ratio <= 1.5);
    Judge(&counts, "responder: no heap allocation per request",
          std::to_string(responder.allocationsPerRequest) + " per request",
          responder.allocationsPerRequest == 0);
    Judge(&counts, "STUN step: no heap allocation per Binding request",
          std::to_string(responder.stunAllocationsPerRequest) + " per request",
          responder.stunAllocationsPerRequest == 0);
    Judge(&counts, "detection: <= 1.10x its wire baseline at the median", Times(detection.median),
          detection.median > 0 && detection.median <= 1.1);
    Judge(&counts, "detection: <= 1.10x its wire baseline at the 99th percentile",
          Times(detection.p99), detection.p99 > 0 && detection.p99 <= 1.1);
    if (worst != nullptr) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2f s", *worst);
        Judge(&counts, "worst case: 10.0 s +- 0.3 s", figure, std::fabs(*worst - 10) <= 0.3);
    }
    std::printf("  %u met, %u not met, %u without a verdict\n", counts.met, counts.notMet,
                counts.unjudged);
    return counts;
}

int GoalStatus(const GoalCounts& counts)
{
    // A missed goal outranks missing verdicts: one missed and two unjudged give 1, two unjudged
    // alone give 3, and 0 needs every counted goal met.
    if (counts.notMet != 0) {
        return 1;
    }
    return counts.unjudged != 0 ? 3 : 0;
}
