// The conclusions of a report: the RFC 3489 type code as Stun_GetNATType
// decides it, and the RFC 4787 mapping and filtering terms beside it.
#include "report/classify.h"

#include <cstring>

#include "natwick_report.h"

namespace {

bool Untranslated(const ReportObservations& seen)
{
    return std::strcmp(seen.localText, seen.firstMapping.mapping.address) == 0 &&
           seen.localPort == seen.firstMapping.mapping.port;
}

bool SameAsFirst(const ReportObservations& seen, const LearnedMapping& other)
{
    return SameMapping(seen.firstMapping.mapping, other.mapping);
}

// The decision tree of Stun_GetNATType, test for test: its test 2 is Y's
// change request, its test 3 X's request to B:P, its test 4 Z's change-port
// request.
int32_t TypeCode(const ReportObservations& seen)
{
    if (Untranslated(seen)) {
        return seen.changeAddressAnswered ? NAT_OPEN_INTERNET : NAT_SYMMETRIC_FIREWALL;
    }
    if (seen.changeAddressAnswered) {
        return NAT_FULL_CONE;
    }
    if (!seen.secondAddress.known) {
        return NAT_SECOND_SERVER_FAILED;
    }
    if (!SameAsFirst(seen, seen.secondAddress)) {
        return NAT_SYMMETRIC;
    }
    return seen.changePortAnswered ? NAT_RESTRICTED_CONE : NAT_PORT_RESTRICTED_CONE;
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
int32_t FilteringBehaviour(const ReportObservations& seen)
{
    if (seen.changeAddressAnswered) {
        return NAT_BEHAVIOUR_ENDPOINT_INDEPENDENT;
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

bool SameMapping(const NatMappedAddress& first, const NatMappedAddress& second)
{
    return std::strcmp(first.address, second.address) == 0 && first.port == second.port;
}

ReportFindings ClassifyReport(const ReportObservations& seen)
{
    ReportFindings findings;
    if (!seen.firstMapping.known) {
        findings.natType = NAT_UDP_BLOCKED;
        return findings;
    }
    findings.natType = TypeCode(seen);
    findings.mapping = MappingBehaviour(seen);
    findings.filtering = FilteringBehaviour(seen);
    findings.hairpinning =
        Answer(seen.hairpinTested && (seen.hairpinArrived || seen.hairpinSilenceIsEvidence),
               seen.hairpinArrived);
    findings.portPreservation = Answer(true, seen.firstMapping.mapping.port == seen.localPort);
    return findings;
}
