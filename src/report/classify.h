// What a report concludes from what its tests saw: pure, no sockets, no
// clock, so every combination is tested as a table.
#pragma once

#include <cstdint>

#include "protocol/response_body.h"

// A mapping that a test learned, or none when the test went unanswered or
// was not run.
struct LearnedMapping {
    bool known = false;
    NatMappedAddress mapping{};
};

// What the tests of both phases saw.
struct ReportObservations {
    // X's local address as the system writes it, and its bound port.
    const char* localText = "";
    uint16_t localPort = 0;
    LearnedMapping firstMapping;            // X to A:P
    LearnedMapping secondAddress;           // X to B:P
    LearnedMapping otherPort;               // X to A:Q
    LearnedMapping secondAddressOtherPort;  // X to B:Q
    // Each of X's phase-2 mapping requests that was answered was answered to
    // its first copy.
    bool phaseTwoInLine = true;
    bool changeAddressAnswered = false;  // Y's change-address-and-port request
    bool changePortAnswered = false;     // Z's change-port request
    // Whether each change request ran and could tell anything: a STUN
    // server without a usable other address, or one that refused the
    // request or ignored CHANGE-REQUEST, leaves it unrun. The type code
    // takes an unrun test as unanswered; the filtering reads only from those
    // that ran.
    bool changeAddressRun = true;
    bool changePortRun = true;
    bool hairpinTested = false;  // both public mappings known and usable
    bool hairpinArrived = false;
    // Neither arrived, and at the loss measured that is evidence of a NAT
    // that does not hairpin, not of lost datagrams.
    bool hairpinSilenceIsEvidence = false;
};

// The report's conclusions, in the values of natwick_report.h.
struct ReportFindings {
    int32_t natType = 0;
    int32_t mapping = 0;
    int32_t filtering = 0;
    int32_t hairpinning = 0;
    int32_t portPreservation = 0;
};

ReportFindings ClassifyReport(const ReportObservations& seen);
