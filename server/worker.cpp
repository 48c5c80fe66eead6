// Concurrency and I/O: N workers, each a thread with its own four sockets bound
// with SO_REUSEPORT, so the kernel spreads clients over the workers (by their
// source address, as the server's steering program says; see server.cpp) and
// no two workers share a socket, a buffer or a counter.
// Each worker sleeps in poll() on its four sockets and a wake pipe (under
// systemd's watchdog no longer than an eighth of its interval, so that the
// heartbeat of an idle worker moves too; see supervisor.h), takes
// datagrams in with recvmmsg() and sends the answers with sendmmsg(), up to
// `batch` at a time (batch.h); all sockets are non-blocking, so nothing ever
// waits on a send. A protocol step (steps/ruling.h) rules on each batch and
// writes its answers (natwick's or STUN's, chosen per datagram by
// steps/protocol_steps.h); the worker admits each request, queues the answer on
// the endpoint that the step's route names, and sends.
//
// Both halves were chosen with natwick-bench on loopback (15 cores, 149-byte
// mapping requests, shared machine, so a spread of about 10%):
// - Workers scale the answer rate where one poll loop saturates one core: about
//   150-200k answers/s with 1 worker, 300-400k with 2 and 1.1-1.4M with 7,
//   0.92-0.97 of a batched echo's on the same cores, without loss (the load
//   on the other cores).
// - Batching pays because the kernel's per-call cost dominates: one worker
//   under 300k requests/s answered about 114k/s with batch 1, 150k/s with 8 to
//   16, and 155-160k/s with 32 to 64. The default of 32 sits where the gain
//   flattens out; a batch costs 130 KiB of buffers per worker (its slots hold
//   STUN's padded requests and answers, 2 KiB each; a datagram touches only
//   the cache lines that it fills) and adds no latency, since a receive never
//   waits for a batch to fill.
//
// A delayed mapping request is checked and rate-limited like any request; the
// step has ruled whether its source proved its address (its token), and one
// that did not, or that a bound refuses, gets the step's refusal in the batch
// like any answer. For one it takes, the answer is built once at request time
// for the amplification check; the worker then keeps what the answer needs
// (sender, sequence, socket, due time) in its preallocated PendingAnswers,
// and poll() sleeps no longer than until the earliest is due. Answers that
// fall due are built again and sent one by one from the socket that received
// the request; what is still pending when the server stops is never sent.
//
// Per request the loop adds no system call and no allocation: the step
// checks the requests' digests together as the batch comes in, and computes
// the answers' digests together once it is answered, eight bodies at a time
// in vector lanes (md5_lanes.h), the clock is read once per batch
// (through the vDSO), every valid request costs one lookup in the worker's
// preallocated source table for the rate limit, and the counters are
// published with plain relaxed stores once per batch. Requests
// are checked before the limit, so that garbage never takes a source's place
// in the table and is still counted by its reason; the answer is built only
// for a request that the limit lets through.
#include "server/worker.h"

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "server/client_state/detection_count.h"
#include "server/worker_tuning.h"

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;

// Receive rounds on one socket when a worker empties it before it stops.
constexpr int kDrainRounds = 4096;

SourceKey SourceKeyOf(const OSAL_Inet_Addr& address)
{
    const sockaddr* socketAddress = SocketAddressOf(&address);
    if (socketAddress->sa_family == AF_INET6) {
        SourceKey key;
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(socketAddress);
        std::memcpy(key.bytes.data(), &ipv6->sin6_addr, key.bytes.size());
        return key;
    }
    uint8_t ipv4[4];
    std::memcpy(ipv4, &reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_addr, sizeof ipv4);
    return Ipv4SourceKey(ipv4);
}

uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

