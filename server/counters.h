// What the server did with the datagrams it received: answers sent, drops by
// reason, and answers it could not send. Each worker counts its own; the
// server adds them up when it stops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "responder.h"

struct ServerCounters {
    // Indexed by Verdict: kAnswer counts answers sent, the others drops.
    std::array<uint64_t, kVerdictCount> verdicts{};
    // Answers built but not sent: the send would block, or it failed.
    uint64_t unsent = 0;

    uint64_t& operator[](Verdict verdict) { return verdicts[static_cast<std::size_t>(verdict)]; }
    uint64_t operator[](Verdict verdict) const
    {
        return verdicts[static_cast<std::size_t>(verdict)];
    }
    void Add(const ServerCounters& other);
};

// The counters as the server prints them at exit, one "name value" per line.
std::string FormatCounters(const ServerCounters& counters);
