/*
 * Times the library's NAT detection and the things it is compared with. MeasureDetections
 * alternates a checked detection with a hand-written exchange of the same two requests, and keeps
 * both the raw times and one ratio per round. The other entry points start a server for that loop,
 * time an external client process, or time a detection against a responder that answers only its
 * first test. An unexpected result throws instead of entering the figures, so the numbers returned
 * come from runs that took the intended path.
 */
#include "detection_bench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "allocation_count.h"
#include "child_process.h"
#include "first_test_only.h"
#include "natwick.h"
#include "peers.h"
#include "protocol/framing.h"
#include "quiet_stdout.h"
#include "server_process.h"
#include "statistics.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

sockaddr_in Ipv4(const std::string& host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

// The two requests of the open path, framed once; each run writes a new
// sequence into them, as each framing of a detection does.
struct WireRequests {
    uint8_t mapping[NAT_MSG_BUFFER_SIZE];
    uint8_t changeIpPort[NAT_MSG_BUFFER_SIZE];
    // One length serves both requests: the second packing overwrites the first's value, so the two
    // must frame to the same size.
    int32_t length = 0;
    std::atomic<uint16_t> counter{1};

    WireRequests()
    {
        PackRequest(NAT_CMD_MAPPING_REQ, "", &counter, mapping, &length);
        PackRequest(NAT_CMD_CHANGE_IP_PORT_REQ, "", &counter, changeIpPort, &length);
    }
};

// Five copies, then waits until the datagram with the request's sequence and
// the answer command arrives, dropping any other (the stale answers).
bool ExchangeOnWire(int fd, const sockaddr_in& server, uint8_t* request, int32_t length,
                    uint16_t sequence)
{
    // Only the sequence word is rewritten, so the rest of the framing is not paid for again on
    // each run.
    WriteHeaderWord(request, NAT_OFFSET_SEQUENCE, sequence);
    for (int copy = 0; copy < 5; ++copy) {
        sendto(fd, request, std::size_t(length), 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server);
    }
    uint8_t answer[NAT_MSG_BUFFER_SIZE];
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        // The 1000 ms start afresh after each dropped datagram, so this limits the silence between
        // datagrams, not the whole exchange.
        if (poll(&wait, 1, 1000) <= 0) {
            return false;
        }
        const ssize_t received = recv(fd, answer, sizeof answer, 0);
        // Five copies can bring five answers. Those left over from the mapping exchange are still
        // queued on this socket during the second one, and only the sequence tells them apart.
        if (received > 0 && CarriesSequence(answer, std::size_t(received), sequence, NAT_CMD_RSP)) {
            return true;
        }
    }
}

// The time covers opening, binding and closing the socket as well as both exchanges. Each step
// runs only if the one before it succeeded.
double WireBaseline(const sockaddr_in& server, WireRequests* requests)
{
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = Ipv4("127.0.0.1", 0);
    bool answered =
        fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    // fetch_add returns the old value, so with the counter at 5 the request carries 6 and the
    // counter also ends at 6. The cast wraps 65536 to 0.
    answered = answered && ExchangeOnWire(fd, server, requests->mapping, requests->length,
                                          uint16_t(requests->counter.fetch_add(1) + 1));
    answered = answered && ExchangeOnWire(fd, server, requests->changeIpPort, requests->length,
                                          uint16_t(requests->counter.fetch_add(1) + 1));
    // Closing before the check keeps a failed run from leaking the descriptor.
    close(fd);
    if (!answered) {
        throw std::runtime_error("the wire baseline got no answer from natwick-server");
    }
    return MicrosSince(start);
}

// Passes the same port p for both hosts, so the server must listen on p at a and at b.
double Detection(const std::string& a, int p, const std::string& b, uint64_t* allocations)
{
    int32_t natType = 0;
    // Counting starts before the clock and stops after it is read, which keeps the counter's own
    // calls out of the time. The count covers the whole process, so no other thread should
    // allocate meanwhile.
    StartCountingAllocations();
    const auto start = Clock::now();
    const int32_t status = Stun_GetNATType("127.0.0.1", a.c_str(), p, b.c_str(), p, &natType);
    const double micros = MicrosSince(start);
    *allocations = StopCountingAllocations();
    // Checked only after both measurements are taken, so building the error text cannot affect
    // them. Any type but open internet means that other tests ran, and the baseline would no
    // longer match.
    if (status != NAT_OK || natType != NAT_OPEN_INTERNET) {
        throw std::runtime_error("the detection gave status " + std::to_string(status) + ", type " +
                                 std::to_string(natType));
    }
    return micros;
}

}  // namespace

