#include "goals.h"

#include <cmath>
#include <cstdio>

namespace {

const char* GoalText(bool met)
{
    return met ? "met" : "NOT met";
}

}  // namespace

void PrintGoals(const std::vector<Point>& points, const Environment& environment,
                const ResponderFigures& responder, double detectionRatio, const double* worst)
{
    const Point& one = points.front();
    const Point& all = points.back();
    const double oneRatio = one.Ratio(kNatwick, kBatchedEcho);
    const double allEcho = all.Ratio(kNatwick, kBatchedEcho);
    const double allCoturn = all.Ratio(kNatwick, kCoturn);
    const double allLoss = all.WorstLoss(kNatwick);
    std::printf("\ngoals\n");
    std::printf("  server, %u core: >= 0.90x batched echo: %.2fx, %s\n", one.cores, oneRatio,
                GoalText(oneRatio >= 0.9));
    std::printf(
        "  server, %u cores: >= 2x coturn: %.2fx, %s; >= 0.90x batched echo: %.2fx, "
        "%s; loss < 1%%: %.2f%%, %s\n",
        all.cores, allCoturn, GoalText(allCoturn >= 2), allEcho, GoalText(allEcho >= 0.9),
        100 * allLoss, GoalText(allLoss < 0.01));
    if (environment.rateLimitSwitch) {
        const double oneDefault = one.Ratio(kNatwickDefault, kBatchedEcho);
        const double allDefault = all.Ratio(kNatwickDefault, kBatchedEcho);
        const double allDefaultCoturn = all.Ratio(kNatwickDefault, kCoturn);
        std::printf(
            "  with the default rate limit: %.2fx batched echo at %u core, %.2fx at %u "
            "cores, %.2fx coturn: the goals %s with the default limit\n",
            oneDefault, one.cores, allDefault, all.cores, allDefaultCoturn,
            oneDefault >= 0.9 && allDefault >= 0.9 && allDefaultCoturn >= 2 ? "also hold"
                                                                            : "do not hold");
    } else {
        std::printf(
            "  with the default rate limit: the server has none, so the figures "
            "above are the default's\n");
    }
    std::printf(
        "  responder: <= 1.50x one MD5 of its answer body: %.2fx, %s; no heap "
        "allocation per request: %s\n",
        responder.ratio, GoalText(responder.ratio <= 1.5),
        GoalText(responder.allocationsPerRequest == 0));
    std::printf("  detection: <= 1.10x its wire baseline: %.2fx, %s\n", detectionRatio,
                GoalText(detectionRatio <= 1.1));
    if (worst != nullptr) {
        std::printf("  worst case: 10.0 s +- 0.3 s: %.2f s, %s\n", *worst,
                    GoalText(std::fabs(*worst - 10) <= 0.3));
    }
}
