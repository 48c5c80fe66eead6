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
