// The report library's exported call: checks its arguments, starts and stops
// the runtime around the report, keeps every C++ exception on this side of
// the C boundary, and writes only the part of NatReport that the caller's
// size covers.
#include <cstddef>
#include <cstring>

#include "api/covered_bytes.h"
#include "api/runtime_for_call.h"
#include "natwick_report.h"
#include "osal.h"
#include "report/report.h"

namespace {

constexpr uint64_t kMicrosPerMilli = 1000;

// Tests the full 32-bit value, so negative numbers and 65536 are refused rather than narrowed. It
// refuses 0 too, so a caller that gives 0 a meaning has to let it through itself.
bool IsServerPort(int32_t port)
{
    return port >= 1 && port <= 65535;
}

// The wait per phase in microseconds, or 0 when waitMs is refused.
uint64_t WaitMicros(int32_t waitMs)
{
    // Tested ahead of the range check, so 0 picks the default whatever the lower limit is.
    if (waitMs == 0) {
        return NAT_REPORT_DEFAULT_WAIT_MS * kMicrosPerMilli;
    }
    if (waitMs < NAT_REPORT_MIN_WAIT_MS || waitMs > NAT_REPORT_MAX_WAIT_MS) {
        return 0;
    }
    // Widened before multiplying, so the product is formed in 64 bits: a waitMs of 3000 becomes
    // 3000000.
    return static_cast<uint64_t>(waitMs) * kMicrosPerMilli;
}

// The signature RunReport and RunStunReport share, which lets one wrapper start the runtime and
// catch exceptions for both.
typedef int32_t (*ReportProcedure)(const ReportArguments& arguments, ReportOutcome* outcome);

int32_t RunWithRuntime(ReportProcedure procedure, const ReportArguments& arguments,
                       ReportOutcome* outcome)
{
    // Declared outside the try block, so its destructor stops the runtime after the procedure has
    // returned or the handler has run. If the start failed, the procedure is not called and
    // nothing is stopped.
    RuntimeForCall runtime;
    if (!runtime.Started()) {
        return NAT_ERR_SOCKET;
    }
    try {
        return procedure(arguments, outcome);
    } catch (...) {
        // Only exhausted memory can get here: the system ran out of resources.
        return NAT_ERR_SOCKET;
    }
}

// Where each field after size ends, in order.
#define NATWICK_FIELD_END(field) (offsetof(NatReport, field) + sizeof(NatReport::field))
// CoveredBytes keeps the last end that fits, so the entries must follow the struct's order. If
// size ends halfway through portStep, the copy stops after portAllocation. A new field at the end
// of NatReport needs its entry at the end of this list.
constexpr std::size_t kFieldEnds[] = {
    NATWICK_FIELD_END(natType),         NATWICK_FIELD_END(publicIp),
    NATWICK_FIELD_END(publicPort),      NATWICK_FIELD_END(localPort),
    NATWICK_FIELD_END(mapping),         NATWICK_FIELD_END(filtering),
    NATWICK_FIELD_END(hairpinning),     NATWICK_FIELD_END(portPreservation),
    NATWICK_FIELD_END(elapsedMs),       NATWICK_FIELD_END(roundTrips),
    NATWICK_FIELD_END(roundTripsLost),  NATWICK_FIELD_END(portAllocation),
    NATWICK_FIELD_END(portStep),        NATWICK_FIELD_END(unreadableAnswers),
    NATWICK_FIELD_END(foreignAnswers),  NATWICK_FIELD_END(protocol),
    NATWICK_FIELD_END(stunOtherIp),     NATWICK_FIELD_END(stunOtherPort),
    NATWICK_FIELD_END(stunOtherReason), NATWICK_FIELD_END(errorAnswers)};
#undef NATWICK_FIELD_END
// A field appended to NatReport without its entry here, or padding after the last field, makes the
// two sides differ and stops the build.
static_assert(kFieldEnds[sizeof kFieldEnds / sizeof kFieldEnds[0] - 1] == sizeof(NatReport),
              "every field of NatReport is in kFieldEnds");
static_assert(NAT_REPORT_MIN_SIZE <= sizeof(NatReport), "NatReport only grows");

// Writes every field after size that lies within the caller's size.
void Store(const ReportOutcome& outcome, uint64_t startMicros, NatReport* report)
{
    // Filled completely in a local first, so that StoreCovered alone decides how much reaches the
    // caller. Its own size stays 0 and is not copied.
    NatReport full{};
    full.natType = outcome.findings.natType;
    // Copies the destination's full length, then forces a terminator into the last byte, so a text
    // that fills the array loses its last character instead of running on.
    std::memcpy(full.publicIp, outcome.publicMapping.address, sizeof full.publicIp);
    full.publicIp[sizeof full.publicIp - 1] = '\0';
    full.publicPort = outcome.publicMapping.port;
    full.localPort = outcome.localPort;
    full.mapping = outcome.findings.mapping;
    full.filtering = outcome.findings.filtering;
    full.hairpinning = outcome.findings.hairpinning;
    full.portPreservation = outcome.findings.portPreservation;
    // Divided before narrowing, with the fraction dropped: 2345678 microseconds give 2345. The
    // span includes starting and stopping the runtime.
    full.elapsedMs =
        static_cast<uint32_t>((OSAL_GetMonotonicMicros() - startMicros) / kMicrosPerMilli);
    full.roundTrips = outcome.loss.counted;
    full.roundTripsLost = outcome.loss.lost;
    full.portAllocation = outcome.allocation.kind;
    full.portStep = outcome.allocation.step;
    full.unreadableAnswers = outcome.unreadableAnswers;
    full.foreignAnswers = outcome.foreignAnswers;
    full.protocol = outcome.protocol;
    std::memcpy(full.stunOtherIp, outcome.stunOther.address, sizeof full.stunOtherIp);
    full.stunOtherIp[sizeof full.stunOtherIp - 1] = '\0';
    full.stunOtherPort = outcome.stunOther.port;
    full.stunOtherReason = outcome.stunOtherReason;
    full.errorAnswers = outcome.errorAnswers;

    // StoreCovered subtracts the offset of natType from the covered length, which would wrap
    // around if size covered no field. Both callers therefore check size before they get here.
    StoreCovered(full, kFieldEnds, offsetof(NatReport, natType), report);
}

}  // namespace

