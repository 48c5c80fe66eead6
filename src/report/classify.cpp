// The conclusions of a report: the RFC 3489 type code as Stun_GetNATType
// decides it, and the RFC 4787 mapping and filtering terms beside it.
#include "report/classify.h"

#include "detect/decision.h"
#include "natwick_report.h"

namespace {

bool SameAsFirst(const ReportObservations& seen, const LearnedMapping& other)
{
    return SameMapping(seen.firstMapping.mapping, other.mapping);
}

TestOutcome Outcome(bool answered)
{
    return answered ? TestOutcome::kAnswered : TestOutcome::kUnanswered;
}

// The type code as Stun_GetNATType decides it, from the same tests: its
// test 2 is Y's change request, its test 3 X's request to B:P, its test 4
// Z's change-port request. Every test has run, so the decision ends.
int32_t TypeCode(const ReportObservations& seen)
{
    DetectionObservations tests;
    tests.localText = seen.localText;
    tests.localPort = seen.localPort;
    tests.outcomes[static_cast<int>(DetectionTest::kMapping)] = Outcome(seen.firstMapping.known);
    tests.outcomes[static_cast<int>(DetectionTest::kChangeAddress)] =
        Outcome(seen.changeAddressRun && seen.changeAddressAnswered);
    tests.outcomes[static_cast<int>(DetectionTest::kSecondMapping)] =
        Outcome(seen.secondAddress.known);
    tests.outcomes[static_cast<int>(DetectionTest::kChangePort)] =
        Outcome(seen.changePortRun && seen.changePortAnswered);
    tests.firstMapping = seen.firstMapping.mapping;
    tests.secondMapping = seen.secondAddress.mapping;
    return NextDecision(tests).natType;
}

// RFC 4787 §4.1: a new port toward another port of the same address is
// port-dependent; the same toward the same address's other port but a new
// one toward another address is address-dependent. A change toward B alone
// does not tell those two apart.
int32_t MappingBehaviour(const ReportObservations& seen)
{
    const bool otherPortSame = seen.otherPort.known && SameAsFirst(seen, seen.otherPort);
    if (seen.otherPort.known && !otherPortSame) {
        return NAT_BEHAVIOUR_ADDRESS_AND_PORT_DEPENDENT;
    }
    if (!seen.secondAddress.known) {
        return NAT_BEHAVIOUR_UNKNOWN;
    }
    if (SameAsFirst(seen, seen.secondAddress)) {
        return NAT_BEHAVIOUR_ENDPOINT_INDEPENDENT;
    }
    return otherPortSame ? NAT_BEHAVIOUR_ADDRESS_DEPENDENT : NAT_BEHAVIOUR_UNKNOWN;
}

// RFC 4787 §5: whom the filter lets answer a socket that has sent to A:P only.
// Without one of the change tests, only what the other still tells: Y's
// answer endpoint independence, Z's silence address-and-port dependence.
int32_t FilteringBehaviour(const ReportObservations& seen)
{
    if (seen.changeAddressRun && seen.changeAddressAnswered) {
        return NAT_BEHAVIOUR_ENDPOINT_INDEPENDENT;
    }
    if (!seen.changeAddressRun || !seen.changePortRun) {
        const bool portSilent = seen.changePortRun && !seen.changePortAnswered;
        return portSilent ? NAT_BEHAVIOUR_ADDRESS_AND_PORT_DEPENDENT : NAT_BEHAVIOUR_UNKNOWN;
    }
    return seen.changePortAnswered ? NAT_BEHAVIOUR_ADDRESS_DEPENDENT
                                   : NAT_BEHAVIOUR_ADDRESS_AND_PORT_DEPENDENT;
}

int32_t Answer(bool tested, bool yes)
{
    if (!tested) {
        return NAT_ANSWER_UNKNOWN;
    }
    return yes ? NAT_ANSWER_YES : NAT_ANSWER_NO;
}

}  // namespace

ReportFindings ClassifyReport(const ReportObservations& seen)
{
    ReportFindings findings;
    findings.natType = TypeCode(seen);
    if (!seen.firstMapping.known) {
        return findings;
    }
    findings.mapping = MappingBehaviour(seen);
    findings.filtering = FilteringBehaviour(seen);
    findings.hairpinning =
        Answer(seen.hairpinTested && (seen.hairpinArrived || seen.hairpinSilenceIsEvidence),
               seen.hairpinArrived);
    findings.portPreservation = Answer(true, seen.firstMapping.mapping.port == seen.localPort);
    return findings;
}