Worker::Worker(WorkerEndpoints sockets, int wakeFd, const WorkerSettings& settings, uint64_t seed)
    : sockets_(std::move(sockets)),
      wakeFd_(wakeFd),
      settings_(settings),
      sources_(settings.sourceTableSize, seed),
      pending_(settings.pending, seed ^ 0x5bd1e995u),
      batch_(settings.batch),
      steps_(settings.batch, AddressTokens(settings.tokenKey), settings.stun),
      rulings_(settings.batch),
      answerLengths_(settings.batch)
{
}

void Worker::Run(int longestIdleMs)
{
    std::array<pollfd, kEndpointCount + 1> waits{};
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        waits[i] = {sockets_[i].Get(), POLLIN, 0};
    }
    waits[kEndpointCount] = {wakeFd_, POLLIN, 0};
    uint64_t rounds = 0;
    for (;;) {
        heartbeat_.store(++rounds, std::memory_order_relaxed);
        if (poll(waits.data(), waits.size(), PollTimeoutMs(longestIdleMs)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        SendDue();
        for (std::size_t i = 0; i < kEndpointCount; ++i) {
            if (waits[i].revents == 0) {
                continue;
            }
            for (int round = 0; round < kRoundsPerWake; ++round) {
                if (TakeBatch(i) < static_cast<int>(settings_.batch)) {
                    break;
                }
            }
        }
        if (waits[kEndpointCount].revents != 0) {
            break;
        }
    }
    // Everything that arrived before the stop still gets its answer and its count.
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        for (int round = 0; round < kDrainRounds && TakeBatch(i) > 0; ++round) {
        }
    }
}

// Takes in a batch from endpoint, has the step rule on it, and sends its
// answers; gives the count taken in.
int Worker::TakeBatch(std::size_t endpoint)
{
    const int count = batch_.Receive(sockets_[endpoint].Get());
    if (count == 0) {
        return 0;
    }
    batchNs_ = MonotonicNs();
    if (settings_.requestLog != nullptr) {
        clock_gettime(CLOCK_REALTIME, &batchRealtime_);
    }
    steps_.Rule(batch_.Requests(), batch_.Lengths(), batch_.Senders(),
                static_cast<std::size_t>(count), endpoint, batchNs_, rulings_.data());
    for (int slot = 0; slot < count; ++slot) {
        answerLengths_[slot] = 0;
        Take(endpoint, static_cast<std::size_t>(slot), rulings_[slot]);
    }
    steps_.CompleteAnswers();
    Publish();
    // Each answer was counted when it was queued; one not sent is taken back.
    if (batch_.SendQueued(sockets_) > 0) {
        TakeBackUnsent(static_cast<std::size_t>(count));
    }
    Publish();
    return count;
}

// Counts an answer of length bytes to a request that ruling ruled on, as
// sent (sign 1) or as taken back, not sent (sign -1), under its protocol's
// answers. The request itself stays counted as it arrived, answered.
void Worker::CountAnswered(const Ruling& ruling, std::size_t length, int sign)
{
    const bool stun = ruling.protocol == Protocol::kStun;
    const auto protocol = static_cast<std::size_t>(ruling.protocol);
    uint64_t& sent = stun ? counters_.stunSent : counters_.sent;
    if (sign > 0) {
        ++sent;
        counters_.bytesSent[protocol] += length;
        return;
    }
    --sent;
    counters_.bytesSent[protocol] -= length;
    ++(stun ? counters_.stunUnsent : counters_.unsent);
}

// The answers of the batch in hand that the last send could not send.
void Worker::TakeBackUnsent(std::size_t count)
{
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (answerLengths_[slot] > 0 && batch_.Unsent(slot)) {
            CountAnswered(rulings_[slot], answerLengths_[slot], -1);
        }
    }
}

