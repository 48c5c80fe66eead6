// The bench's verdicts on points made up here: a point counts as saturated
// only when the batched echo answered the most, a throughput goal on a point
// that was load-bound or shared the servers' cores gets no verdict and is
// never counted as met, and the run's status says which goals failed; STUN's
// points are judged against the echo of the same request and the peers; and
// the servers' cores begin where --first-core puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cores.h"
#include "goals.h"
#include "throughput.h"

namespace {

// A point at cores whose contenders answered at these rates in every one of
// three rounds, without loss.
Point MadePoint(unsigned cores, std::initializer_list<std::pair<const char*, double>> rates)
{
    Point point;
    point.cores = cores;
    // Without this the goals get no verdict; a test of shared cores sets it back to false.
    point.loadApart = true;
    for (const auto& [name, rate] : rates) {
        point.results[name].rates = {rate, rate, rate};
        point.results[name].losses = {0, 0, 0};
    }
    // Worked out last, because Saturated reads the results filled in above. It is not kept up to
    // date: a test that changes the results afterwards has to call Saturated again.
    point.saturated = Saturated(point);
    return point;
}

struct SaturationCase {
    const char* what;
    double batched;
    double plain;
    double natwick;
    bool saturated;
};

TEST(BenchSaturation, HoldsOnlyWhenTheBatchedEchoAnswersTheMost)
{
    // Ties count differently: level with natwick at 200 the point is still saturated, level with
    // the plain echo it is not. The row of zeros shows that a tie with natwick is not enough when
    // nothing was answered.
    const SaturationCase cases[] = {
        {"batched echo ahead of all", 200, 150, 190, true},
        {"batched echo level with natwick", 200, 150, 200, true},
        {"batched echo level with the plain echo", 200, 200, 150, false},
        {"plain echo ahead", 150, 160, 140, false},
        {"natwick ahead", 150, 140, 160, false},
        {"batched echo answered nothing", 0, 0, 0, false},
    };
    for (const SaturationCase& c : cases) {
        const Point point =
            MadePoint(1, {{kBatchedEcho, c.batched}, {kPlainEcho, c.plain}, {kNatwick, c.natwick}});
        EXPECT_EQ(Saturated(point), c.saturated) << c.what;
    }
    // natwick leads the plain echo here, but without a batched echo there is nothing to show the
    // load's limit.
    Point withoutEcho = MadePoint(1, {{kNatwick, 100}, {kPlainEcho, 50}});
    EXPECT_FALSE(Saturated(withoutEcho));
    // The other servers are compared too: one answer more from kStund, 201 against 200, is enough
    // to deny saturation.
    const Point stundAhead = MadePoint(1, {{kBatchedEcho, 200}, {kPlainEcho, 150}, {kStund, 201}});
    EXPECT_FALSE(Saturated(stundAhead));
}

TEST(BenchSaturation, FailsWhenTheBatchedEchoIdlesWhileAnotherServerIsBusy)
{
    // By rates alone this point is saturated, so the first verdict below can only come from the
    // busy times.
    Point point = MadePoint(1, {{kBatchedEcho, 200}, {kPlainEcho, 150}, {kNatwick, 190}});
    for (const auto& [name, busy] :
         {std::pair{kBatchedEcho, 0.75}, std::pair{kPlainEcho, 1.0}, std::pair{kNatwick, 1.0}}) {
        point.results[name].coreSeconds = 2;
        // Of 2 core seconds the batched echo is busy for 1.5, a fraction of 0.75, while the others
        // use all of theirs.
        point.results[name].busySeconds = 2 * busy;
    }
    EXPECT_DOUBLE_EQ(point.BusyFraction(kBatchedEcho), 0.75);
    EXPECT_FALSE(Saturated(point));
    // The echo need not be wholly busy: 0.96 passes beside servers at 1.0, so the limit lies
    // between 0.75 and 0.96.
    point.results[kBatchedEcho].busySeconds = 2 * 0.96;
    EXPECT_TRUE(Saturated(point));
}

TEST(BenchSaturation, ARaiseAddsThreadsSocketsAndRequestsWithinBounds)
{
    LoadPlan base;
    base.threads = 4;
    base.socketsPerThread = 32;
    base.inFlight = 4;
    // One raise multiplies each figure by one and a half: 4 to 6, 32 to 48, 4 to 6. Twenty raises
    // would go far past the bounds, so the figures below are the bounds themselves.
    const LoadPlan once = RaisedLoad(base, 1);
    EXPECT_EQ(once.threads, 6u);
    EXPECT_EQ(once.socketsPerThread, 48u);
    EXPECT_EQ(once.inFlight, 6u);
    const LoadPlan many = RaisedLoad(base, 20);
    EXPECT_EQ(many.threads, 64u);
    EXPECT_EQ(many.socketsPerThread, 64u);
    EXPECT_EQ(many.inFlight, 32u);
    EXPECT_EQ(RaisedLoad(base, 0).threads, 4u);
}

TEST(BenchCores, TheServersCoresBeginAtTheFirstCoreAndTheLoadTakesTheRest)
{
    const unsigned machine = MachineCores();
    for (const unsigned first : {0u, machine / 2, machine - 1}) {
        for (const unsigned count : {1u, std::max(1u, machine / 2), machine}) {
            SetFirstServerCore(first);
            const std::vector<int> servers = FirstCores(count);
            const std::vector<int> load = OtherCores(count);
            ASSERT_EQ(servers.size(), count);
            EXPECT_EQ(servers.front(), int(first));
            // Together every core once; the load gets all when the servers take all.
            std::vector<int> all = servers;
            all.insert(all.end(), load.begin(), load.end());
            std::sort(all.begin(), all.end());
            if (count == machine) {
                EXPECT_TRUE(load.empty());
            }
            ASSERT_EQ(all.size(), machine);
            for (unsigned core = 0; core < machine; ++core) {
                EXPECT_EQ(all.at(core), int(core)) << first << " " << count;
            }
        }
    }
    SetFirstServerCore(0);
    EXPECT_EQ(FirstCores(1), std::vector<int>{0});
}

ResponderFigures GoodResponder()
{
    ResponderFigures responder;
    // A ratio that meets its goal, so that a goal missed in these tests comes from the point or
    // the detection ratios they pass.
    responder.ratio = 1.2;
    return responder;
}

// A machine with both peers installed.
Environment BothPeers()
{
    Environment environment;
    environment.stund = "stund";
    environment.turnserver = "turnserver";
    return environment;
}

// A 1-core point of natwick's protocol that meets its goals.
Point GoodNatwickPoint()
{
    return MadePoint(
        1, {{kBatchedEcho, 200}, {kPlainEcho, 150}, {kNatwick, 190}, {kStund, 100}, {kCoturn, 80}});
}

// The goals' lines for one point, and the counts.
std::string GoalsOf(const Point& point, GoalCounts* counts)
{
    const Environment environment = BothPeers();
    testing::internal::CaptureStdout();
    *counts =
        PrintGoals({point}, {}, environment, GoodResponder(), DetectionRatios{1.02, 1.05}, nullptr);
    return testing::internal::GetCapturedStdout();
}

TEST(BenchGoals, AMeasuredPointIsJudged)
{
    const Point point = GoodNatwickPoint();
    GoalCounts counts;
    const std::string text = GoalsOf(point, &counts);
    EXPECT_NE(text.find("server, 1 core: >= 0.90x batched echo: 0.95x, met"), std::string::npos)
        << text;
    EXPECT_NE(text.find("server, 1 core: >= 1.30x stund: 1.90x, met"), std::string::npos);
    // coturn is no goal on natwick's protocol: its ratio is printed alone.
    EXPECT_NE(text.find("natwick / coturn at 1 core (no goal): 2.38x"), std::string::npos);
    EXPECT_EQ(text.find("coturn: 2.38x, met"), std::string::npos);
    EXPECT_EQ(counts.notMet, 0u);
    EXPECT_EQ(counts.unjudged, 0u);
    EXPECT_EQ(GoalStatus(counts), 0);
}

TEST(BenchGoals, AGoalShortOfItsFigureFailsTheRun)
{
    // Only the echo goal is missed by rate, at 170 / 200 = 0.85; 1.70x stund and 2.125x coturn
    // still pass. With the loss that makes the two goals counted.
    Point point = MadePoint(
        1, {{kBatchedEcho, 200}, {kPlainEcho, 150}, {kNatwick, 170}, {kStund, 100}, {kCoturn, 80}});
    // One bad round of 0.2% must fail the goal by itself; the mean of the three rounds, about
    // 0.07%, would have passed.
    point.results[kNatwick].losses = {0, 0.002, 0};
    GoalCounts counts;
    const std::string text = GoalsOf(point, &counts);
    EXPECT_NE(text.find(">= 0.90x batched echo: 0.85x, NOT met"), std::string::npos) << text;
    EXPECT_NE(text.find("loss < 0.1% (worst round): 0.200%, NOT met"), std::string::npos);
    EXPECT_EQ(counts.notMet, 2u);
    EXPECT_EQ(GoalStatus(counts), 1);
}

TEST(BenchGoals, ALoadBoundOrSharedPointGetsNoVerdict)
{
    // natwick and the echo level with the plain echo: the load was the limit,
    // so natwick's 1.00x of the batched echo must not read as met.
    Point loadBound = MadePoint(
        1, {{kBatchedEcho, 150}, {kPlainEcho, 150}, {kNatwick, 150}, {kStund, 100}, {kCoturn, 50}});
    Point shared = MadePoint(
        1, {{kBatchedEcho, 200}, {kPlainEcho, 150}, {kNatwick, 190}, {kStund, 100}, {kCoturn, 50}});
    shared.loadApart = false;
    for (const auto& [point, why] : {std::pair{loadBound, "load-bound"},
                                     std::pair{shared, "the load shared the server's cores"}}) {
        GoalCounts counts;
        const std::string text = GoalsOf(point, &counts);
        EXPECT_NE(text.find(std::string(">= 0.90x batched echo: ") +
                            (point.loadApart ? "1.00x" : "0.95x") + ", no verdict (" + why + ")"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("batched echo: 1.00x, met"), std::string::npos);
        EXPECT_EQ(counts.unjudged, 3u) << text;  // the echo, the loss, stund
        EXPECT_EQ(counts.notMet, 0u);
        EXPECT_EQ(GoalStatus(counts), 3);
    }
}

TEST(BenchGoals, TheDetectionIsJudgedAtTheMedianAndThe99thPercentile)
{
    const Point point = GoodNatwickPoint();
    const Environment environment = BothPeers();
    testing::internal::CaptureStdout();
    const GoalCounts counts =
        PrintGoals({point}, {}, environment, GoodResponder(), DetectionRatios{1.05, 1.2}, nullptr);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("at the median: 1.05x, met"), std::string::npos) << text;
    EXPECT_NE(text.find("at the 99th percentile: 1.20x, NOT met"), std::string::npos);
    EXPECT_EQ(GoalStatus(counts), 1);
}

struct StunGoalCase {
    unsigned cores;
    double natwick;  // answers beside the batched echo's 200 and the plain echo's 120
    double coturn;
    double stund;
    const char* line;
    int status;
};

TEST(BenchGoals, StunIsJudgedAgainstTheEchoOfTheSameRequestAndThePeers)
{
    // 0.95x the echo at 1 core, 0.9x elsewhere; 1.4x coturn and 1.3x stund at 1 core.
    const StunGoalCase cases[] = {
        {1, 190, 100, 100, "STUN, 1 core: >= 0.95x batched echo: 0.95x, met", 0},
        {1, 186, 100, 100, "STUN, 1 core: >= 0.95x batched echo: 0.93x, NOT met", 1},
        {2, 186, 100, 100, "STUN, 2 cores: >= 0.90x batched echo: 0.93x, met", 0},
        {2, 178, 100, 100, "STUN, 2 cores: >= 0.90x batched echo: 0.89x, NOT met", 1},
        {1, 190, 137, 100, "STUN, 1 core: >= 1.40x coturn: 1.39x, NOT met", 1},
        {1, 190, 135, 100, "STUN, 1 core: >= 1.40x coturn: 1.41x, met", 0},
        {1, 190, 100, 147, "STUN, 1 core: >= 1.30x stund: 1.29x, NOT met", 1},
        {1, 190, 100, 146, "STUN, 1 core: >= 1.30x stund: 1.30x, met", 0},
    };
    const Point natwick = GoodNatwickPoint();
    const Environment environment = BothPeers();
    for (const StunGoalCase& c : cases) {
        // Points past half the machine's cores are not judged: on two cores,
        // the 2-core cases have nothing to show.
        if (c.cores > std::max(1u, MachineCores() / 2)) {
            continue;
        }
        Point stun = MadePoint(c.cores, {{kBatchedEcho, 200},
                                         {kPlainEcho, 120},
                                         {kNatwick, c.natwick},
                                         {kStund, c.stund},
                                         {kCoturn, c.coturn}});
        stun.workload = Workload::kStunBinding;
        testing::internal::CaptureStdout();
        const GoalCounts counts = PrintGoals({natwick}, {stun}, environment, GoodResponder(),
                                             DetectionRatios{1.02, 1.05}, nullptr);
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
        EXPECT_EQ(GoalStatus(counts), c.status) << c.line << "\n" << text;
        // The peers are judged at 1 core only, where stund runs.
        EXPECT_EQ(text.find("STUN, 2 cores: >= 1.40x coturn"), std::string::npos);
    }
}

TEST(BenchGoals, ALoadBoundStunPointGetsNoVerdict)
{
    const Point natwick = GoodNatwickPoint();
    // natwick-server ahead of the echo of the same request: the load was the limit.
    Point stun = MadePoint(
        1,
        {{kBatchedEcho, 200}, {kPlainEcho, 150}, {kNatwick, 210}, {kStund, 100}, {kCoturn, 100}});
    stun.workload = Workload::kStunBinding;
    EXPECT_FALSE(stun.saturated);
    const Environment environment = BothPeers();
    testing::internal::CaptureStdout();
    const GoalCounts counts = PrintGoals({natwick}, {stun}, environment, GoodResponder(),
                                         DetectionRatios{1.02, 1.05}, nullptr);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("STUN, 1 core: >= 0.95x batched echo: 1.05x, no verdict (load-bound)"),
              std::string::npos)
        << text;
    EXPECT_EQ(counts.unjudged, 4u) << text;  // the echo, the loss, coturn, stund
    EXPECT_EQ(GoalStatus(counts), 3);
}

