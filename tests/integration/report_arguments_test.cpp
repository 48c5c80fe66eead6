// NatReport_Run against the scripted responder on loopback, with the real
// runtime: the statuses of arguments refused before anything is sent, the
// caller's size of NatReport, and the report's own sequences beside
// libnatwick's state, which it leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "api/lifecycle.h"
#include "integration/detect_support.h"
#include "integration/report_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "report/wire.h"
#include "support/closed_port.h"
#include "support/report_terms.h"

using namespace report_test;
using namespace report_terms;

namespace {

// Arguments refused before anything is sent, and the report left as it was.
struct StatusCase {
    std::string name;
    const char* localIp;
    const char* server1Ip;
    int32_t server1Port;
    int32_t server1AltPort;
    const char* server2Ip;
    int32_t server2Port;
    int32_t waitMs;
    uint32_t size;
    int32_t status;
};

void PrintTo(const StatusCase& status, std::ostream* out)
{
    *out << status.name;
}

constexpr uint32_t kSize = sizeof(NatReport);
// Refused before anything is sent; were anything sent, nothing listens there.
constexpr int32_t kNowhere = test_support::kClosedUdpPort;

std::vector<StatusCase> StatusCases()
{
    return {
        {"NullLocal", nullptr, "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_NULL_TEXT},
        {"NullServer1", "127.0.0.1", nullptr, kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_NULL_TEXT},
        {"NullServer2", "127.0.0.1", "127.0.0.1", kNowhere, 0, nullptr, kNowhere, 0, kSize,
         NAT_ERR_NULL_TEXT},
        {"Server1PortZero", "127.0.0.1", "127.0.0.1", 0, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_BAD_PORT},
        {"Server2PortTooLarge", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", 65536, 0, kSize,
         NAT_ERR_BAD_PORT},
        {"AltPortNegative", "127.0.0.1", "127.0.0.1", kNowhere, -1, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_BAD_PORT},
        {"AltPortTooLarge", "127.0.0.1", "127.0.0.1", kNowhere, 65536, "127.0.0.2", kNowhere, 0,
         kSize, NAT_ERR_BAD_PORT},
        {"WaitTooShort", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 99, kSize,
         NAT_ERR_BAD_ARGUMENT},
        {"WaitTooLong", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 5001, kSize,
         NAT_ERR_BAD_ARGUMENT},
        {"WaitNegative", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, -500, kSize,
         NAT_ERR_BAD_ARGUMENT},
        {"SizeTooSmall", "127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0,
         NAT_REPORT_MIN_SIZE - 1, NAT_ERR_BAD_ARGUMENT},
        {"LocalNoAddress", "not an address", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0,
         kSize, NAT_ERR_LOCAL_RESOLVE},
        {"LocalHostName", "localhost", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_LOCAL_RESOLVE},
        // An IPv6 address that no host here has: every platform refuses the
        // bind (Wine lets an IPv4 socket bind any IPv4 address).
        {"LocalNotOnThisHost", "2001:db8::1", "::1", kNowhere, 0, "::1", kNowhere, 0, kSize,
         NAT_ERR_BIND},
        {"Server1NoAddress", "127.0.0.1", "server", kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_SERVER1_RESOLVE},
        {"Server1OtherFamily", "127.0.0.1", "::1", kNowhere, 0, "127.0.0.2", kNowhere, 0, kSize,
         NAT_ERR_SERVER1_FAMILY},
        {"Server2NoAddress", "127.0.0.1", "127.0.0.1", kNowhere, 0, "", kNowhere, 0, kSize,
         NAT_ERR_SERVER2_RESOLVE},
        {"Server2OtherFamily", "127.0.0.1", "127.0.0.1", kNowhere, 0, "::1", kNowhere, 0, kSize,
         NAT_ERR_SERVER2_FAMILY},
    };
}

class ReportStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ReportStatusTest, RefusesBeforeSendingAndLeavesTheReport)
{
    const StatusCase& refused = GetParam();
    NatReport report{};
    std::memset(&report, 0x5A, sizeof report);
    report.size = refused.size;
    const NatReport before = report;
    // A first call takes the system's one-time resources (Winsock keeps a
    // handle once its resolver has run); the second is the one counted.
    NatReport warmUp = before;
    NatReport_Run(refused.localIp, refused.server1Ip, refused.server1Port, refused.server1AltPort,
                  refused.server2Ip, refused.server2Port, refused.waitMs, &warmUp);
    const int socketsBefore = detect_test::OpenDescriptorCount();