// Takes one datagram of the batch, as the step ruled on it, and counts it
// once under what became of it here: every path below counts it once.
void Worker::Take(std::size_t endpoint, std::size_t slot, const Ruling& ruling)
{
    const bool stun = ruling.protocol == Protocol::kStun;
    counters_.bytesReceived[static_cast<std::size_t>(ruling.protocol)] += batch_.Length(slot);
    if (ruling.verdict != Verdict::kAnswer) {
        ++(stun ? counters_[ruling.stunVerdict] : counters_[ruling.verdict]);
        Note(endpoint, slot, ruling,
             stun ? StunVerdictName(ruling.stunVerdict) : VerdictName(ruling.verdict));
        return;
    }
    if (!Admit(slot, ruling)) {
        ++(stun ? counters_.stunRateLimited : counters_.rateLimited);
        Note(endpoint, slot, ruling, "rate_limited");
        return;
    }
    if (ruling.delayed) {
        Note(endpoint, slot, ruling, Defer(endpoint, slot, ruling));
        return;
    }
    const Response response =
        steps_.Answer(slot, batch_.Length(slot), batch_.Sender(slot), batch_.Answer(slot));
    Note(endpoint, slot, ruling,
         stun && response.verdict == Verdict::kAnswer ? StunVerdictName(ruling.stunVerdict)
                                                      : VerdictName(response.verdict));
    if (Queue(endpoint, slot, ruling, response)) {
        ++(stun ? counters_[ruling.stunVerdict] : counters_[Verdict::kAnswer]);
    }
}

// Queues the answer that the step wrote into slot's buffer and gives true,
// or counts the request under why there is none and gives false: natwick's
// answers may be refused for their size; STUN's always fit.
bool Worker::Queue(std::size_t endpoint, std::size_t slot, const Ruling& ruling,
                   const Response& response)
{
    if (response.verdict != Verdict::kAnswer) {
        ++counters_[response.verdict];
        return false;
    }
    batch_.Queue(slot, response.length, AnsweringEndpoint(endpoint, response.route), response.port);
    // Counted before it leaves, so that a client never holds an answer that
    // the published counters do not show yet; a failed send takes it back.
    CountAnswered(ruling, response.length, 1);
    answerLengths_[slot] = response.length;
    return true;
}

// The source table serves the rate limit for every valid request of either
// protocol, one bucket per source for both, and counts detections on the
// requests that the step rules their start, and STUN clients on STUN's
// requests; with the limit off it is consulted for those alone.
bool Worker::Admit(std::size_t slot, const Ruling& ruling)
{
    if (!settings_.rateLimited && !ruling.detectionStart && !ruling.stunRequest) {
        return true;
    }
    SourceRecord* record = sources_.Find(SourceKeyOf(batch_.Sender(slot))).record;
    const bool admitted =
        !settings_.rateLimited || TakeToken(settings_.bucket, batchNs_, &record->bucket);
    if (ruling.detectionStart && NoteFirstTest(record, batchNs_, admitted)) {
        ++counters_.detections;
    }
    if (ruling.stunRequest && NoteStunRequest(record, batchNs_, admitted)) {
        ++counters_.stunClients;
    }
    return admitted;
}

void Worker::Note(std::size_t endpoint, std::size_t slot, const Ruling& ruling,
                  const char* verdict) const
{
    if (settings_.requestLog == nullptr) {
        return;
    }
    char request[32];
    steps_.NameRequest(slot, batch_.Request(slot), batch_.Length(slot), request, sizeof request);
    settings_.requestLog->Record(batchRealtime_, batch_.Sender(slot), endpoint,
                                 ProtocolName(ruling.protocol), request, verdict);
}

