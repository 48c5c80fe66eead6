#include "counters.h"

void ServerCounters::Add(const ServerCounters& other)
{
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        verdicts[i] += other.verdicts[i];
    }
    unsent += other.unsent;
}

std::string FormatCounters(const ServerCounters& counters)
{
    std::string text = "answered " + std::to_string(counters[Verdict::kAnswer]) + "\n";
    for (std::size_t i = 1; i < kVerdictCount; ++i) {
        auto verdict = static_cast<Verdict>(i);
        text += std::string("dropped ") + VerdictName(verdict) + " " +
                std::to_string(counters[verdict]) + "\n";
    }
    text += "dropped send " + std::to_string(counters.unsent) + "\n";
    return text;
}
