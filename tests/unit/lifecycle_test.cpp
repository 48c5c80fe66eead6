// The reference-counted start and stop of the runtime and the public address
// text, over the fake runtime, which counts every start and stop.
#include "api/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_osal/fake_osal.h"
#include "natwick.h"
#include "support/mutex_probe.h"

namespace {

using fake_osal::Op;

// g_initLock is the native mutex and nothing else; another thread's try
// tells whether someone holds it.
bool InitLockHeld()
{
    // A lock held by the calling thread counts as held too. The sinks below rely on that, since
    // they run on the thread that writes the line.
    return test_support::IsHeldByAnyThread(&g_initLock);
}

// The debug lines that reached the sink, and whether each was written with
// g_initLock held.
struct DebugLines {
    // Guards the two fields below, since a sink can be called from more than one thread.
    std::mutex lock;
    std::vector<std::string> texts;
    // Goes from true to false and not back, so one line written outside the lock is still visible
    // at the end of the test.
    bool allUnderInitLock = true;
};

void CaptureLine(const char* text, void* context)
{
    DebugLines* lines = static_cast<DebugLines*>(context);
    bool held = InitLockHeld();
    std::lock_guard<std::mutex> guard(lines->lock);
    lines->texts.push_back(text);
    lines->allUnderInitLock = lines->allUnderInitLock && held;
}

// Every case starts as the library does right after loading.
class LifecycleTest : public ::testing::Test {
protected:
    // The count and the text are globals that outlive a test, so they are set back by hand. No
    // other thread is running here, so the writes don't take g_initLock.
    void SetUp() override
    {
        fake_osal::Reset();
        g_initCount = 0;
        g_natIp[0] = '\0';
        OSAL_SetDebugSink(CaptureLine, &lines_);
    }
    // The sink goes first, because it holds a pointer to lines_, which is destroyed with the
    // fixture.
    void TearDown() override
    {
        OSAL_SetDebugSink(nullptr, nullptr);
        g_initCount = 0;
        g_natIp[0] = '\0';
        fake_osal::Reset();
    }

