// The report and the lifetime over STUN against natwick-server's own STUN
// answers on loopback (127.0.0.1 and 127.0.0.2, ports from the system): the
// open path read as natwick's own protocol reads it, from the server's one
// address.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "integration/server_harness.h"
#include "natwick_report.h"

namespace {

using test_support::ServerProcess;

// Each test starts its own server process, waits until it listens, and points the library's entry
// points at the endpoints the server reported. The first test runs two detections against one
// server, over STUN and over natwick's protocol, and compares them field by field; the second runs
// the lifetime measurement over STUN alone.
const std::string kServer = NATWICK_SERVER_PATH;

TEST(StunReport, ReadsTheOpenPathAsNatwicksOwnProtocolReadsIt)
{
    ServerProcess server(kServer, {"--port", "0", "--alt-port", "0"});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    const auto& endpoints = server.Endpoints();
    NatReport stun{};
    stun.size = sizeof stun;
    // The STUN run is given one port only; the server's second address has to come from its
    // answers, which the check against endpoints[3] below confirms.
    ASSERT_EQ(NatReport_RunStun("127.0.0.1", "127.0.0.1", endpoints[0].port, 0, &stun), NAT_OK);
    NatReport own{};
    own.size = sizeof own;
    // This run is told the second port and the second address outright, so its readings can serve
    // as the expected values.
    ASSERT_EQ(
        NatReport_Run("127.0.0.1", endpoints[0].host.c_str(), endpoints[0].port, endpoints[1].port,
                      endpoints[2].host.c_str(), endpoints[2].port, 0, &own),
        NAT_OK);

    EXPECT_EQ(stun.protocol, NAT_PROTOCOL_RFC5780);
    EXPECT_EQ(own.protocol, NAT_PROTOCOL_NATWICK);
    EXPECT_EQ(std::string(stun.stunOtherIp), endpoints[3].host);
    EXPECT_EQ(stun.stunOtherPort, endpoints[3].port);
    EXPECT_EQ(stun.stunOtherReason, NAT_STUN_OTHER_USED);
    EXPECT_EQ(stun.errorAnswers, 0u);
    EXPECT_EQ(own.stunOtherIp[0], '\0');
    for (const auto& [name, got, expected] : std::vector<std::tuple<const char*, int32_t, int32_t>>{
             {"natType", stun.natType, own.natType},
             {"mapping", stun.mapping, own.mapping},
             {"filtering", stun.filtering, own.filtering},
             {"hairpinning", stun.hairpinning, own.hairpinning},
             {"portPreservation", stun.portPreservation, own.portPreservation},
             {"portAllocation", stun.portAllocation, own.portAllocation}}) {
        EXPECT_EQ(got, expected) << name;
    }
    // Agreement alone would also hold if both runs misread the path in the same way, so the type
    // and public address are pinned to fixed values too.
    EXPECT_EQ(stun.natType, NAT_OPEN_INTERNET);
    EXPECT_EQ(std::string(stun.publicIp), "127.0.0.1");
    EXPECT_EQ(stun.publicPort, stun.localPort);
    EXPECT_EQ(stun.unreadableAnswers + stun.foreignAnswers, 0u);
}

// RESPONSE-PORT's lifetime on loopback: nothing expires, so every rung
// answers, and the bracket says so.
TEST(StunLifetime, EveryRungAnswersWhereNothingExpires)
{
    ServerProcess server(kServer, {"--port", "0", "--alt-port", "0"});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    NatLifetime result{};
    result.size = sizeof result;
    ASSERT_EQ(NatLifetime_RunStun("127.0.0.1", "127.0.0.1", server.Endpoints()[0].port, 2, nullptr,
                                  nullptr, &result),
              NAT_OK);
    EXPECT_EQ(result.protocol, NAT_PROTOCOL_RFC5780);
    EXPECT_EQ(result.rungs, 2u);
    EXPECT_EQ(result.rungsAnswered, 2u);
    // The longest wait that was answered, 2 seconds, is the lower bound; the upper one stays 0
    // because no rung went unanswered.
    EXPECT_EQ(result.lowerSeconds, 2u);
    EXPECT_EQ(result.upperSeconds, 0u);
    EXPECT_EQ(result.untranslated, 1);
    EXPECT_EQ(std::string(result.publicIp), "127.0.0.1");
    EXPECT_EQ(result.errorAnswers + result.foreignAnswers + result.unreadableAnswers, 0u);
}

}  // namespace
