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

// A datagram of type (two bytes), a length field of bodyLength, the cookie,
// a transaction ID of twelve copies of id, then bodyLength zero bytes.
Datagram Message(uint16_t type, uint8_t id, std::size_t bodyLength, std::size_t declared)
{
    Datagram message = {uint8_t(type >> 8),
                        uint8_t(type),
                        uint8_t(declared >> 8),
                        uint8_t(declared),
                        0x21,
                        0x12,
                        0xA4,
                        0x42};
    message.insert(message.end(), 12, id);
    message.insert(message.end(), bodyLength, 0);
    return message;
}

struct CheckCase {
    const char* what;
    AnswerCheck check;
    Datagram answer;
    bool accepted;
};

TEST(BenchLoad, AnAnswerCountsOnlyWhenItPassesTheCheck)
{
    const Datagram first = Message(0x0001, 1, 0, 0);
    const Datagram second = Message(0x0001, 2, 0, 0);
    Datagram altered = second;
    altered[19] ^= 1;
    const CheckCase cases[] = {
        {"anything, unchecked", AnswerCheck::kAny, Datagram(3, 7), true},
        {"the request echoed", AnswerCheck::kEcho, second, true},
        {"an echo with one byte changed", AnswerCheck::kEcho, altered, false},
        {"an echo cut short", AnswerCheck::kEcho, Datagram(first.begin(), first.end() - 1), false},
        {"a success response with the request's ID", AnswerCheck::kStunSuccess,
         Message(0x0101, 2, 12, 12), true},
        {"a success response with another ID", AnswerCheck::kStunSuccess,
         Message(0x0101, 3, 12, 12), false},
        {"an error response with the request's ID", AnswerCheck::kStunSuccess,
         Message(0x0111, 1, 12, 12), false},
        {"a length field that does not frame it", AnswerCheck::kStunSuccess,
         Message(0x0101, 1, 12, 8), false},
        {"the request itself", AnswerCheck::kStunSuccess, first, false},
        {"shorter than a header", AnswerCheck::kStunSuccess,
         Datagram(first.begin(), first.begin() + 19), false},
    };
    for (const CheckCase& c : cases) {
        const AnswerChecker checker(c.check, {first, second});
        EXPECT_EQ(checker.Accepts(c.answer.data(), c.answer.size()), c.accepted) << c.what;
    }
}

TEST(BenchLoad, AnswersThatFailTheCheckAreRejectedAndTheirRequestsLost)
{
    // The echo returns each request as it came: whole for an echo's check,
    // no STUN success response for a server's.
    PacedEcho echo(50);
    LoadPlan plan = OneThread(4, 2, 0.2, 20);
    plan.check = AnswerCheck::kEcho;
    const LoadResult echoed = RunClosedLoop(echo.Address(), plan);
    EXPECT_GT(echoed.answered, 0u);
    EXPECT_EQ(echoed.rejected, 0u);
    plan.check = AnswerCheck::kStunSuccess;
    const LoadResult rejected = RunClosedLoop(echo.Address(), plan);
    EXPECT_EQ(rejected.answered, 0u);
    EXPECT_GT(rejected.rejected, 0u);
    EXPECT_DOUBLE_EQ(rejected.LossRate(), 1.0);
}

}  // namespace
