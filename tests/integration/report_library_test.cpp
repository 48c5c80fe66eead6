// The built libnatwick_report beside the built libnatwick, both loaded with
// dlopen as an application would load them: the report needs no Stun_Init,
// counts its sequences on its own, and leaves what Stun_GetNATIP hands out
// and natwick's sequences as they were.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "support/loaded_library.h"

using namespace scripted;
using test_support::LoadedLibrary;

namespace {

uint32_t SequenceOf(const SeenRequest& request)
{
    uint32_t sequence = 0;
    ReadHeaderWord(request.bytes.data(), request.bytes.size(), NAT_OFFSET_SEQUENCE, &sequence);
    return sequence;
}

// The sequences of the requests from the detection's socket (onlyExcepted)
// or from every other socket, copies included, in order of arrival.
std::vector<uint32_t> Sequences(const std::vector<SeenRequest>& requests, uint16_t exceptPort,
                                bool onlyExcepted)
{
    std::vector<uint32_t> sequences;
    for (const SeenRequest& request : requests) {
        if ((request.senderPort == exceptPort) == onlyExcepted) {
            sequences.push_back(SequenceOf(request));
        }
    }
    return sequences;
}

TEST(ReportLibraryTest, RunsBesideLibnatwickWithoutTouchingItsState)
{
    ScriptedResponder responder;
    AnswerAsOpenHost(&responder);
    const LoadedLibrary natwick(NATWICK_LIBRARY_PATH);
    const LoadedLibrary report(NATWICK_REPORT_LIBRARY_PATH);
    ASSERT_TRUE(natwick.Loaded()) << dlerror();
    ASSERT_TRUE(report.Loaded()) << dlerror();
    auto* init = natwick.Find<decltype(Stun_Init)>("Stun_Init");
    auto* finit = natwick.Find<decltype(Stun_Finit)>("Stun_Finit");
    auto* getNatType = natwick.Find<decltype(Stun_GetNATType)>("Stun_GetNATType");
    auto* getNatIp = natwick.Find<decltype(Stun_GetNATIP)>("Stun_GetNATIP");
    auto* run = report.Find<decltype(NatReport_Run)>("NatReport_Run");
    ASSERT_TRUE(init && finit && getNatType && getNatIp && run);
    const uint16_t primary = responder.Port(Endpoint::kPrimary);
    const uint16_t secondary = responder.Port(Endpoint::kSecondary);
    const uint16_t otherPort = responder.Port(Endpoint::kPrimaryOtherPort);

    // First the report, with nothing started; then a detection; then the
    // report again, while natwick is started.
    NatReport first{};
    first.size = sizeof first;
    ASSERT_EQ(run("127.0.0.1", "127.0.0.1", primary, otherPort, "127.0.0.2", secondary, 0, &first),
              NAT_OK);
    EXPECT_EQ(first.natType, NAT_OPEN_INTERNET);
    const std::size_t reportRequests = responder.Requests().size();

    ASSERT_EQ(init(), 1);
    int32_t natType = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(getNatType("127.0.0.1", "127.0.0.1", primary, "127.0.0.2", secondary, &natType),
              NAT_OK);
    testing::internal::GetCapturedStdout();
    char* natIp = nullptr;
    getNatIp(&natIp);
    const std::string detected = natIp;

    // The report's server reports another public address this time: a
    // socket that the test holds, since the report sends its hairpin
    // datagrams there.
    const test_support::UdpSocket elsewhere("127.0.0.9", 0);
    ASSERT_TRUE(elsewhere.IsBound()) << elsewhere.BindError();
    responder.AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                         Answer(FixedMapping("127.0.0.9", elsewhere.Port())));
    NatReport second{};
    second.size = sizeof second;
    ASSERT_EQ(run("127.0.0.1", "127.0.0.1", primary, otherPort, "127.0.0.2", secondary, 0, &second),
              NAT_OK);
    EXPECT_STREQ(second.publicIp, "127.0.0.9");
    getNatIp(&natIp);
    EXPECT_EQ(std::string(natIp), detected);
    finit();
    responder.Stop();

    const std::vector<SeenRequest> requests = responder.Requests();
    ASSERT_GT(requests.size(), reportRequests);
    // Both counters start at 1 when their library is loaded: the first
    // framing of each takes 2. The report's first request is X's.
    EXPECT_EQ(SequenceOf(requests.front()), 2u);
    const uint16_t detectionPort = requests[reportRequests].senderPort;
    const std::vector<uint32_t> detection = Sequences(requests, detectionPort, true);
    ASSERT_FALSE(detection.empty());
    EXPECT_EQ(detection.front(), 2u);
    // The second report's sequences go on from the first report's, whatever
    // the detection framed in between: six requests and two hairpin
    // datagrams (which the server never sees) per report.
    // The second report's sequences go on from the first report's, whatever
    // the detection framed in between. Every copy carries a sequence of its
    // own.
    std::vector<uint32_t> firstSequences;
    for (std::size_t i = 0; i < reportRequests; ++i) {
        firstSequences.push_back(SequenceOf(requests[i]));
    }
    const std::vector<uint32_t> secondSequences = Sequences(
        std::vector<SeenRequest>(requests.begin() + static_cast<std::ptrdiff_t>(reportRequests),
                                 requests.end()),
        detectionPort, false);
    ASSERT_FALSE(secondSequences.empty());
    EXPECT_EQ(*std::min_element(secondSequences.begin(), secondSequences.end()),
              *std::max_element(firstSequences.begin(), firstSequences.end()) + 1);
    for (const std::vector<uint32_t>& sequences : {firstSequences, secondSequences}) {
        std::vector<uint32_t> distinct = sequences;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_EQ(distinct.size(), sequences.size());
    }
}

}  // namespace
