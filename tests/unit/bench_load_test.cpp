// The bench's closed-loop load against a slow server of its own: a raised
// load keeps thousands of requests queued behind one core, and their round
// trip is longer than the time after which the load gives a socket's
// requests up as lost. Giving them up early would send afresh behind them,
// grow the queue past what the server can hold, and report loss that the
// server never caused.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "load_generator.h"
#include "server/net/net.h"

namespace {

// Answers every datagram, but no faster than `perMillisecond` per millisecond,
// so that the requests in flight wait in its receive queue.
class PacedEcho {
public:
    explicit PacedEcho(unsigned perMillisecond) : perMillisecond_(perMillisecond)
    {
        MakeAddress("127.0.0.1", 0, &address_);
        socket_ = BindDatagramSocket(address_, false);
        address_ = WithPort(address_, BoundPort(socket_.Get()));
        thread_ = std::thread([this] { Run(); });
    }
    ~PacedEcho()
    {
        stop_ = true;
        thread_.join();
    }

    const OSAL_Inet_Addr& Address() const { return address_; }

private:
    void Run()
    {
        std::vector<uint8_t> buffer(2048);
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (unsigned i = 0; i < perMillisecond_; ++i) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t received =
                    recvfrom(socket_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (received < 0) {
                    break;
                }
                sendto(socket_.Get(), buffer.data(), std::size_t(received), 0,
                       reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }
    }

    const unsigned perMillisecond_;
    OSAL_Inet_Addr address_;
    UniqueFd socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One sender thread from 127.0.0.1 with sockets x inFlight requests of `size`
// bytes, measured for `seconds` after a warm-up of a quarter of that.
LoadPlan OneThread(unsigned sockets, unsigned inFlight, double seconds, std::size_t size)
{
    LoadPlan plan;
    plan.threads = 1;
    plan.socketsPerThread = sockets;
    plan.inFlight = inFlight;
    plan.warmupSeconds = seconds / 4;
    plan.seconds = seconds;
    plan.sources = 1;
    plan.requests = {Datagram(size, 0x5a)};
    return plan;
}

TEST(BenchLoad, RequestsQueuedLongerThanTheLossTimeoutAreNotCountedLost)
{
    // 512 requests in flight answered at most 5 per millisecond: a round trip
    // of about 100 ms, more than three times the shortest loss timeout.
    PacedEcho echo(5);
    const LoadResult result = RunClosedLoop(echo.Address(), OneThread(64, 8, 0.4, 149));
    EXPECT_GT(result.answered, 1000u);
    EXPECT_GT(result.measuredAnswers, 0u);
    EXPECT_LT(result.LossRate(), 0.01)
        << result.sent << " sent, " << result.answered << " answered";
}

TEST(BenchLoad, DatagramsThatNeverComeBackAreCountedLost)
{
    // A bound socket that never answers: everything sent is lost.
    OSAL_Inet_Addr address;
    MakeAddress("127.0.0.1", 0, &address);
    UniqueFd silent = BindDatagramSocket(address, false);
    address = WithPort(address, BoundPort(silent.Get()));
    const LoadResult result = RunClosedLoop(address, OneThread(4, 4, 0.2, 20));
    EXPECT_GT(result.sent, 0u);
    EXPECT_EQ(result.answered, 0u);
    EXPECT_DOUBLE_EQ(result.LossRate(), 1.0);
}

}  // namespace
