#include "load_generator.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "net.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kSendBatch = 32;
constexpr unsigned kReceiveBatch = 64;
constexpr std::size_t kReceiveSize = 2048;
constexpr auto kWindow = std::chrono::milliseconds(100);
// How long answers may still arrive once the last request went out.
constexpr auto kDrainTime = std::chrono::milliseconds(200);

// Every send and receive is MSG_DONTWAIT, so the layer's non-blocking socket
// behaves as a blocking one would.
// The source address of the index-th socket when there are sources of them.
std::string SourceAddress(unsigned index, unsigned sources)
{
    if (sources <= 1) {
        return "127.0.0.1";
    }
    const unsigned source = index % sources;
    return "127.1." + std::to_string(source / 250) + "." + std::to_string(source % 250 + 1);
}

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

// One sender thread's sockets and its share of the counts.
struct SenderGroup {
    std::vector<UniqueFd> sockets;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> answered{0};
};

void SendLoad(SenderGroup* group, const LoadPlan& plan, std::size_t firstRequest,
              Clock::time_point start)
{
    const double perSecond = plan.rate / plan.senderThreads;
    const uint64_t limit = plan.maxRequests / plan.senderThreads;
    const auto end = start + std::chrono::duration<double>(plan.seconds);
    std::vector<mmsghdr> messages(kSendBatch);
    std::vector<iovec> vectors(kSendBatch);
    std::size_t nextRequest = firstRequest;
    std::size_t nextSocket = 0;
    uint64_t sent = 0;
    for (auto now = Clock::now(); now < end && sent < limit; now = Clock::now()) {
        uint64_t due =
            plan.rate <= 0
                ? sent + kSendBatch
                : uint64_t(std::chrono::duration<double>(now - start).count() * perSecond);
        unsigned count =
            unsigned(std::min<uint64_t>({due - std::min(due, sent), kSendBatch, limit - sent}));
        if (count == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        for (unsigned i = 0; i < count; ++i) {
            const Datagram& request = plan.requests[nextRequest++ % plan.requests.size()];
            vectors[i] = {const_cast<uint8_t*>(request.data()), request.size()};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int fd = group->sockets[nextSocket++ % group->sockets.size()].Get();
        int result = sendmmsg(fd, messages.data(), count, MSG_DONTWAIT);
        // A send that would block counts as sent and lost: the load is offered.
        sent += result > 0 ? uint64_t(result) : count;
        group->sent.store(sent, std::memory_order_relaxed);
    }
}

void ReceiveAnswers(SenderGroup* group, const std::atomic<bool>* stop)
{
    std::vector<pollfd> waits;
    for (const UniqueFd& socket : group->sockets) {
        waits.push_back({socket.Get(), POLLIN, 0});
    }
    std::vector<uint8_t> buffers(kReceiveBatch * kReceiveSize);
    std::vector<iovec> vectors(kReceiveBatch);
    std::vector<mmsghdr> messages(kReceiveBatch);
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        vectors[i] = {&buffers[i * kReceiveSize], kReceiveSize};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop->load(std::memory_order_relaxed)) {
        if (poll(waits.data(), waits.size(), 10) <= 0) {
            continue;
        }
        for (const pollfd& wait : waits) {
            if (wait.revents == 0) {
                continue;
            }
            int count;
            while ((count = recvmmsg(wait.fd, messages.data(), kReceiveBatch, MSG_DONTWAIT,
                                     nullptr)) > 0) {
                group->answered.fetch_add(uint64_t(count), std::memory_order_relaxed);
            }
        }
    }
}

uint64_t Total(const std::vector<std::unique_ptr<SenderGroup>>& groups,
               std::atomic<uint64_t> SenderGroup::*counter)
{
    uint64_t total = 0;
    for (const auto& group : groups) {
        total += ((*group).*counter).load(std::memory_order_relaxed);
    }
    return total;
}

}  // namespace

double LoadResult::MedianAnswersPerSecond() const
{
    if (windowRates.empty()) {
        return 0;
    }
    std::vector<double> sorted = windowRates;
    std::sort(sorted.begin(), sorted.end());
    std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

void LoadResult::Add(const LoadResult& other)
{
    sent += other.sent;
    answered += other.answered;
    sendSeconds += other.sendSeconds;
    windowRates.insert(windowRates.end(), other.windowRates.begin(), other.windowRates.end());
}

LoadResult OfferLoad(const OSAL_Inet_Addr& target, const LoadPlan& plan)
{
    std::vector<std::unique_ptr<SenderGroup>> groups;
    for (unsigned t = 0; t < plan.senderThreads; ++t) {
        groups.push_back(std::make_unique<SenderGroup>());
        for (unsigned s = 0; s < plan.socketsPerThread; ++s) {
            const std::string source = SourceAddress(t * plan.socketsPerThread + s, plan.sources);
            groups.back()->sockets.push_back(ConnectedSocket(target, source));
        }
    }
    std::atomic<bool> stopReceiving{false};
    std::vector<std::thread> receivers;
    std::vector<std::thread> senders;
    for (auto& group : groups) {
        receivers.emplace_back(ReceiveAnswers, group.get(), &stopReceiving);
    }
    const auto start = Clock::now();
    for (std::size_t t = 0; t < groups.size(); ++t) {
        senders.emplace_back(SendLoad, groups[t].get(), std::cref(plan), t * 7, start);
    }
    // Sample the answers in fixed windows while the load runs.
    std::vector<double> windowRates;
    const auto sendEnd = start + std::chrono::duration<double>(plan.seconds);
    uint64_t lastAnswered = 0;
    for (auto windowEnd = start + kWindow; windowEnd <= sendEnd; windowEnd += kWindow) {
        std::this_thread::sleep_until(windowEnd);
        uint64_t answered = Total(groups, &SenderGroup::answered);
        windowRates.push_back(double(answered - lastAnswered) /
                              std::chrono::duration<double>(kWindow).count());
        lastAnswered = answered;
    }
    for (auto& sender : senders) {
        sender.join();
    }
    LoadResult result;
    result.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.sent = Total(groups, &SenderGroup::sent);
    const auto drainEnd = Clock::now() + kDrainTime;
    while (Clock::now() < drainEnd && Total(groups, &SenderGroup::answered) < result.sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stopReceiving = true;
    for (auto& receiver : receivers) {
        receiver.join();
    }
    result.answered = Total(groups, &SenderGroup::answered);
    // The first window holds the start-up; leave it out when there are others.
    if (windowRates.size() > 2) {
        windowRates.erase(windowRates.begin());
    }
    result.windowRates = std::move(windowRates);
    return result;
}
