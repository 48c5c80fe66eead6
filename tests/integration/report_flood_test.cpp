// NatLifetime_Run and NatReport_Run under a flood of junk at their own
// sockets, sent from a helper thread as fast as it goes: each call keeps its
// time bound, the lifetime's progress function is called at least every
// 250 ms, and a cancel takes effect within 250 ms.
//
// The flood learns the sockets' ports from the requests that reach the
// scripted responder, and ends before the earliest moment at which the call
// under test could close them (or, for a cancel, before the progress
// function lets the call end), so that no junk reaches a port that another
// test might bind after the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "support/system_socket.h"

using scripted::Endpoint;
using scripted::ScriptedResponder;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The most junk datagrams one flood sends, whatever its time.
constexpr int64_t kMostDatagrams = 20000000;
// Every port of a sender that reached the responder, in the order first seen.
std::vector<uint16_t> SenderPorts(const ScriptedResponder& responder)
{
    std::vector<uint16_t> ports;
    for (const scripted::SeenRequest& request : responder.Requests()) {
        if (std::find(ports.begin(), ports.end(), request.senderPort) == ports.end()) {
            ports.push_back(request.senderPort);
        }
    }
    return ports;
}

// 64-byte junk datagrams from a socket of its own, in turn at every port
// that the responder has seen a request from (the sockets of the one call
// under test), until Stop(), until its end, or kMostDatagrams.
class FloodOfTheCallersSockets {
public:
    FloodOfTheCallersSockets(const ScriptedResponder& responder, Clock::time_point end)
        : responder_(responder), end_(end)
    {
        if (!socket_.IsBound()) {
            throw std::runtime_error("cannot bind the flood's socket: " + socket_.BindError());
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~FloodOfTheCallersSockets() { Stop(); }
    FloodOfTheCallersSockets(const FloodOfTheCallersSockets&) = delete;
    FloodOfTheCallersSockets& operator=(const FloodOfTheCallersSockets&) = delete;

    // Ends the flood; nothing more is sent once it returns.
    void Stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int64_t Sent() const { return sent_; }

private:
    void Run()
    {
        const std::vector<uint8_t> junk(64, 'j');
        std::vector<uint16_t> ports;
        int64_t sent = 0;
        while (!stopping_ && sent < kMostDatagrams && Clock::now() < end_) {
            // The ports again now and then: a call's sockets send their
            // first requests one after another.
            if (ports.empty() || sent % 4096 == 0) {
                ports = SenderPorts(responder_);
            }
            if (ports.empty()) {
                std::this_thread::sleep_for(milliseconds(1));
                continue;
            }
            for (const uint16_t port : ports) {
                socket_.SendTo(junk.data(), junk.size(), test_support::UdpPeer{"127.0.0.1", port});
                ++sent;
            }
            sent_ = sent;
        }
    }

    const ScriptedResponder& responder_;
    const Clock::time_point end_;
    test_support::UdpSocket socket_{"127.0.0.1", 0};
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> sent_{0};
    std::thread thread_;
};

// The least junk that shows the flood ran while the call did: far more
// than the call's own requests and answers (a few dozen). On Linux a flood
// sends some hundred thousand a second; under Wine a few thousand, and
// fewer than a thousand in a second when Wine's other tests share two
// cores with it, so the floor asks only for what shows a flood.
constexpr int64_t kFloodAtLeast = 200;

// The rungs of a lifetime whose longest delay is 2 s: the control rung of
// 1 s and one of 2 s.
constexpr int32_t kMaxSeconds = 2;
// NatLifetime_Run's bound: the longest rung, the wait for its answer, and
// about a second for the copies.
constexpr milliseconds kLifetimeBound(1000 * kMaxSeconds + NAT_LIFETIME_WAIT_MS + 1000);
constexpr milliseconds kProgressEvery(250);
// How far past its bound a flooded call may end.
constexpr milliseconds kPastTheBound(250);
// A server that answers mapping requests and gives no token (it ignores the
// delayed requests): the control rung is lost when the wait after its last
// token request has passed, 2.6 s after the first copies at the earliest,
// so the call's sockets are open until then.
constexpr milliseconds kSocketsOpenAtLeast(600 + NAT_LIFETIME_WAIT_MS);
constexpr milliseconds kLifetimeFlood(2000);
static_assert(kLifetimeFlood < kSocketsOpenAtLeast, "the flood ends while the sockets are open");

// Answers mapping requests and ignores the delayed ones, token requests
// included, as a server that does not measure lifetimes does.
void IgnoreDelays(ScriptedResponder* responder)
{
    responder->AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                          scripted::Answer(scripted::SenderMapping()));
}

// When the progress function ran, and what it does at a moment.
struct ProgressLog {
    Clock::time_point start;
    std::vector<Clock::time_point> calls;
    milliseconds cancelAt{0};  // 0: never cancel
    FloodOfTheCallersSockets* flood = nullptr;
};

int32_t NATWICK_CALL Note(const NatLifetime* /*soFar*/, void* context)
{
    auto* log = static_cast<ProgressLog*>(context);
    const Clock::time_point now = Clock::now();
    log->calls.push_back(now);
    if (log->cancelAt == milliseconds(0) || now - log->start < log->cancelAt) {
        return 0;
    }
    // The call ends once this returns: the flood ends first.
    log->flood->Stop();
    return 1;
}

// The longest time without a progress call, from the call's start to its end.
milliseconds LongestSilence(const ProgressLog& log, Clock::time_point end)
{
    Clock::duration longest{0};
    Clock::time_point previous = log.start;
    for (const Clock::time_point call : log.calls) {
        longest = std::max(longest, call - previous);
        previous = call;
    }
    longest = std::max(longest, end - previous);
    return std::chrono::duration_cast<milliseconds>(longest);
}

// What a flooded lifetime measurement gave, and how long it took.
struct FloodedLifetime {
    int32_t status = 0;
    NatLifetime result{};
    milliseconds took{0};
    milliseconds longestSilence{0};  // between progress calls, from start to end
    int64_t flooded = 0;
};

// NatLifetime_Run against a server that ignores every delay, with its
// sockets flooded; the progress function cancels at cancelAt (0: never).
FloodedLifetime RunFloodedLifetime(milliseconds cancelAt)
{
    ScriptedResponder responder;
    IgnoreDelays(&responder);
    ProgressLog log;
    log.start = Clock::now();
    FloodOfTheCallersSockets flood(responder, log.start + kLifetimeFlood);
    log.cancelAt = cancelAt;
    log.flood = &flood;
    FloodedLifetime run;
    run.result.size = sizeof run.result;

    run.status = NatLifetime_Run("127.0.0.1", "127.0.0.1", responder.Port(Endpoint::kPrimary),
                                 kMaxSeconds, Note, &log, &run.result);
    const Clock::time_point end = Clock::now();
    flood.Stop();

    run.took = std::chrono::duration_cast<milliseconds>(end - log.start);
    run.longestSilence = LongestSilence(log, end);
    run.flooded = flood.Sent();
    return run;
}

TEST(LifetimeUnderFloodTest, KeepsItsBoundAndCallsProgressAtLeastEvery250Ms)
{
    const FloodedLifetime run = RunFloodedLifetime(milliseconds(0));

    // The control rung's delayed answer never comes: "does not measure
    // lifetimes", or "no answer" when the flood crowded out every answer to
    // the mapping requests as well.
    EXPECT_TRUE(run.status == NAT_ERR_LIFETIME_UNMEASURED ||
                run.status == NAT_ERR_LIFETIME_NO_ANSWER)
        << run.status;
    EXPECT_GE(run.took, kSocketsOpenAtLeast);
    EXPECT_LE(run.took, kLifetimeBound + kPastTheBound);
    EXPECT_LE(run.longestSilence, kProgressEvery);
    EXPECT_GE(run.flooded, kFloodAtLeast);
}

TEST(LifetimeUnderFloodTest, ACancelAtOneSecondReturnsWithin1250Ms)
{
    constexpr milliseconds kCancelAt(1000);
    const FloodedLifetime run = RunFloodedLifetime(kCancelAt);

    ASSERT_EQ(run.status, NAT_ERR_LIFETIME_CANCELLED);
    EXPECT_GE(run.took, kCancelAt);
    EXPECT_LE(run.took, kCancelAt + kProgressEvery);
    EXPECT_LE(run.longestSilence, kProgressEvery);
    EXPECT_EQ(run.result.rungs, static_cast<uint32_t>(kMaxSeconds));
    EXPECT_GE(run.result.elapsedMs, 1000u);
    EXPECT_GE(run.flooded, kFloodAtLeast);
}

// A report against a server that answers nothing ends after its first
// phase's wait (UDP blocked), never before: the flood ends just before.
TEST(ReportUnderFloodTest, StaysWithinFourWaits)
{
    constexpr int32_t kWaitMs = 1000;
    ScriptedResponder responder;
    const Clock::time_point start = Clock::now();
    FloodOfTheCallersSockets flood(responder, start + milliseconds(kWaitMs - 50));
    NatReport report{};
    report.size = sizeof report;

    const int32_t status = NatReport_Run(
        "127.0.0.1", responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
        responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary),
        responder.Port(Endpoint::kSecondary), kWaitMs, &report);
    const Clock::time_point end = Clock::now();
    flood.Stop();

    ASSERT_EQ(status, NAT_OK);
    EXPECT_EQ(report.natType, NAT_UDP_BLOCKED);
    EXPECT_LE(end - start, milliseconds(4 * kWaitMs) + kPastTheBound);
    EXPECT_GE(flood.Sent(), kFloodAtLeast);
}

}  // namespace
