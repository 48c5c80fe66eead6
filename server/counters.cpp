/*
 * Sums the server's counters, turns them into text and carries them from a worker to other
 * threads. A worker hands its plain ServerCounters to Publish, which stores every counter in an
 * atomic of its own; Read gathers those into a fresh ServerCounters, which Add can sum with others
 * and the two Format functions can print. Add, Publish and Read each name the fields by hand, so a
 * new counter has to be entered in all three: one forgotten in Read still compiles and stays zero.
 */
#include "server/counters.h"

#include <cstdio>

namespace {

// Relaxed is enough because each counter stands alone and no other data is handed over through it.
// It makes a single load or store whole, but promises no order between two counters.
constexpr auto kRelaxed = std::memory_order_relaxed;

// N is deduced from both arguments, so arrays of different lengths do not compile and the loop
// cannot run past either.
template <std::size_t N>
void AddAll(std::array<uint64_t, N>* sums, const std::array<uint64_t, N>& other)
{
    for (std::size_t i = 0; i < N; ++i) {
        (*sums)[i] += other[i];
    }
}

// The array is not stored as one unit: a reader may meet new values at the front and old ones
// behind them.
template <std::size_t N>
void StoreAll(std::array<std::atomic<uint64_t>, N>* published,
              const std::array<uint64_t, N>& values)
{
    for (std::size_t i = 0; i < N; ++i) {
        (*published)[i].store(values[i], kRelaxed);
    }
}

template <std::size_t N>
void LoadAll(const std::array<std::atomic<uint64_t>, N>& published, std::array<uint64_t, N>* values)
{
    for (std::size_t i = 0; i < N; ++i) {
        (*values)[i] = published[i].load(kRelaxed);
    }
}

// The STUN verdicts that are error responses sent.
bool IsStunError(StunVerdict verdict)
{
    // FormatCounters prints these under "stun error"; a verdict that is neither listed here nor
    // kAnswer comes out as "stun dropped", so one that sends an error response belongs in this
    // test.
    return verdict == StunVerdict::kUnknownAttribute || verdict == StunVerdict::kBadRequest;
}

}  // namespace

// Levels are summed like counts: workers holding 3 and 5 sources give 8. That holds for one
// reading from each worker; adding two readings of the same worker would count everything in the
// earlier one twice.
void ServerCounters::Add(const ServerCounters& other)
{
    AddAll(&verdicts, other.verdicts);
    rateLimited += other.rateLimited;
    detections += other.detections;
    evictions += other.evictions;
    sources += other.sources;
    delayed += other.delayed;
    delayedRefused += other.delayedRefused;
    delayedUnproven += other.delayedUnproven;
    sent += other.sent;
    unsent += other.unsent;
    delayedSent += other.delayedSent;
    delayedUnsent += other.delayedUnsent;
    pending += other.pending;
    receiveDrops += other.receiveDrops;
    AddAll(&stun, other.stun);
    stunRateLimited += other.stunRateLimited;
    stunSent += other.stunSent;
    stunUnsent += other.stunUnsent;
    stunClients += other.stunClients;
    AddAll(&bytesReceived, other.bytesReceived);
    AddAll(&bytesSent, other.bytesSent);
}

// Evictions, sources, pending answers and bytes are left out here; FormatCountersLine gives them.
std::string FormatCounters(const ServerCounters& counters)
{
    std::string text = "answered " + std::to_string(counters[Verdict::kAnswer]) + "\n";
    // Starts at 1 because kAnswer, printed above, is taken to be verdict 0. Were it numbered
    // otherwise, it would be printed twice and verdict 0 not at all.
    for (std::size_t i = 1; i < kVerdictCount; ++i) {
        auto verdict = static_cast<Verdict>(i);
        text += std::string("dropped ") + VerdictName(verdict) + " " +
                std::to_string(counters[verdict]) + "\n";
    }
    // These answers belong to requests already counted on arrival, as answered for instance, so
    // this line must stay out of a sum of what arrived.
    text += "dropped unsent " + std::to_string(counters.unsent) + "\n";
    text += "dropped rate_limited " + std::to_string(counters.rateLimited) + "\n";
    // The delayed requests as they arrived, then natwick's answers.
    text += "delayed " + std::to_string(counters.delayed) + "\n";
    text += "delayed_refused " + std::to_string(counters.delayedRefused) + "\n";
    text += "delayed_unproven " + std::to_string(counters.delayedUnproven) + "\n";
    text += "sent " + std::to_string(counters.sent) + "\n";
    text += "delayed_sent " + std::to_string(counters.delayedSent) + "\n";
    text += "delayed_unsent " + std::to_string(counters.delayedUnsent) + "\n";
    text += "detections " + std::to_string(counters.detections) + "\n";
    text += "receive_drops " + std::to_string(counters.receiveDrops) + "\n";
    // STUN's below natwick's, which stay as they were.
    for (std::size_t i = 0; i < kStunVerdictCount; ++i) {
        // This loop starts at 0, since the success verdict needs no line of its own, only a
        // different prefix: kAnswer gets "stun ", kBadRequest "stun error ", and the rest "stun
        // dropped ".
        const auto verdict = static_cast<StunVerdict>(i);
        const char* kind = verdict == StunVerdict::kAnswer ? "stun "
                           : IsStunError(verdict)          ? "stun error "
                                                           : "stun dropped ";
        text += std::string(kind) + StunVerdictName(verdict) + " " +
                std::to_string(counters[verdict]) + "\n";
    }
    text += "stun dropped unsent " + std::to_string(counters.stunUnsent) + "\n";
    text += "stun dropped rate_limited " + std::to_string(counters.stunRateLimited) + "\n";
    text += "stun sent " + std::to_string(counters.stunSent) + "\n";
    text += "stun clients " + std::to_string(counters.stunClients) + "\n";
    return text;
}

