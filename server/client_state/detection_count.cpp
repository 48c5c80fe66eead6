#include "server/client_state/detection_count.h"

namespace {

constexpr uint64_t kNanosPerMilli = 1000000;
constexpr uint32_t kDetectionGapMs = static_cast<uint32_t>(kDetectionGapNs / kNanosPerMilli);

}  // namespace

bool NoteFirstTest(SourceRecord* record, uint64_t nowNs, bool admitted)
{
    const auto nowMs = static_cast<uint32_t>(nowNs / kNanosPerMilli);
    // Milliseconds wrap after 49 days; the unsigned difference stays right
    // across the wrap.
    const bool begins =
        admitted && (!record->mappingSeen || nowMs - record->lastMappingMs >= kDetectionGapMs);
    record->mappingSeen = true;
    record->lastMappingMs = nowMs;
    return begins;
}

bool NoteStunRequest(SourceRecord* record, uint64_t nowNs, bool admitted)
{
    const auto nowSeconds = static_cast<uint16_t>(nowNs / (kNanosPerMilli * 1000));
    // Seconds wrap after 18 hours; the 16-bit difference stays right across
    // the wrap. Only a source that comes back, still in its table, within a
    // minute of a whole number of wraps goes uncounted.
    const auto since = static_cast<uint16_t>(nowSeconds - record->lastStunSeconds);
    const bool opens = admitted && (!record->stunSeen || since >= kStunClientGapSeconds);
    record->stunSeen = true;
    record->lastStunSeconds = nowSeconds;
    return opens;
}