// Takes a delayed request that passed the checks and the rate limit: its
// source must have proven its address, its answer must be allowed now, its
// delay within 1..maxDelaySeconds, and every bound of the pending answers
// must have room. One refused gets the step's refusal at once, within the
// rate limit like every answer. Gives the verdict logged.
const char* Worker::Defer(std::size_t endpoint, std::size_t slot, const Ruling& ruling)
{
    if (!ruling.proven) {
        return Refuse(endpoint, slot, ruling, &counters_.delayedUnproven, "unproven");
    }
    const OSAL_Inet_Addr& sender = batch_.Sender(slot);
    const std::size_t length = batch_.Length(slot);
    const Response response = steps_.AnswerDelayed(ruling.echo, length, sender, dueAnswer_.data());
    if (response.verdict != Verdict::kAnswer) {
        ++counters_[response.verdict];
        return VerdictName(response.verdict);
    }
    if (ruling.delaySeconds < 1 || ruling.delaySeconds > settings_.maxDelaySeconds) {
        return Refuse(endpoint, slot, ruling, &counters_.delayedRefused, "delay_refused");
    }
    PendingAnswer answer;
    answer.dueNs = batchNs_ + uint64_t{ruling.delaySeconds} * kNanosPerSecond;
    answer.sender = sender;
    answer.senderLength = batch_.SenderLength(slot);
    answer.sequence = ruling.echo;
    answer.requestLength = static_cast<uint16_t>(length);
    answer.socketIndex = static_cast<uint8_t>(AnsweringEndpoint(endpoint, response.route));
    answer.source = SourceKeyOf(sender).bytes;
    if (pending_.Add(answer) != PendingVerdict::kAccepted) {
        return Refuse(endpoint, slot, ruling, &counters_.delayedRefused, "pending_refused");
    }
    ++counters_.delayed;
    return "delayed";
}

// Queues the step's refusal of a delayed request and counts the request in
// refusals; gives verdict, or the reason that no refusal could be queued,
// under which the request is counted instead (a refusal is no larger than
// any request, so that is never expected).
const char* Worker::Refuse(std::size_t endpoint, std::size_t slot, const Ruling& ruling,
                           uint64_t* refusals, const char* verdict)
{
    const Response refusal = steps_.Refuse(slot, batch_.Length(slot), batch_.Answer(slot));
    if (!Queue(endpoint, slot, ruling, refusal)) {
        return VerdictName(refusal.verdict);
    }
    ++*refusals;
    return verdict;
}

// Until the earliest pending answer is due, rounded up to a millisecond, and
// no longer than longestIdleMs; -1 (no limit) when none is pending and
// longestIdleMs is -1.
int Worker::PollTimeoutMs(int longestIdleMs) const
{
    const uint64_t due = pending_.NextDue();
    if (due == UINT64_MAX) {
        return longestIdleMs;
    }
    const uint64_t now = MonotonicNs();
    if (due <= now) {
        return 0;
    }
    const uint64_t longest = longestIdleMs < 0 ? 60000 : std::min(60000, longestIdleMs);
    const uint64_t millis = (due - now + 999999) / 1000000;
    return static_cast<int>(std::min(millis, longest));
}

// Sends every answer that has fallen due, from the socket that its route
// named, to the address and port its request came from. Its request was
// counted as delayed when it arrived; only the answer is counted here.
void Worker::SendDue()
{
    const uint64_t now = MonotonicNs();
    PendingAnswer due;
    bool any = false;
    while (pending_.TakeDue(now, &due)) {
        any = true;
        const Response response =
            steps_.AnswerDelayed(due.sequence, due.requestLength, due.sender, dueAnswer_.data());
        const ssize_t sent =
            response.verdict != Verdict::kAnswer
                ? -1
                : sendto(sockets_[due.socketIndex].Get(), dueAnswer_.data(), response.length,
                         MSG_DONTWAIT, SocketAddressOf(&due.sender), due.senderLength);
        if (sent <= 0) {
            ++counters_.unsent;
            ++counters_.delayedUnsent;
            continue;
        }
        ++counters_.sent;
        ++counters_.delayedSent;
        counters_.bytesSent[static_cast<std::size_t>(Protocol::kNatwick)] += response.length;
    }
    if (any) {
        Publish();
    }
}

void Worker::Publish()
{
    counters_.pending = pending_.Size();
    counters_.evictions = sources_.Evictions();
    counters_.sources = sources_.Size();
    published_.Publish(counters_);
}