    testing::internal::CaptureStdout();
    const int32_t status = NatReport_Run(refused.localIp, refused.server1Ip, refused.server1Port,
                                         refused.server1AltPort, refused.server2Ip,
                                         refused.server2Port, refused.waitMs, &report);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, refused.status);
    EXPECT_EQ(std::memcmp(&report, &before, sizeof report), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(detect_test::DescriptorCountBackTo(socketsBefore), socketsBefore);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReportStatusTest, ::testing::ValuesIn(StatusCases()),
                         CaseName<StatusCase>);

TEST(ReportArgumentsTest, NullReportIsRefused)
{
    EXPECT_EQ(
        NatReport_Run("127.0.0.1", "127.0.0.1", kNowhere, 0, "127.0.0.2", kNowhere, 0, nullptr),
        NAT_ERR_NULL_TEXT);
}

// Any size from the first NatReport's up: the fields that lie within it are
// written, nothing past it or past this header's NatReport, never the size.
TEST(ReportArgumentsTest, WritesOnlyWithinTheCallersSizeAndNeverTheSize)
{
    struct Grown {
        NatReport report;
        unsigned char later[16];
    };
    static_assert(sizeof(Grown) == sizeof(NatReport) + 16, "no padding after the report");
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(0, 0, 0, Filter::kNone));
    // The earlier NatReports' sizes, which end at roundTripsLost and at
    // portStep, and one that ends within portAllocation, leave the fields
    // after them alone.
    constexpr uint32_t kBeforeAllocation = offsetof(NatReport, portAllocation);
    constexpr uint32_t kBeforeAnswerCounts = offsetof(NatReport, unreadableAnswers);
    for (const uint32_t size :
         {static_cast<uint32_t>(NAT_REPORT_MIN_SIZE), kBeforeAllocation, kBeforeAllocation + 2,
          kBeforeAnswerCounts, static_cast<uint32_t>(sizeof(NatReport)),
          static_cast<uint32_t>(sizeof(Grown))}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Grown grown{};
        std::memset(&grown, 0x5A, sizeof grown);
        grown.report.size = size;

        const int32_t status = NatReport_Run(
            "127.0.0.1", responder.Address(Endpoint::kPrimary), responder.Port(Endpoint::kPrimary),
            responder.Port(Endpoint::kPrimaryOtherPort), responder.Address(Endpoint::kSecondary),
            responder.Port(Endpoint::kSecondary), kShortWaitMs, &grown.report);

        ASSERT_EQ(status, NAT_OK);
        EXPECT_EQ(grown.report.size, size);
        EXPECT_EQ(grown.report.natType, NAT_OPEN_INTERNET);
        EXPECT_NE(grown.report.elapsedMs, 0x5A5A5A5Au);  // the first report's last field
        const auto* bytes = reinterpret_cast<const unsigned char*>(&grown);
        const std::size_t written = size == kBeforeAllocation + 2
                                        ? kBeforeAllocation
                                        : std::min<std::size_t>(size, sizeof(NatReport));
        if (size >= sizeof(NatReport)) {
            EXPECT_EQ(grown.report.portAllocation, NAT_PORT_ALLOCATION_PRESERVED);
            EXPECT_EQ(grown.report.portStep, 0);
            EXPECT_EQ(grown.report.unreadableAnswers, 0u);
        }
        for (std::size_t offset = written; offset < sizeof grown; ++offset) {
            EXPECT_EQ(bytes[offset], 0x5A) << "offset " << offset;
        }
    }
}

TEST(ReportStateTest, UsesItsOwnSequencesAndLeavesTheDetectionsStateAlone)
{
    ASSERT_EQ(Stun_Init(), 1);
    std::strcpy(g_natIp, "198.51.100.77");
    const uint16_t detectionSequence = g_msgSequence.load();
    const int32_t initCount = g_initCount;
    const uint16_t reportSequence = g_reportSequence.load();
    ScriptedResponder responder;
    ImitateNat(&responder, Nat(1, 1, 1, Filter::kAddressAndPort));

    const ReportRun run = RunReportAgainst(responder, kShortWaitMs);
    responder.Stop();

    ASSERT_EQ(run.status, NAT_OK);
    EXPECT_STREQ(g_natIp, "198.51.100.77");
    EXPECT_EQ(g_msgSequence.load(), detectionSequence);
    EXPECT_EQ(g_initCount, initCount);
    // Every copy took a sequence of its own, one after the other: those
    // that reached the responder and those that reached the public mappings
    // (the hairpin datagrams) are all of them.
    std::set<uint32_t> sequences;
    for (const SeenRequest& request : responder.Requests()) {
        sequences.insert(request.sequence);
    }
    for (const scripted::PublicMappings::Arrival& arrival : responder.MappingArrivals()) {
        uint32_t sequence = 0;
        ReadHeaderWord(arrival.bytes.data(), arrival.bytes.size(), NAT_OFFSET_SEQUENCE, &sequence);
        sequences.insert(sequence);
    }
    const uint16_t used = static_cast<uint16_t>(g_reportSequence.load() - reportSequence);
    std::set<uint32_t> expected;
    for (uint16_t step = 1; step <= used; ++step) {
        expected.insert(static_cast<uint16_t>(reportSequence + step));
    }
    EXPECT_EQ(sequences, expected);
    EXPECT_GT(used, 8u);  // the unanswered tests took many
    Stun_Finit();
}

}  // namespace
