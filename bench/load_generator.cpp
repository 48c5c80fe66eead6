#include "load_generator.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "server/net/net.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBatch = 64;
constexpr std::size_t kReceiveSize = 2048;
// A socket without an answer for this long, or for kLossRoundTrips of the
// thread's round trip if that is longer, has lost what it had in flight. A
// raised load queues thousands of requests behind one core, and a fixed
// timeout below their round trip would count them lost, send afresh behind
// them and snowball into real overflow.
constexpr auto kLossTimeout = std::chrono::milliseconds(30);
constexpr double kLossRoundTrips = 4;
// The round trip is estimated from the answers of this long a window.
constexpr auto kRoundTripWindow = std::chrono::milliseconds(10);
// How long answers may still arrive once the last request went out, at most.
constexpr auto kDrainTime = std::chrono::milliseconds(250);

UniqueFd ConnectedSocket(const OSAL_Inet_Addr& target, const std::string& source)
{
    OSAL_Inet_Addr local;
    MakeAddress(source, 0, &local);
    UniqueFd socket = BindDatagramSocket(local, false);
    if (!socket.Valid() || OSAL_Connect(socket.Get(), &target) != 0) {
        throw std::runtime_error("cannot open a load socket on " + source);
    }
    return socket;
}

// STUN's header: the type, the length, then the 16 bytes that an answer
// echoes (the cookie and the transaction ID, or RFC 3489's ID).
constexpr std::size_t kStunHeaderSize = 20;
constexpr std::size_t kStunEchoedFrom = 4;
constexpr uint8_t kBindingSuccess[] = {0x01, 0x01};

bool Before(const Datagram& key, const uint8_t* bytes, std::size_t length)
{
    return std::lexicographical_compare(key.begin(), key.end(), bytes, bytes + length);
}

struct Flow {
    UniqueFd socket;
    unsigned outstanding = 0;
    Clock::time_point lastAnswer;
};

// One sender thread: its sockets, its buffers and its counts.
class Sender {
public:
    Sender(const OSAL_Inet_Addr& target, const LoadPlan& plan, std::size_t firstRequest,
           unsigned firstSocket)
        : plan_(plan),
          checker_(plan.check, plan.requests),
          nextRequest_(firstRequest),
          buffers_(kBatch * kReceiveSize),
          vectors_(kBatch),
          messages_(kBatch)
    {
        for (unsigned i = 0; i < plan.socketsPerThread; ++i) {
            const std::string source = SourceAddress(firstSocket + i, plan.sources);
            flows_.push_back(Flow{ConnectedSocket(target, source), 0, {}});
        }
    }

    void Run(Clock::time_point start)
    {
        PinThread(plan_.cores);
        const auto measureFrom = start + std::chrono::duration<double>(plan_.warmupSeconds);
        const auto end = measureFrom + std::chrono::duration<double>(plan_.seconds);
        std::vector<pollfd> waits;
        // A flow's wait for its first answers starts when it sends, not when
        // its socket was opened: opening hundreds of sockets for a raised
        // load takes longer than the loss timeout.
        for (Flow& flow : flows_) {
            waits.push_back({flow.socket.Get(), POLLIN, 0});
            flow.lastAnswer = Clock::now();
            Send(&flow, plan_.inFlight);
        }
        windowStart_ = Clock::now();
        bool measuring = false;
        for (auto now = Clock::now(); now < end + kDrainTime; now = Clock::now()) {
            if (!measuring && now >= measureFrom) {
                measuring = true;
                answeredAtStart_ = answered_;
            }
            const bool sending = now < end;
            if (!sending && answeredAtEnd_ == 0) {
                answeredAtEnd_ = answered_;
            }
            if (!sending && Drained()) {
                break;
            }
            EstimateRoundTrip(now);
            // Never asleep: a sender that slept in poll() would have the
            // server's core wake it for its answers (on loopback the core that
            // sends a datagram delivers it), and the load would run there.
            // With nothing to read it only yields, to a sender that shares its
            // core after a raise.
            const int ready = poll(waits.data(), waits.size(), 0);
            if (ready < 0) {
                continue;
            }
            if (ready == 0) {
                sched_yield();
            }
            for (std::size_t i = 0; i < flows_.size(); ++i) {
                Serve(&flows_[i], waits[i].revents != 0, sending, now);
            }
        }
        if (answeredAtEnd_ == 0) {
            answeredAtEnd_ = answered_;
        }
    }

    uint64_t sent_ = 0;
    uint64_t answered_ = 0;
    uint64_t rejected_ = 0;
    uint64_t answeredAtStart_ = 0;
    uint64_t answeredAtEnd_ = 0;

private:
    bool Drained() const
    {
        return std::all_of(flows_.begin(), flows_.end(),
                           [](const Flow& flow) { return flow.outstanding == 0; });
    }

    // Little's law over the last window: the requests this thread keeps in
    // flight over the rate of its answers.
    void EstimateRoundTrip(Clock::time_point now)
    {
        if (now - windowStart_ < kRoundTripWindow) {
            return;
        }
        const uint64_t answers = answered_ - windowAnswers_;
        if (answers != 0) {
            const double seconds = std::chrono::duration<double>(now - windowStart_).count();
            const double inFlight = double(plan_.inFlight) * double(flows_.size());
            const auto roundTrip =
                std::chrono::duration<double>(inFlight * seconds / double(answers));
            lossTimeout_ = std::max<Clock::duration>(
                kLossTimeout,
                std::chrono::duration_cast<Clock::duration>(roundTrip * kLossRoundTrips));
        }
        windowStart_ = now;
        windowAnswers_ = answered_;
    }

