/*
 * Compares the measured figures with fixed limits, prints a line for each goal and turns the tally
 * into an exit status. Each goal passes through Judge, which counts it as met, not met or
 * unjudged. A throughput goal gets no verdict when the point could not show the server's limit or
 * the peer it needs is missing. GoalStatus then reduces the three counts to one number.
 */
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

std::string CoresLabel(unsigned cores)
{
    return "server, " + Cores(cores);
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

// points must not be empty, since its first and last elements are used without a check. The last
// one is taken as the point for the coturn goal.
GoalCounts PrintGoals(const std::vector<Point>& points, const Environment& environment,
                      const ResponderFigures& responder, const DetectionRatios& detection,
                      const double* worst)
{
    GoalCounts counts;
    std::printf("\ngoals\n");
    // Points above half the cores are passed over in this loop, as the load needs cores too. Eight
    // cores judge points up to 4, and a single core still judges 1.
    const unsigned half = std::max(1u, MachineCores() / 2);
    for (const Point& point : points) {
        if (point.cores > half) {
            continue;
        }
        const std::string why = Unjudgeable(point);
        const double ratio = point.Ratio(kNatwick, kBatchedEcho);
        Judge(&counts, CoresLabel(point.cores) + ": >= 0.90x batched echo", Times(ratio),
              ratio >= 0.9, why);
        const double loss = point.WorstLoss(kNatwick);
        Judge(&counts, CoresLabel(point.cores) + ": loss < 0.1% (worst round)", Percent(loss),
              loss < 0.001, why);
        if (point.cores == 1) {
            const double stund = point.Ratio(kNatwick, kStund);
            // A missing stund is given as the reason before any problem of the point itself,
            // because without it there is no ratio to judge.
            Judge(&counts, CoresLabel(1) + ": >= 1.30x stund", Times(stund), stund >= 1.3,
                  environment.stund.empty() ? "stund missing" : why);
        }
    }
    const Point& last = points.back();
    const double coturn = last.Ratio(kNatwick, kCoturn);
    // The last point is judged here even if it lies above half the cores; Unjudgeable then decides
    // whether its figure can stand.
    Judge(&counts, CoresLabel(last.cores) + ": >= 2x coturn", Times(coturn), coturn >= 2,
          environment.turnserver.empty() ? "coturn missing" : Unjudgeable(last));
    if (environment.rateLimitSwitch) {
        // Printed for information and not passed to Judge, so it changes neither the counts nor
        // the exit status.
        std::printf(
            "  with the default rate limit (no goal): %.2fx batched echo at %s, %.2fx at %s\n",
            points.front().Ratio(kNatwickDefault, kBatchedEcho),
            Cores(points.front().cores).c_str(), last.Ratio(kNatwickDefault, kBatchedEcho),
            Cores(last.cores).c_str());
    }
    Judge(&counts, "responder: <= 1.50x one MD5 of its answer body", Times(responder.ratio),
          responder.ratio <= 1.5);
    Judge(&counts, "responder: no heap allocation per request",
          std::to_string(responder.allocationsPerRequest) + " per request",
          responder.allocationsPerRequest == 0);
    // The test against 0 keeps a missing figure from passing as a very fast one.
    Judge(&counts, "detection: <= 1.10x its wire baseline at the median", Times(detection.median),
          detection.median > 0 && detection.median <= 1.1);
    Judge(&counts, "detection: <= 1.10x its wire baseline at the 99th percentile",
          Times(detection.p99), detection.p99 > 0 && detection.p99 <= 1.1);
    // A null worst leaves the goal out altogether; it is not counted as unjudged.
    if (worst != nullptr) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2f s", *worst);
        // Accepts 9.7 to 10.3 seconds. A detection that ends too soon misses the goal just as a
        // slow one does.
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