    DebugLines lines_;
};

enum class Call { Init, Finit };

struct Step {
    Call call;
    int32_t result;
    int32_t countAfter;
    // A running total within the scenario that includes failed starts.
    int initExCalls;  // so far
    int finiExCalls;  // so far
};

struct Scenario {
    const char* name;
    int initExFailures;  // how many starts fail first (-1: all)
    std::vector<Step> steps;
    std::vector<std::string> lines;
};

// Both texts are compared whole, so their exact spelling and the missing newline are part of what
// is checked.
const char kSuccess[] = "vela: Natwick Init Success";
const char kFailure[] = "vela: OSAL Init Faile";

TEST_F(LifecycleTest, CountsStartsAndStopsThroughEveryEdgeCase)
{
    const Scenario scenarios[] = {
        {"init twice, finit twice: one start, one stop",
         0,
         {{Call::Init, 1, 1, 1, 0},
          {Call::Init, 1, 2, 1, 0},
          {Call::Finit, 1, 1, 1, 0},
          {Call::Finit, 1, 0, 1, 1}},
         {kSuccess}},
        {"a failing start leaves the count and the next init starts again",
         1,
         {{Call::Init, 0, 0, 1, 0}, {Call::Init, 1, 1, 2, 0}, {Call::Finit, 1, 0, 2, 1}},
         {kFailure, kSuccess}},
        {"a start that keeps failing is tried on every init",
         -1,
         {{Call::Init, 0, 0, 1, 0}, {Call::Init, 0, 0, 2, 0}},
         {kFailure, kFailure}},
        {"finit without init goes below zero and stops nothing",
         0,
         {{Call::Finit, 1, -1, 0, 0}, {Call::Init, 1, 1, 1, 0}, {Call::Finit, 1, 0, 1, 1}},
         {kSuccess}},
        {"init, finit, init, finit: two starts, two stops",
         0,
         {{Call::Init, 1, 1, 1, 0},
          {Call::Finit, 1, 0, 1, 1},
          {Call::Init, 1, 1, 2, 1},
          {Call::Finit, 1, 0, 2, 2}},
         {kSuccess, kSuccess}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Call totals and planned failures must not carry over: the steps count from zero, and the
        // scenario after the ever-failing one expects its start to work. allUnderInitLock is kept
        // on purpose and checked once for all scenarios.
        fake_osal::Reset();
        g_initCount = 0;
        lines_.texts.clear();
        if (scenario.initExFailures != 0) {
            fake_osal::FailWith(Op::InitEx, 1, scenario.initExFailures);
        }
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            int32_t result = step.call == Call::Init ? Stun_Init() : Stun_Finit();
            EXPECT_EQ(result, step.result);
            // The count is not always moved by one. After a stop without a start it is -1, and the
            // next init is expected to start the runtime and leave 1, not 0.
            EXPECT_EQ(g_initCount, step.countAfter);
            EXPECT_EQ(fake_osal::CallCount(Op::InitEx), step.initExCalls);
            EXPECT_EQ(fake_osal::CallCount(Op::FiniEx), step.finiExCalls);
            // Checked after failing calls as well, where an early return could leave the mutex
            // locked and block the next call.
            EXPECT_FALSE(InitLockHeld()) << "the lock must be free after every call";
        }
        // A nested init and the stops add no line, so two inits with one real start give a single
        // text.
        EXPECT_EQ(lines_.texts, scenario.lines);
    }
    EXPECT_TRUE(lines_.allUnderInitLock);
}

TEST_F(LifecycleTest, GetNatIpHandsOutTheSameTextLocationEveryTime)
{
    char* beforeInit = nullptr;
    EXPECT_EQ(Stun_GetNATIP(&beforeInit), 1);
    // Compares the pointers, not the texts: callers get the library's own buffer, not a copy.
    ASSERT_EQ(beforeInit, g_natIp);
    EXPECT_STREQ(beforeInit, "") << "no detection has run yet";

    ASSERT_EQ(Stun_Init(), 1);
    char* started = nullptr;
    EXPECT_EQ(Stun_GetNATIP(&started), 1);
    EXPECT_EQ(started, beforeInit);

    // What a detection leaves there survives the stop.
    std::snprintf(g_natIp, sizeof g_natIp, "%s", "198.51.100.23");
    ASSERT_EQ(Stun_Finit(), 1);
    char* stopped = nullptr;
    EXPECT_EQ(Stun_GetNATIP(&stopped), 1);
    EXPECT_EQ(stopped, beforeInit);
    EXPECT_STREQ(stopped, "198.51.100.23");
    ASSERT_EQ(Stun_Init(), 1);
    EXPECT_STREQ(g_natIp, "198.51.100.23") << "a start does not clear the text";
    Stun_Finit();
}

// Runs without the fixture, so the text stays in g_natIp afterwards. LifecycleTest clears it
// before each of its own cases.
TEST(StunGetNatIp, NullPointerIsIgnored)
{
    std::snprintf(g_natIp, sizeof g_natIp, "%s", "198.51.100.24");
    EXPECT_EQ(Stun_GetNATIP(nullptr), 1);
    EXPECT_STREQ(g_natIp, "198.51.100.24");
}

// Many threads start and stop at once. Every start line is written under the
// lock right after OSAL_InitEx, so at that moment exactly one start must be
// outstanding: two starts without a stop between would show as two.
struct StartWatch {
    // Atomic because the sink runs on all the worker threads. The counts must hold even when the
    // lock under test fails to keep those calls apart.
    std::atomic<int> starts{0};
    std::atomic<int> overlappingStarts{0};
    std::atomic<int> linesOutsideLock{0};
};

void WatchStart(const char* text, void* context)
{
    StartWatch* watch = static_cast<StartWatch*>(context);
    if (!InitLockHeld()) {
        watch->linesOutsideLock.fetch_add(1);
    }
    if (std::string(text) != kSuccess) {
        return;
    }
    watch->starts.fetch_add(1);
    // The start that wrote this line is already counted. With five starts made, four stops must
    // lie behind them; a difference of two means that two starts overlapped.
    if (fake_osal::CallCount(Op::InitEx) - fake_osal::CallCount(Op::FiniEx) != 1) {
        watch->overlappingStarts.fetch_add(1);
    }
}

TEST_F(LifecycleTest, ConcurrentInitAndFinitStartAndStopOncePerTransition)
{
    constexpr int kThreads = 16;
    constexpr int kPairs = 1000;
    StartWatch watch;
    // Replaces the fixture's sink. The watch is a local, but the workers are joined before it goes
    // away, and TearDown then removes the sink.
    OSAL_SetDebugSink(WatchStart, &watch);
    std::atomic<int> failedCalls{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPairs; ++i) {
                // A failed init skips the finit, so the pair stays balanced and the count isn't
                // pulled below zero.
                if (Stun_Init() != 1 || Stun_Finit() != 1) {
                    failedCalls.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failedCalls.load(), 0);
    EXPECT_EQ(g_initCount, 0);
    // How many starts happen depends on scheduling. It can be one, if the count never returns to
    // zero in between, or up to 16000 for 16 threads with 1000 pairs, so the checks below compare
    // totals with each other.
    EXPECT_GE(fake_osal::CallCount(Op::InitEx), 1);
    EXPECT_EQ(fake_osal::CallCount(Op::InitEx), fake_osal::CallCount(Op::FiniEx));
    EXPECT_EQ(watch.starts.load(), fake_osal::CallCount(Op::InitEx));
    EXPECT_EQ(watch.overlappingStarts.load(), 0);
    EXPECT_EQ(watch.linesOutsideLock.load(), 0);
}

}  // namespace
