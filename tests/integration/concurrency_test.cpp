// Detections on several threads at once, each with its own socket and
// buffers, while other threads start and stop the library: every detection
// gets its own answers. Built with ThreadSanitizer by `make test-sanitize`.
// The exported call also writes the shared public-address text, which
// callers serialise themselves; these threads run the detection behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "api/lifecycle.h"
#include "detect/detect.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "support/debug_capture.h"

namespace {

using scripted::Endpoint;
using scripted::ScriptedResponder;

constexpr int kDetectingThreads = 8;
constexpr int kDetectionsPerThread = 25;
constexpr int kStartingThreads = 4;
constexpr int kStartsPerThread = 500;

TEST(Concurrency, DetectionsOnManyThreadsEachGetTheirOwnAnswers)
{
    ASSERT_EQ(Stun_Init(), 1);
    DebugCapture debug;
    ScriptedResponder responder;
    AnswerAsOpenHost(&responder);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kDetectingThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kDetectionsPerThread; ++i) {
                DetectionResult result;
                const int32_t status =
                    DetectNatType("127.0.0.1", responder.Address(Endpoint::kPrimary),
                                  responder.Port(Endpoint::kPrimary), "127.0.0.2",
                                  responder.Port(Endpoint::kSecondary), &result);
                // An answer meant for another thread's socket reports that
                // socket's port and would read as translated.
                if (status != NAT_OK || result.natType != NAT_OPEN_INTERNET ||
                    std::strcmp(result.publicMapping.address, "127.0.0.1") != 0) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    // Meanwhile others start and stop the library; the count held above
    // keeps the runtime started throughout.
    for (int t = 0; t < kStartingThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kStartsPerThread; ++i) {
                if (Stun_Init() != 1 || Stun_Finit() != 1) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    responder.Stop();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_initCount, 1);
    Stun_Finit();

    // Every request framed on every thread carried a sequence of its own.
    std::set<uint32_t> sequences;
    for (const scripted::SeenRequest& request : responder.DistinctRequests()) {
        sequences.insert(request.sequence);
    }
    EXPECT_EQ(sequences.size(), std::size_t{2} * kDetectingThreads * kDetectionsPerThread);
}

}  // namespace
