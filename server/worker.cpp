// Concurrency and I/O: N workers, each a thread with its own four sockets bound
// with SO_REUSEPORT, so the kernel spreads clients over the workers (by their
// source address, as the server's steering program says; see server.cpp) and
// no two workers share a socket, a buffer or a counter.
// Each worker sleeps in poll() on its four sockets and a wake pipe, takes
// datagrams in with recvmmsg() and sends the answers with sendmmsg(), up to
// `batch` at a time (batch.h); all sockets are non-blocking, so nothing ever
// waits on a send.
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
//   flattens out; a batch costs 64 KiB of buffers per worker and adds no
//   latency, since a receive never waits for a batch to fill.
//
// A delayed mapping request is checked and rate-limited like any request, and
// its answer is built once at request time for the amplification check; the
// worker then keeps what the answer needs (sender, sequence, socket, due
// time) in its preallocated PendingAnswers, and poll() sleeps no longer than
// until the earliest is due. Answers that fall due are built again and sent
// one by one from the socket that received the request; what is still
// pending when the server stops is never sent.
//
// Per request the loop adds no system call and no allocation: the requests'
// digests are checked together as the batch comes in, and the answers'
// digests computed together once it is answered, eight bodies at a time in
// vector lanes (md5_lanes.h), the clock is read once per batch
// (through the vDSO), every valid request costs one lookup in the worker's
// preallocated source table for the rate limit, and the counters are
// published with plain relaxed stores once per batch. Requests
// are checked before the limit, so that garbage never takes a source's place
// in the table and is still counted by its reason; the answer is built only
// for a request that the limit lets through.
#include "server/worker.h"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/framing.h"
#include "server/client_state/detection_count.h"
#include "server/responder/responder.h"

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;

// Receive rounds on one socket when a worker empties it before it stops.
constexpr int kDrainRounds = 4096;

std::size_t TargetSocket(std::size_t received, AnswerRoute route)
{
    switch (route) {
        case AnswerRoute::kOtherAddressOtherPort:
            return received ^ 3;
        case AnswerRoute::kSameAddressOtherPort:
            return received ^ 1;
        case AnswerRoute::kSameSocket:
            break;
    }
    return received;
}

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

}  // namespace

Worker::Worker(WorkerEndpoints sockets, int wakeFd, const WorkerSettings& settings, uint64_t seed)
    : sockets_(std::move(sockets)),
      wakeFd_(wakeFd),
      settings_(settings),
      sources_(settings.sourceTableSize, seed),
      pending_(settings.pendingCapacity, settings.pendingPerSource, seed ^ 0x5bd1e995u),
      batch_(settings.batch),
      verdicts_(settings.batch),
      infos_(settings.batch)
{
    unsigned_.reserve(settings.batch);
    unsignedLengths_.reserve(settings.batch);
}