    void Serve(Flow* flow, bool readable, bool sending, Clock::time_point now)
    {
        unsigned received = readable ? Receive(flow) : 0;
        if (received != 0) {
            flow->lastAnswer = now;
        } else if (flow->outstanding != 0 && now - flow->lastAnswer > lossTimeout_) {
            flow->outstanding = 0;  // lost: the counts show it at the end
            flow->lastAnswer = now;
        }
        if (sending && flow->outstanding < plan_.inFlight) {
            Send(flow, plan_.inFlight - flow->outstanding);
        }
    }

    unsigned Receive(Flow* flow)
    {
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors_[i] = {&buffers_[i * kReceiveSize], kReceiveSize};
            messages_[i] = mmsghdr{};
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        unsigned total = 0;
        int count;
        while ((count = recvmmsg(flow->socket.Get(), messages_.data(), kBatch, MSG_DONTWAIT,
                                 nullptr)) > 0) {
            total += Accepted(unsigned(count));
            if (count < int(kBatch)) {
                break;
            }
        }
        answered_ += total;
        flow->outstanding -= std::min(flow->outstanding, total);
        return total;
    }

    // How many of the count datagrams just received pass the plan's check;
    // the others are counted rejected, and their requests stay in flight
    // until the loss timeout gives them up.
    unsigned Accepted(unsigned count)
    {
        unsigned accepted = 0;
        for (unsigned i = 0; i < count; ++i) {
            accepted += checker_.Accepts(&buffers_[i * kReceiveSize], messages_[i].msg_len) ? 1 : 0;
        }
        rejected_ += count - accepted;
        return accepted;
    }

    void Send(Flow* flow, unsigned count)
    {
        count = std::min(count, kBatch);
        for (unsigned i = 0; i < count; ++i) {
            const Datagram& request = plan_.requests[nextRequest_++ % plan_.requests.size()];
            vectors_[i] = {const_cast<uint8_t*>(request.data()), request.size()};
            messages_[i] = mmsghdr{};
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        const int result = sendmmsg(flow->socket.Get(), messages_.data(), count, MSG_DONTWAIT);
        const unsigned sent = result > 0 ? unsigned(result) : 0;
        sent_ += sent;
        flow->outstanding += sent;
    }

    const LoadPlan& plan_;
    const AnswerChecker checker_;
    std::size_t nextRequest_;
    Clock::duration lossTimeout_ = kLossTimeout;
    Clock::time_point windowStart_;  // set when the run starts
    uint64_t windowAnswers_ = 0;
    std::vector<Flow> flows_;
    std::vector<uint8_t> buffers_;
    std::vector<iovec> vectors_;
    std::vector<mmsghdr> messages_;
};

}  // namespace

AnswerChecker::AnswerChecker(AnswerCheck check, const std::vector<Datagram>& requests)
    : check_(check)
{
    for (const Datagram& request : requests) {
        if (check == AnswerCheck::kEcho) {
            keys_.push_back(request);
        } else if (check == AnswerCheck::kStunSuccess && request.size() >= kStunHeaderSize) {
            keys_.emplace_back(request.begin() + kStunEchoedFrom,
                               request.begin() + kStunHeaderSize);
        }
    }
    std::sort(keys_.begin(), keys_.end());
}

bool AnswerChecker::Accepts(const uint8_t* answer, std::size_t length) const
{
    if (check_ == AnswerCheck::kAny) {
        return true;
    }
    const uint8_t* key = answer;
    std::size_t keyLength = length;
    if (check_ == AnswerCheck::kStunSuccess) {
        if (length < kStunHeaderSize || std::memcmp(answer, kBindingSuccess, 2) != 0 ||
            ((std::size_t{answer[2]} << 8) | answer[3]) != length - kStunHeaderSize) {
            return false;
        }
        key = answer + kStunEchoedFrom;
        keyLength = kStunHeaderSize - kStunEchoedFrom;
    }
    const auto found =
        std::lower_bound(keys_.begin(), keys_.end(), key,
                         [keyLength](const Datagram& candidate, const uint8_t* bytes) {
                             return Before(candidate, bytes, keyLength);
                         });
    return found != keys_.end() && found->size() == keyLength &&
           std::equal(found->begin(), found->end(), key);
}

std::string SourceAddress(unsigned index, unsigned sources)
{
    if (sources <= 1) {
        return "127.0.0.1";
    }
    const unsigned source = index % std::min(sources, kMaxSources);
    return "127.90." + std::to_string(source / 250 + 1) + "." + std::to_string(source % 250 + 1);
}

void PinThread(const std::vector<int>& cores)
{
    if (cores.empty()) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores) {
        CPU_SET(core, &set);
    }
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

LoadResult RunClosedLoop(const OSAL_Inet_Addr& target, const LoadPlan& plan)
{
    std::vector<std::unique_ptr<Sender>> senders;
    for (unsigned t = 0; t < plan.threads; ++t) {
        senders.push_back(std::make_unique<Sender>(target, plan, t * 7, t * plan.socketsPerThread));
    }
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& sender : senders) {
        threads.emplace_back([&sender, start] { sender->Run(start); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    LoadResult result;
    for (const auto& sender : senders) {
        result.sent += sender->sent_;
        result.answered += sender->answered_;
        result.rejected += sender->rejected_;
        result.measuredAnswers += sender->answeredAtEnd_ - sender->answeredAtStart_;
    }
    result.measuredSeconds = plan.seconds;
    return result;
}
