#include "server/counters.h"

#include <cstdio>

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void ServerCounters::Add(const ServerCounters& other)
{
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        verdicts[i] += other.verdicts[i];
    }
    unsent += other.unsent;
    rateLimited += other.rateLimited;
    detections += other.detections;
    evictions += other.evictions;
    sources += other.sources;
    delayed += other.delayed;
    delayedRefused += other.delayedRefused;
    delayedUnproven += other.delayedUnproven;
    pending += other.pending;
    receiveDrops += other.receiveDrops;
}

std::string FormatCounters(const ServerCounters& counters)
{
    std::string text = "answered " + std::to_string(counters[Verdict::kAnswer]) + "\n";
    for (std::size_t i = 1; i < kVerdictCount; ++i) {
        auto verdict = static_cast<Verdict>(i);
        text += std::string("dropped ") + VerdictName(verdict) + " " +
                std::to_string(counters[verdict]) + "\n";
    }
    text += "dropped unsent " + std::to_string(counters.unsent) + "\n";
    text += "dropped rate_limited " + std::to_string(counters.rateLimited) + "\n";
    text += "detections " + std::to_string(counters.detections) + "\n";
    text += "receive_drops " + std::to_string(counters.receiveDrops) + "\n";
    return text;
}

std::string FormatCountersLine(const ServerCounters& counters, double uptimeSeconds)
{
    char uptime[32];
    std::snprintf(uptime, sizeof uptime, "%.1f", uptimeSeconds);
    std::string line = std::string("uptime=") + uptime +
                       "s detections=" + std::to_string(counters.detections) +
                       " answered=" + std::to_string(counters[Verdict::kAnswer]) +
                       " rate_limited=" + std::to_string(counters.rateLimited);
    for (std::size_t i = 1; i < kVerdictCount; ++i) {
        auto verdict = static_cast<Verdict>(i);
        line += std::string(" ") + VerdictName(verdict) + "=" + std::to_string(counters[verdict]);
    }
    line += " unsent=" + std::to_string(counters.unsent) +
            " sources=" + std::to_string(counters.sources) +
            " evicted=" + std::to_string(counters.evictions) +
            " delayed=" + std::to_string(counters.delayed) +
            " delayed_refused=" + std::to_string(counters.delayedRefused) +
            " delayed_unproven=" + std::to_string(counters.delayedUnproven) +
            " pending=" + std::to_string(counters.pending) +
            " receive_drops=" + std::to_string(counters.receiveDrops);
    return line;
}

void PublishedCounters::Publish(const ServerCounters& counters)
{
    for (std::size_t i = 0; i < verdicts_.size(); ++i) {
        verdicts_[i].store(counters.verdicts[i], kRelaxed);
    }
    unsent_.store(counters.unsent, kRelaxed);
    rateLimited_.store(counters.rateLimited, kRelaxed);
    detections_.store(counters.detections, kRelaxed);
    evictions_.store(counters.evictions, kRelaxed);
    sources_.store(counters.sources, kRelaxed);
    delayed_.store(counters.delayed, kRelaxed);
    delayedRefused_.store(counters.delayedRefused, kRelaxed);
    delayedUnproven_.store(counters.delayedUnproven, kRelaxed);
    pending_.store(counters.pending, kRelaxed);
}

ServerCounters PublishedCounters::Read() const
{
    ServerCounters counters;
    for (std::size_t i = 0; i < verdicts_.size(); ++i) {
        counters.verdicts[i] = verdicts_[i].load(kRelaxed);
    }
    counters.unsent = unsent_.load(kRelaxed);
    counters.rateLimited = rateLimited_.load(kRelaxed);
    counters.detections = detections_.load(kRelaxed);
    counters.evictions = evictions_.load(kRelaxed);
    counters.sources = sources_.load(kRelaxed);
    counters.delayed = delayed_.load(kRelaxed);
    counters.delayedRefused = delayedRefused_.load(kRelaxed);
    counters.delayedUnproven = delayedUnproven_.load(kRelaxed);
    counters.pending = pending_.load(kRelaxed);
    return counters;
}