TEST(BenchGoals, AnAllocationPerRequestFailsTheRun)
{
    const Point point = GoodNatwickPoint();
    const Environment environment = BothPeers();
    for (const bool stun : {false, true}) {
        ResponderFigures responder = GoodResponder();
        (stun ? responder.stunAllocationsPerRequest : responder.allocationsPerRequest) = 1;
        testing::internal::CaptureStdout();
        const GoalCounts counts =
            PrintGoals({point}, {}, environment, responder, DetectionRatios{1.02, 1.05}, nullptr);
        const std::string text = testing::internal::GetCapturedStdout();
        const char* line =
            stun ? "STUN step: no heap allocation per Binding request: 1 per "
                   "request, NOT met"
                 : "responder: no heap allocation per request: 1 per request, NOT met";
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(counts.notMet, 1u) << text;
        EXPECT_EQ(GoalStatus(counts), 1);
    }
}

TEST(BenchGoals, DetectionRatiosComeFromTheRoundsAndThe99thPercentiles)
{
    DetectionFigures figures;
    // Each detection time is twice the baseline of the same rank, so the ratio of the two 99th
    // percentiles is 2.0.
    for (int i = 1; i <= 100; ++i) {
        figures.detectionMicros.push_back(2.0 * i);
        figures.baselineMicros.push_back(1.0 * i);
    }
    // Out of order, so the median 1.02 is neither the middle entry nor the last by luck of
    // position alone; taken from the samples above, it would be 2.0 instead.
    figures.roundRatios = {1.01, 1.03, 1.02};
    const DetectionRatios ratios = DetectionRatiosOf(figures);
    EXPECT_DOUBLE_EQ(ratios.median, 1.02);
    EXPECT_DOUBLE_EQ(ratios.p99, 2.0);
}

}  // namespace
