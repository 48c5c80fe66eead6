// The built libnatwick, loaded with dlopen as an application would load it,
// against the scripted responder acting as a server on an open host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "integration/detect_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "protocol/framing.h"
#include "support/loaded_library.h"

using namespace scripted;
using test_support::LoadedLibrary;

namespace {

TEST(SharedLibraryTest, DetectsAnOpenHostWithTheFirstSequenceAfterLoading)
{
    ScriptedResponder responder;
    AnswerAsOpenHost(&responder);
    const LoadedLibrary library(NATWICK_LIBRARY_PATH);
    ASSERT_TRUE(library.Loaded()) << dlerror();
    auto* init = library.Find<decltype(Stun_Init)>("Stun_Init");
    auto* finit = library.Find<decltype(Stun_Finit)>("Stun_Finit");
    auto* getNatType = library.Find<decltype(Stun_GetNATType)>("Stun_GetNATType");
    ASSERT_NE(init, nullptr);
    ASSERT_NE(finit, nullptr);
    ASSERT_NE(getNatType, nullptr);

    ASSERT_EQ(init(), 1);
    int32_t natType = 0;
    testing::internal::CaptureStdout();
    const detect_test::Stopwatch stopwatch;
    const int32_t status = getNatType("127.0.0.1", "127.0.0.1", responder.Port(Endpoint::kPrimary),
                                      "127.0.0.2", responder.Port(Endpoint::kSecondary), &natType);
    const double seconds = stopwatch.Seconds();
    testing::internal::GetCapturedStdout();
    finit();

    EXPECT_EQ(status, NAT_OK);
    EXPECT_EQ(natType, NAT_OPEN_INTERNET);
    // Two answered tests take no waiting at all; the bound leaves room for a
    // loaded machine.
    EXPECT_LT(seconds, 0.25);
    responder.Stop();
    const std::vector<SeenRequest> requests = responder.Requests();
    ASSERT_FALSE(requests.empty());
    const Datagram& first = requests.front().bytes;
    ASSERT_EQ(first.size(), 149u);
    // The counter starts at 1 when the library is loaded; the first framing
    // takes 2, written big-endian at offset 8.
    EXPECT_EQ(Datagram(first.begin() + 8, first.begin() + 12), (Datagram{0x00, 0x00, 0x00, 0x02}));
}

}  // namespace
