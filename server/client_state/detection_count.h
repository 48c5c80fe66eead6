// Which requests count as detections: a detection begins with its first test,
// a mapping request to (A,P), and its retries of that test come within 5 s. So
// such a request from a source address that sent none there in the 10 s
// before counts as one detection; requests that the rate limit refused count
// as none but still mark the source as seen. Pure: the caller passes the time.
#pragma once

#include <cstdint>

#include "server/client_state/source_table.h"

constexpr uint64_t kDetectionGapNs = 10ULL * 1000 * 1000 * 1000;

// Notes a first-test request from the source of record at nowNs (a clock that
// never goes back); true when it begins a detection.
bool NoteFirstTest(SourceRecord* record, uint64_t nowNs, bool admitted);

// STUN clients: a STUN request is never a detection. A source address that
// sends a STUN request to answer after none in the 60 s before counts as one
// STUN client: a browser's gathering with its retransmissions and keepalives,
// or an RFC 5780 tool's run of tests, each count once. Refused requests count
// as none but mark the source as seen, as for detections.
constexpr uint32_t kStunClientGapSeconds = 60;

// Notes a STUN request from the source of record at nowNs; true when it
// opens a STUN client's run.
bool NoteStunRequest(SourceRecord* record, uint64_t nowNs, bool admitted);
