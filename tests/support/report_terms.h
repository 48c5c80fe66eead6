// The report's RFC 4787 terms and its yes/no answers by short names, for the
// tables of the report's tests: the one place where those tables take them
// from.
#pragma once

#include <cstdint>

#include "natwick_report.h"

namespace report_terms {

constexpr int32_t kEI = NAT_BEHAVIOUR_ENDPOINT_INDEPENDENT;
constexpr int32_t kAD = NAT_BEHAVIOUR_ADDRESS_DEPENDENT;
constexpr int32_t kAPD = NAT_BEHAVIOUR_ADDRESS_AND_PORT_DEPENDENT;
constexpr int32_t kUnknownBehaviour = NAT_BEHAVIOUR_UNKNOWN;
constexpr int32_t kYes = NAT_ANSWER_YES;
constexpr int32_t kNo = NAT_ANSWER_NO;
constexpr int32_t kUnknown = NAT_ANSWER_UNKNOWN;

}  // namespace report_terms