DetectionFigures MeasureDetections(const std::string& a, int p, const std::string& b, int rounds,
                                   int runsPerRound)
{
    const sockaddr_in server = Ipv4(a, p);
    WireRequests requests;
    DetectionFigures figures;
    QuietStdout quiet;
    uint64_t allocations = 0;
    // One of each first, so that neither pays for a first use.
    Detection(a, p, b, &allocations);
    // The results of this first pair are dropped; allocations is overwritten by the next
    // detection.
    WireBaseline(server, &requests);
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> detections;
        std::vector<double> baselines;
        for (int run = 0; run < runsPerRound; ++run) {
            // Running the two back to back lets a slow spell of the machine fall on both sides of
            // the ratio.
            detections.push_back(Detection(a, p, b, &allocations));
            figures.allocations.push_back(allocations);
            baselines.push_back(WireBaseline(server, &requests));
        }
        // Medians of 210 and 200 microseconds give 1.05. Taking the ratio per round keeps drift
        // between rounds out of it.
        figures.roundRatios.push_back(Median(detections) / Median(baselines));
        figures.detectionMicros.insert(figures.detectionMicros.end(), detections.begin(),
                                       detections.end());
        figures.baselineMicros.insert(figures.baselineMicros.end(), baselines.begin(),
                                      baselines.end());
    }
    return figures;
}

DetectionFigures MeasureDetectionsOnServer(const std::string& server, bool unlimited, int rounds)
{
    std::vector<std::string> arguments = {"--port", "0", "--alt-port", "0", "--workers", "1"};
    if (unlimited) {
        arguments.push_back("--no-rate-limit");
    }
    test_support::ServerProcess detectionServer(server, arguments);
    if (!detectionServer.WaitUntilListening()) {
        throw std::runtime_error("natwick-server did not start for the detections");
    }
    const auto& endpoints = detectionServer.Endpoints();
    // Only the first endpoint's port is passed on, so the third endpoint must use the same port on
    // its own host.
    const DetectionFigures detection = MeasureDetections(endpoints.at(0).host, endpoints.at(0).port,
                                                         endpoints.at(2).host, rounds, 200);
    detectionServer.Finish(SIGTERM);
    return detection;
}

std::vector<double> MeasureStunClient(int runs)
{
    const std::string stund = FindProgram("stund");
    const std::string stun = FindProgram("stun");
    if (stund.empty() || stun.empty()) {
        return {};
    }
    const uint16_t port = FreeUdpPort("127.0.0.1", "127.0.0.2");
    const uint16_t otherPort = FreeUdpPort("127.0.0.1", "127.0.0.2");
    PeerProcess server({stund, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(port),
                        "-o", std::to_string(otherPort)},
                       {});
    OSAL_Inet_Addr target;
    OSAL_MakeAddrByString(AF_INET, "127.0.0.1", port, &target);
    // Waiting for an answer here keeps stund's start-up out of the first timed run.
    if (!AnswersWithin(target, Rfc3489BindingRequest(1), 5)) {
        throw std::runtime_error("stund did not answer on 127.0.0.1");
    }
    std::vector<double> millis;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int run = 0; run < runs; ++run) {
        // The span runs from spawning the client until it has exited, so process start-up is part
        // of the figure.
        const auto start = Clock::now();
        const pid_t client =
            test_support::SpawnChild({stun, "127.0.0.1:" + std::to_string(port)}, null, null);
        test_support::WaitForExit(client);
        millis.push_back(MicrosSince(start) / 1000);
    }
    close(null);
    return millis;
}

double MeasureWorstCase()
{
    // Declared first and so destroyed last: its thread keeps answering for the whole detection.
    FirstTestOnly silent;
    int32_t natType = 0;
    QuietStdout quiet;
    const auto start = Clock::now();
    const int32_t status = Stun_GetNATType("127.0.0.1", "127.0.0.1", silent.Port(), "127.0.0.2",
                                           silent.Port(), &natType);
    const double seconds = MicrosSince(start) / 1e6;
    // This type shows that the first test was answered and the second server was not. Any other
    // result would mean that the time measured belongs to a different path.
    if (status != NAT_OK || natType != NAT_SECOND_SERVER_FAILED) {
        throw std::runtime_error("the worst case gave type " + std::to_string(natType));
    }
    return seconds;
}