void Worker::Run()
{
    std::array<pollfd, kEndpointCount + 1> waits{};
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        waits[i] = {sockets_[i].Get(), POLLIN, 0};
    }
    waits[kEndpointCount] = {wakeFd_, POLLIN, 0};
    for (;;) {
        if (poll(waits.data(), waits.size(), PollTimeoutMs()) < 0) {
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
                if (ReceiveBatch(i) < static_cast<int>(settings_.batch)) {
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
        for (int round = 0; round < kDrainRounds && ReceiveBatch(i) > 0; ++round) {
        }
    }
}

int Worker::ReceiveBatch(std::size_t socketIndex)
{
    const int count = batch_.Receive(sockets_[socketIndex].Get());
    if (count == 0) {
        return 0;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    batchNs_ =
        static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
    if (settings_.requestLog != nullptr) {
        clock_gettime(CLOCK_REALTIME, &batchRealtime_);
    }
    CheckRequests(batch_.Requests(), batch_.Lengths(), static_cast<std::size_t>(count),
                  verdicts_.data(), infos_.data());
    for (int slot = 0; slot < count; ++slot) {
        Answer(socketIndex, static_cast<std::size_t>(slot), verdicts_[slot], infos_[slot]);
    }
    SignAnswers(unsigned_.data(), unsignedLengths_.data(), unsigned_.size());
    unsigned_.clear();
    unsignedLengths_.clear();
    Publish();
    // Each answer was counted when it was queued; one not sent is taken back.
    const uint64_t unsent = batch_.SendQueued(sockets_);
    counters_[Verdict::kAnswer] -= unsent;
    counters_.unsent += unsent;
    Publish();
    return count;
}

// Takes one request of the batch, as CheckRequests judged it.
void Worker::Answer(std::size_t socketIndex, std::size_t slot, Verdict verdict,
                    const RequestInfo& info)
{
    const std::size_t length = batch_.Length(slot);
    if (verdict == Verdict::kAnswer &&
        !Admit(slot, socketIndex == 0 && info.command == NAT_CMD_MAPPING_REQ)) {
        ++counters_.rateLimited;
        Note(socketIndex, slot, "rate_limited");
        return;
    }
    Response response{verdict, AnswerRoute::kSameSocket, 0};
    if (verdict == Verdict::kAnswer && info.command == NAT_CMD_DELAYED_MAPPING_REQ) {
        Note(socketIndex, slot, Defer(socketIndex, slot, info));
        return;
    }
    if (verdict == Verdict::kAnswer) {
        const OSAL_Inet_Addr& sender = batch_.Sender(slot);
        // On the stack, not in a string: this runs for every request.
        char senderText[INET6_ADDRSTRLEN] = "";
        OSAL_GetAddrString(&sender, senderText, sizeof senderText);
        response = AnswerRequestUnsigned(info, length, senderText,
                                         static_cast<uint16_t>(OSAL_GetAddrPort(&sender)),
                                         batch_.Answer(slot), kAnswerBufferSize);
    }
    Note(socketIndex, slot, VerdictName(response.verdict));
    if (response.verdict != Verdict::kAnswer) {
        ++counters_[response.verdict];
        return;
    }
    unsigned_.push_back(batch_.Answer(slot));
    unsignedLengths_.push_back(response.length);
    batch_.Queue(slot, response.length, TargetSocket(socketIndex, response.route));
    // Counted before it leaves, so that a client never holds an answer that
    // the published counters do not show yet; a failed send takes it back.
    ++counters_[Verdict::kAnswer];
}

// The source table serves the rate limit for every valid request, and counts
// detections on the first test's request (a mapping request to (A,P)); with
// the limit off it is consulted for that request alone.
bool Worker::Admit(std::size_t slot, bool firstTest)
{
    if (!settings_.rateLimited && !firstTest) {
        return true;
    }
    SourceRecord* record = sources_.Find(SourceKeyOf(batch_.Sender(slot))).record;
    const bool admitted =
        !settings_.rateLimited || TakeToken(settings_.bucket, batchNs_, &record->bucket);
    if (firstTest && NoteFirstTest(record, batchNs_, admitted)) {
        ++counters_.detections;
    }
    return admitted;
}

void Worker::Note(std::size_t socketIndex, std::size_t slot, const char* verdict) const
{
    if (settings_.requestLog == nullptr) {
        return;
    }
    uint32_t command = 0;
    const bool readable =
        ReadHeaderWord(batch_.Request(slot), batch_.Length(slot), NAT_OFFSET_COMMAND, &command);
    settings_.requestLog->Record(batchRealtime_, batch_.Sender(slot), socketIndex, readable,
                                 command, verdict);
}

namespace {

uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

// The answer to a request from sender, as a mapping request's answer.
Response BuildAnswer(const RequestInfo& info, std::size_t requestLength,
                     const OSAL_Inet_Addr& sender, uint8_t* answer)
{
    char senderText[INET6_ADDRSTRLEN] = "";
    OSAL_GetAddrString(&sender, senderText, sizeof senderText);
    return AnswerRequest(info, requestLength, senderText,
                         static_cast<uint16_t>(OSAL_GetAddrPort(&sender)), answer,
                         kAnswerBufferSize);
}

}  // namespace

// Takes a delayed mapping request that passed the checks and the rate limit:
// its answer must be allowed now, its delay within 1..maxDelaySeconds, and
// both bounds of the pending answers must have room. Gives the verdict logged.
const char* Worker::Defer(std::size_t socketIndex, std::size_t slot, const RequestInfo& info)
{
    const std::size_t length = batch_.Length(slot);
    const OSAL_Inet_Addr& sender = batch_.Sender(slot);
    if (BuildAnswer(info, length, sender, dueAnswer_.data()).verdict != Verdict::kAnswer) {
        ++counters_[Verdict::kAmplification];
        return VerdictName(Verdict::kAmplification);
    }
    if (info.delaySeconds < 1 || info.delaySeconds > settings_.maxDelaySeconds) {
        ++counters_.delayedRefused;
        return "delay_refused";
    }
    PendingAnswer answer;
    answer.dueNs = batchNs_ + uint64_t{info.delaySeconds} * kNanosPerSecond;
    answer.sender = sender;
    answer.senderLength = batch_.SenderLength(slot);
    answer.sequence = info.sequence;
    answer.requestLength = static_cast<uint16_t>(length);
    answer.socketIndex = static_cast<uint8_t>(socketIndex);
    answer.source = SourceKeyOf(sender).bytes;
    if (pending_.Add(answer) != PendingVerdict::kAccepted) {
        ++counters_.delayedRefused;
        return "pending_refused";
    }
    ++counters_.delayed;
    return "delayed";
}

// Until the earliest pending answer is due, rounded up to a millisecond; -1
// (no limit) when none is pending.
int Worker::PollTimeoutMs() const
{
    const uint64_t due = pending_.NextDue();
    if (due == UINT64_MAX) {
        return -1;
    }
    const uint64_t now = MonotonicNs();
    if (due <= now) {
        return 0;
    }
    const uint64_t millis = (due - now + 999999) / 1000000;
    return millis > 60000 ? 60000 : static_cast<int>(millis);
}

// Sends every answer that has fallen due, each from the socket that received
// its request, to the address and port it came from.
void Worker::SendDue()
{
    const uint64_t now = MonotonicNs();
    PendingAnswer due;
    bool any = false;
    while (pending_.TakeDue(now, &due)) {
        any = true;
        const RequestInfo info{due.sequence, NAT_CMD_MAPPING_REQ, 0};
        const Response response =
            BuildAnswer(info, due.requestLength, due.sender, dueAnswer_.data());
        const ssize_t sent =
            response.verdict != Verdict::kAnswer
                ? -1
                : sendto(sockets_[due.socketIndex].Get(), dueAnswer_.data(), response.length,
                         MSG_DONTWAIT, SocketAddressOf(&due.sender), due.senderLength);
        ++(sent > 0 ? counters_[Verdict::kAnswer] : counters_.unsent);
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