// Joins name=value pairs with single spaces and ends without a newline, unlike FormatCounters.
std::string FormatCountersLine(const ServerCounters& counters, double uptimeSeconds)
{
    char uptime[32];
    // Keeps one decimal, so 12.34 becomes 12.3; snprintf is bounded by the buffer and would cut a
    // longer text short.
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
            " sent=" + std::to_string(counters.sent) +
            " sources=" + std::to_string(counters.sources) +
            " evicted=" + std::to_string(counters.evictions) +
            " delayed=" + std::to_string(counters.delayed) +
            " delayed_refused=" + std::to_string(counters.delayedRefused) +
            " delayed_unproven=" + std::to_string(counters.delayedUnproven) +
            " delayed_sent=" + std::to_string(counters.delayedSent) +
            " delayed_unsent=" + std::to_string(counters.delayedUnsent) +
            " pending=" + std::to_string(counters.pending) +
            " receive_drops=" + std::to_string(counters.receiveDrops);
    line += " stun_clients=" + std::to_string(counters.stunClients) +
            " stun_rate_limited=" + std::to_string(counters.stunRateLimited);
    for (std::size_t i = 0; i < kStunVerdictCount; ++i) {
        const auto verdict = static_cast<StunVerdict>(i);
        // The prefix keeps a STUN verdict apart from a natwick verdict of the same name earlier in
        // the line.
        line += std::string(" stun_") + StunVerdictName(verdict) + "=" +
                std::to_string(counters[verdict]);
    }
    line += " stun_sent=" + std::to_string(counters.stunSent) +
            " stun_unsent=" + std::to_string(counters.stunUnsent);
    // The protocol's number picks both its name and its two byte counts, so whatever fills the
    // arrays has to index them by Protocol.
    for (std::size_t i = 0; i < kProtocolCount; ++i) {
        const std::string name = ProtocolName(static_cast<Protocol>(i));
        line += " " + name + "_bytes_in=" + std::to_string(counters.bytesReceived[i]) + " " + name +
                "_bytes_out=" + std::to_string(counters.bytesSent[i]);
    }
    return line;
}

// Stores replace what was there, so counters must hold running totals, not the last batch's
// increase. For the same reason two threads publishing to one object would overwrite each other
// instead of adding up.
void PublishedCounters::Publish(const ServerCounters& counters)
{
    StoreAll(&verdicts_, counters.verdicts);
    rateLimited_.store(counters.rateLimited, kRelaxed);
    detections_.store(counters.detections, kRelaxed);
    evictions_.store(counters.evictions, kRelaxed);
    sources_.store(counters.sources, kRelaxed);
    delayed_.store(counters.delayed, kRelaxed);
    delayedRefused_.store(counters.delayedRefused, kRelaxed);
    delayedUnproven_.store(counters.delayedUnproven, kRelaxed);
    sent_.store(counters.sent, kRelaxed);
    unsent_.store(counters.unsent, kRelaxed);
    delayedSent_.store(counters.delayedSent, kRelaxed);
    delayedUnsent_.store(counters.delayedUnsent, kRelaxed);
    pending_.store(counters.pending, kRelaxed);
    StoreAll(&stun_, counters.stun);
    stunRateLimited_.store(counters.stunRateLimited, kRelaxed);
    stunSent_.store(counters.stunSent, kRelaxed);
    stunUnsent_.store(counters.stunUnsent, kRelaxed);
    stunClients_.store(counters.stunClients, kRelaxed);
    StoreAll(&bytesReceived_, counters.bytesReceived);
    StoreAll(&bytesSent_, counters.bytesSent);
}

// Loads the counters one by one without stopping the worker, so a call that overlaps a Publish can
// return detections from one batch and sent from the next. Sums across counters may therefore be
// slightly off while the worker runs; once its thread has been joined, they are exact as last
// published.
ServerCounters PublishedCounters::Read() const
{
    ServerCounters counters;
    LoadAll(verdicts_, &counters.verdicts);
    counters.rateLimited = rateLimited_.load(kRelaxed);
    counters.detections = detections_.load(kRelaxed);
    counters.evictions = evictions_.load(kRelaxed);
    counters.sources = sources_.load(kRelaxed);
    counters.delayed = delayed_.load(kRelaxed);
    counters.delayedRefused = delayedRefused_.load(kRelaxed);
    counters.delayedUnproven = delayedUnproven_.load(kRelaxed);
    counters.sent = sent_.load(kRelaxed);
    counters.unsent = unsent_.load(kRelaxed);
    counters.delayedSent = delayedSent_.load(kRelaxed);
    counters.delayedUnsent = delayedUnsent_.load(kRelaxed);
    counters.pending = pending_.load(kRelaxed);
    LoadAll(stun_, &counters.stun);
    counters.stunRateLimited = stunRateLimited_.load(kRelaxed);
    counters.stunSent = stunSent_.load(kRelaxed);
    counters.stunUnsent = stunUnsent_.load(kRelaxed);
    counters.stunClients = stunClients_.load(kRelaxed);
    LoadAll(bytesReceived_, &counters.bytesReceived);
    LoadAll(bytesSent_, &counters.bytesSent);
    return counters;
}
