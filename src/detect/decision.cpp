// RFC 3489 §10.1's tree, walked from test I every time it is asked: the
// first test on the way that has not run is the next step, and where every
// test on the way has run, its end is the answer.
#include "detect/decision.h"

#include <cstring>

#include "natwick.h"
#include "protocol/framing.h"

namespace {

const DetectionTestPlan kPlans[kDetectionTestCount] = {
    {NAT_CMD_MAPPING_REQ, false, true, "vela: begin send 30001"},
    {NAT_CMD_CHANGE_IP_PORT_REQ, false, false, "vela: begin send 30003"},
    {NAT_CMD_MAPPING_REQ, true, true, "vela: begin send 30001 to the second IP"},
    {NAT_CMD_CHANGE_PORT_REQ, false, false, "vela: begin send 30005"},
};

TestOutcome OutcomeOf(const DetectionObservations& seen, DetectionTest test)
{
    return seen.outcomes[static_cast<int>(test)];
}

DecisionStep Run(DetectionTest test)
{
    DecisionStep step;
    step.kind = DecisionStep::Kind::kRunTest;
    step.test = test;
    step.line = PlanOf(test).announcement;
    return step;
}

DecisionStep Classified(int32_t natType)
{
    DecisionStep step;
    step.natType = natType;
    return step;
}

DecisionStep BadResponse(const char* line)
{
    DecisionStep step;
    step.kind = DecisionStep::Kind::kBadResponse;
    step.line = line;
    return step;
}

// Either the next step is to run a test that only tells yes or no, or its
// answer picks one of two types.
DecisionStep YesOrNo(const DetectionObservations& seen, DetectionTest test, int32_t answered,
                     int32_t unanswered)
{
    switch (OutcomeOf(seen, test)) {
        case TestOutcome::kNotRun:
            return Run(test);
        case TestOutcome::kUnanswered:
            return Classified(unanswered);
        case TestOutcome::kAnswered:
        case TestOutcome::kUnreadable:
            break;
    }
    return Classified(answered);
}

// A mapping test decides on until it has reported a mapping: until then
// the next step is to run it, or the type of its silence, or the end of a
// detection whose answer cannot be read.
bool EndsAtMappingTest(const DetectionObservations& seen, DetectionTest test, int32_t unanswered,
                       const char* badLine, DecisionStep* end)
{
    switch (OutcomeOf(seen, test)) {
        case TestOutcome::kNotRun:
            *end = Run(test);
            return true;
        case TestOutcome::kUnanswered:
            *end = Classified(unanswered);
            return true;
        case TestOutcome::kUnreadable:
            *end = BadResponse(badLine);
            return true;
        case TestOutcome::kAnswered:
            break;
    }
    return false;
}

bool Untranslated(const DetectionObservations& seen)
{
    return std::strcmp(seen.localText, seen.firstMapping.address) == 0 &&
           seen.localPort == seen.firstMapping.port;
}

// A NAT: test II tells a full cone; test I to the second address whether the
// mapping depends on the destination; test III the kind of cone.
DecisionStep TranslatedPath(const DetectionObservations& seen)
{
    const TestOutcome changeAddress = OutcomeOf(seen, DetectionTest::kChangeAddress);
    if (changeAddress == TestOutcome::kNotRun) {
        return Run(DetectionTest::kChangeAddress);
    }
    if (changeAddress != TestOutcome::kUnanswered) {
        return Classified(NAT_FULL_CONE);
    }
    DecisionStep end;
    if (EndsAtMappingTest(seen, DetectionTest::kSecondMapping, NAT_SECOND_SERVER_FAILED,
                          "vela: bad response to test 3", &end)) {
        return end;
    }
    if (!SameMapping(seen.firstMapping, seen.secondMapping)) {
        return Classified(NAT_SYMMETRIC);
    }
    return YesOrNo(seen, DetectionTest::kChangePort, NAT_RESTRICTED_CONE, NAT_PORT_RESTRICTED_CONE);
}

}  // namespace

const DetectionTestPlan& PlanOf(DetectionTest test)
{
    return kPlans[static_cast<int>(test)];
}

bool SameMapping(const NatMappedAddress& first, const NatMappedAddress& second)
{
    return std::strcmp(first.address, second.address) == 0 && first.port == second.port;
}

DecisionStep NextDecision(const DetectionObservations& seen)
{
    DecisionStep end;
    if (EndsAtMappingTest(seen, DetectionTest::kMapping, NAT_UDP_BLOCKED,
                          "vela: bad response to test 1", &end)) {
        return end;
    }
    if (Untranslated(seen)) {
        // No translation: only test II tells an open host from a filtering one.
        return YesOrNo(seen, DetectionTest::kChangeAddress, NAT_OPEN_INTERNET,
                       NAT_SYMMETRIC_FIREWALL);
    }
    return TranslatedPath(seen);
}
