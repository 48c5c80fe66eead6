// The report library's lifetime call: checks its arguments, starts and stops
// the runtime around the measurement, keeps every C++ exception on this side
// of the C boundary, and writes only the part of NatLifetime that the
// caller's size covers.
#include <cstddef>
#include <cstring>

#include "api/covered_bytes.h"
#include "api/runtime_for_call.h"
#include "natwick_report.h"
#include "osal.h"
#include "report/lifetime.h"

namespace {

// Where each field after size ends, in order.
#define NATWICK_FIELD_END(field) (offsetof(NatLifetime, field) + sizeof(NatLifetime::field))
constexpr std::size_t kFieldEnds[] = {
    NATWICK_FIELD_END(lowerSeconds),      NATWICK_FIELD_END(upperSeconds),
    NATWICK_FIELD_END(keepaliveMs),       NATWICK_FIELD_END(untranslated),
    NATWICK_FIELD_END(inconsistent),      NATWICK_FIELD_END(rungs),
    NATWICK_FIELD_END(rungsAnswered),     NATWICK_FIELD_END(rungsDecided),
    NATWICK_FIELD_END(elapsedMs),         NATWICK_FIELD_END(publicIp),
    NATWICK_FIELD_END(publicPort),        NATWICK_FIELD_END(localPort),
    NATWICK_FIELD_END(unreadableAnswers), NATWICK_FIELD_END(foreignAnswers),
    NATWICK_FIELD_END(protocol),          NATWICK_FIELD_END(errorAnswers)};
#undef NATWICK_FIELD_END
static_assert(kFieldEnds[sizeof kFieldEnds / sizeof kFieldEnds[0] - 1] == sizeof(NatLifetime),
              "every field of NatLifetime is in kFieldEnds");
static_assert(NAT_LIFETIME_MIN_SIZE <= sizeof(NatLifetime), "NatLifetime only grows");

void Store(const NatLifetime& full, NatLifetime* result)
{
    StoreCovered(full, kFieldEnds, offsetof(NatLifetime, lowerSeconds), result);
}

int32_t RunWithRuntime(const LifetimeArguments& arguments, uint64_t startMicros, NatLifetime* full)
{
    RuntimeForCall runtime;
    if (!runtime.Started()) {
        return NAT_ERR_SOCKET;
    }
    try {
        return RunLifetime(arguments, startMicros, full);
    } catch (...) {
        // Only exhausted memory can get here: the system ran out of resources.
        return NAT_ERR_SOCKET;
    }
}

}  // namespace

namespace {

// The checks and the call of both forms, over natwick's protocol or STUN.
int32_t Measure(const char* localIp, const char* serverIp, int32_t serverPort, int32_t maxSeconds,
                NatLifetimeProgress progress, void* context, WireProtocol protocol,
                NatLifetime* result)
{
    const uint64_t startMicros = OSAL_GetMonotonicMicros();
    if (localIp == nullptr || serverIp == nullptr || result == nullptr) {
        return NAT_ERR_NULL_TEXT;
    }
    if (serverPort < 1 || serverPort > 65535) {
        return NAT_ERR_BAD_PORT;
    }
    const int32_t seconds = maxSeconds == 0 ? NAT_LIFETIME_DEFAULT_MAX_SECONDS : maxSeconds;
    if (seconds < NAT_LIFETIME_MIN_SECONDS || seconds > NAT_LIFETIME_MAX_SECONDS ||
        result->size < NAT_LIFETIME_MIN_SIZE) {
        return NAT_ERR_BAD_ARGUMENT;
    }
    const LifetimeArguments arguments{
        localIp, serverIp, serverPort, static_cast<uint32_t>(seconds), progress, context, protocol};
    NatLifetime full{};
    const int32_t status = RunWithRuntime(arguments, startMicros, &full);
    if (status == NAT_OK || status == NAT_ERR_LIFETIME_CANCELLED) {
        Store(full, result);
    }
    return status;
}

}  // namespace

int32_t NatLifetime_Run(const char* localIp, const char* serverIp, int32_t serverPort,
                        int32_t maxSeconds, NatLifetimeProgress progress, void* context,
                        NatLifetime* result)
{
    return Measure(localIp, serverIp, serverPort, maxSeconds, progress, context,
                   WireProtocol::kNatwick, result);
}

int32_t NatLifetime_RunStun(const char* localIp, const char* serverIp, int32_t serverPort,
                            int32_t maxSeconds, NatLifetimeProgress progress, void* context,
                            NatLifetime* result)
{
    return Measure(localIp, serverIp, serverPort, maxSeconds, progress, context,
                   WireProtocol::kStun, result);
}
