// The other address of a STUN server, checked and split into the report's
// routes A:Q, B:P and B:Q.
#include "report/stun_routes.h"

#include <cstring>

#include "natwick_report.h"
#include "osal_record.h"
#include "report/hairpin_target.h"

using osal_record::MakeNumericAddress;

namespace {

constexpr std::size_t kTextSize = 64;

StunRoutes Refused(uint16_t reason)
{
    StunRoutes routes;
    routes.reason = reason;
    return routes;
}

}  // namespace

StunRoutes ChooseStunRoutes(const AnswerReading& first, const OSAL_Inet_Addr& primary,
                            int localFamily, const char* localText)
{
    if (first.otherSource == 0) {
        return Refused(NAT_STUN_OTHER_NONE);
    }
    const char* otherText = first.other.address;
    if (first.otherFamily != localFamily ||
        !IsHairpinTarget(otherText, otherText, localFamily, localText)) {
        return Refused(NAT_STUN_OTHER_REFUSED);
    }
    // The other address's text was also written by OSAL_GetAddrString (in WriteStunAddress of
    // report/wire.cpp), so the strcmp below compares two texts of the same form.
    char primaryText[kTextSize] = {};
    OSAL_GetAddrString(&primary, primaryText, sizeof primaryText);
    const uint16_t primaryPort = static_cast<uint16_t>(OSAL_GetAddrPort(&primary) & 0xFFFF);
    const bool sameIp = std::strcmp(primaryText, otherText) == 0;
    const uint16_t otherPort = first.other.port;
    // With P 3478, an other address with A's IP and Q 3478 stops here, while one with Q 3479 goes
    // on with sameIp true.
    if (sameIp && otherPort == primaryPort) {
        return Refused(NAT_STUN_OTHER_SELF);
    }
    StunRoutes routes;
    // When Q equals P, A:Q would be A:P itself, so the first test cuts the expression short and no
    // record is made.
    routes.otherPortKnown = otherPort != primaryPort &&
                            MakeNumericAddress(primaryText, otherPort, &routes.otherPort, nullptr);
    if (sameIp) {
        routes.reason = NAT_STUN_OTHER_SAME_IP;
        return routes;
    }
    // One flag covers both records: if either cannot be made, secondKnown stays false.
    routes.secondKnown =
        MakeNumericAddress(otherText, primaryPort, &routes.secondary, nullptr) &&
        MakeNumericAddress(otherText, otherPort, &routes.secondaryOtherPort, nullptr);
    routes.reason = NAT_STUN_OTHER_USED;
    // When Q equals P the two records already name one endpoint. The copy changes something when
    // the ports differ but A:Q could not be made: B:Q then falls back to B:P.
    if (!routes.otherPortKnown) {
        // B with A's own port: the change-address test and B:P, but no A:Q or B:Q.
        routes.secondaryOtherPort = routes.secondary;
    }
    return routes;
}