// The first failed check decides the code: null pointers, then ports, then wait and size. The
// caller's report is written only on NAT_OK.
int32_t NatReport_Run(const char* localIp, const char* server1Ip, int32_t server1Port,
                      int32_t server1AltPort, const char* server2Ip, int32_t server2Port,
                      int32_t waitMs, NatReport* report)
{
    const uint64_t startMicros = OSAL_GetMonotonicMicros();
    if (localIp == nullptr || server1Ip == nullptr || server2Ip == nullptr || report == nullptr) {
        return NAT_ERR_NULL_TEXT;
    }
    // An alternate port of 0 is accepted and passed on unchanged; other values must be valid
    // ports.
    const bool altPortValid = server1AltPort == 0 || IsServerPort(server1AltPort);
    if (!IsServerPort(server1Port) || !IsServerPort(server2Port) || !altPortValid) {
        return NAT_ERR_BAD_PORT;
    }
    const uint64_t waitMicros = WaitMicros(waitMs);
    if (waitMicros == 0 || report->size < NAT_REPORT_MIN_SIZE) {
        return NAT_ERR_BAD_ARGUMENT;
    }
    // Filled by position, and neighbouring ports share a type, so swapping two of them would still
    // compile.
    const ReportArguments arguments{localIp,   server1Ip,   server1Port, server1AltPort,
                                    server2Ip, server2Port, waitMicros};
    ReportOutcome outcome;
    const int32_t status = RunWithRuntime(RunReport, arguments, &outcome);
    if (status == NAT_OK) {
        Store(outcome, startMicros, report);
    }
    return status;
}

// Makes the same checks in the same order as NatReport_Run, but for a single server.
int32_t NatReport_RunStun(const char* localIp, const char* serverIp, int32_t serverPort,
                          int32_t waitMs, NatReport* report)
{
    const uint64_t startMicros = OSAL_GetMonotonicMicros();
    if (localIp == nullptr || serverIp == nullptr || report == nullptr) {
        return NAT_ERR_NULL_TEXT;
    }
    if (!IsServerPort(serverPort)) {
        return NAT_ERR_BAD_PORT;
    }
    const uint64_t waitMicros = WaitMicros(waitMs);
    if (waitMicros == 0 || report->size < NAT_REPORT_MIN_SIZE) {
        return NAT_ERR_BAD_ARGUMENT;
    }
    // The second server's texts are unused: the other address comes from
    // the server's answers.
    const ReportArguments arguments{localIp,  serverIp,   serverPort, 0,
                                    serverIp, serverPort, waitMicros};
    ReportOutcome outcome;
    const int32_t status = RunWithRuntime(RunStunReport, arguments, &outcome);
    // NAT_STUN_ONE_ADDRESS also fills the report and is still returned as the status, so a caller
    // can read the fields after either code. Any other status leaves the report untouched.
    if (status == NAT_OK || status == NAT_STUN_ONE_ADDRESS) {
        Store(outcome, startMicros, report);
    }
    return status;
}
