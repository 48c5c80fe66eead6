// The tests of a detection as I/O alone: the decision names each test and its
// line, or the end; this loop frames the test's request, announces it,
// exchanges it and reads the mapping that its answer reports.
#include "detect/discovery.h"

#include <cstring>

#include "detect/decision.h"
#include "detect/exchange.h"
#include "natwick.h"
#include "protocol/framing.h"

namespace {

// The request and answer buffers of one call and the serial text. Value-
// initialised, which clears them once, before test 1.
struct TestBuffers {
    uint8_t request[NAT_MSG_BUFFER_SIZE];
    int32_t requestLength;
    uint8_t answer[NAT_MSG_BUFFER_SIZE];
    int32_t receivedLength;
    char devSerial[kAddressTextSize];
};

typedef void (*RequestFramer)(const char* devSerial, uint8_t* request, int32_t* requestLength);

RequestFramer FramerOf(uint32_t command)
{
    if (command == NAT_CMD_CHANGE_IP_PORT_REQ) {
        return PackChangeIpPortReq;
    }
    return command == NAT_CMD_CHANGE_PORT_REQ ? PackChangePortReq : PackMappingReq;
}

// Frames a new request (so a new sequence), announces it and exchanges it;
// true when it was answered.
bool SendTest(OSAL_Socket socket, const DetectionTestPlan& plan, const char* line,
              const OSAL_Inet_Addr& destination, TestBuffers& buffers)
{
    std::memset(buffers.devSerial, 0, sizeof buffers.devSerial);
    FramerOf(plan.command)(buffers.devSerial, buffers.request, &buffers.requestLength);
    OSAL_OutputDebugString(line);
    return ExchangeNatMsg(socket, &destination, buffers.request, buffers.requestLength,
                          buffers.answer, &buffers.receivedLength) == 1;
}

// Runs one test and records what it saw. A mapping is read from the received
// body bytes only: bytes that an earlier, longer datagram left behind in the
// answer buffer never reach the parser.
void RunTest(OSAL_Socket socket, const DetectionAddresses& addresses, const DecisionStep& step,
             TestBuffers& buffers, DetectionObservations* seen)
{
    const DetectionTestPlan& plan = PlanOf(step.test);
    const OSAL_Inet_Addr& destination = plan.toSecondServer ? addresses.server2 : addresses.server1;
    TestOutcome& outcome = seen->outcomes[static_cast<int>(step.test)];
    if (!SendTest(socket, plan, step.line, destination, buffers)) {
        outcome = TestOutcome::kUnanswered;
        return;
    }
    if (!plan.readsMapping) {
        outcome = TestOutcome::kAnswered;
        return;
    }
    NatMappedAddress& mapping =
        step.test == DetectionTest::kMapping ? seen->firstMapping : seen->secondMapping;
    mapping = NatMappedAddress{};
    outcome = ReadAnswerMapping(buffers.answer, buffers.receivedLength, &mapping) == 1
                  ? TestOutcome::kAnswered
                  : TestOutcome::kUnreadable;
}

}  // namespace

DiscoveryOutcome RunDiscovery(OSAL_Socket socket, const DetectionAddresses& addresses)
{
    TestBuffers buffers{};
    DetectionObservations seen;
    seen.localText = addresses.localText;
    seen.localPort = addresses.localPort;
    // The decision names each test once, so four runs reach its end.
    DecisionStep next = NextDecision(seen);
    for (int run = 0; next.kind == DecisionStep::Kind::kRunTest && run < kDetectionTestCount;
         ++run) {
        RunTest(socket, addresses, next, buffers, &seen);
        next = NextDecision(seen);
    }
    DiscoveryOutcome result;
    if (next.kind == DecisionStep::Kind::kBadResponse) {
        // A failed detection leaves g_natIp as it was, also when test 1 had
        // been answered before test 3's answer turned out unreadable.
        OSAL_OutputDebugString(next.line);
        result.status = NAT_ERR_BAD_RESPONSE;
        return result;
    }
    result.natType = next.natType;
    result.status = NAT_OK;
    if (seen.outcomes[static_cast<int>(DetectionTest::kMapping)] == TestOutcome::kAnswered) {
        result.firstMapping = seen.firstMapping;
    }
    return result;
}
