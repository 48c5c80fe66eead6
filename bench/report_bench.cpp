// natwick-report-bench: how long NatReport_Run takes beside Stun_GetNATType
// on loopback, on the answered path (natwick-server on an open host) and in
// the worst case (a server that answers the first mapping test with a
// translated mapping and nothing else, so every other test waits out its
// time).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "natwick.h"
#include "natwick_debug.h"
#include "natwick_report.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"
#include "server_process.h"

namespace {

struct BenchOptions {
    std::string server = NATWICK_SERVER_PATH;
    int runs = 50;      // answered path, per call
    int worstRuns = 2;  // worst case of the report; the detection's runs once
};

std::string Text(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

double MillisOf(const std::function<void()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Figures {
    double median;
    double max;
};

Figures Summarise(std::vector<double> millis)
{
    std::sort(millis.begin(), millis.end());
    return {millis[millis.size() / 2], millis.back()};
}

// The detection prints its resolution lines; the bench keeps its own output.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

struct Server {
    std::string a;
    int p;
    int q;
    std::string b;
};

void Detect(const Server& server, int32_t expected)
{
    int32_t natType = 0;
    QuietStdout quiet;
    if (Stun_GetNATType("127.0.0.1", server.a.c_str(), server.p, server.b.c_str(), server.p,
                        &natType) != NAT_OK ||
        natType != expected) {
        throw std::runtime_error("the detection gave type " + std::to_string(natType));
    }
}

void Report(const Server& server, int32_t expected)
{
    NatReport report{};
    report.size = sizeof report;
    if (NatReport_Run("127.0.0.1", server.a.c_str(), server.p, server.q, server.b.c_str(), server.p,
                      0, &report) != NAT_OK ||
        report.natType != expected) {
        throw std::runtime_error("the report gave type " + std::to_string(report.natType));
    }
}

Figures Time(int runs, const std::function<void()>& call)
{
    std::vector<double> millis;
    for (int run = 0; run < runs; ++run) {
        millis.push_back(MillisOf(call));
    }
    return Summarise(millis);
}

// A UDP socket on 127.0.0.1 that answers mapping requests with the sender's
// port plus one, so the path looks translated, and drops everything else;
// beside it sockets that never answer: on 127.0.0.2 with the same port, and
// on 127.0.0.1 with another one.
class FirstTestOnly {
public:
    FirstTestOnly()
        : answering_(Bound("127.0.0.1", 0)),
          silent_(Bound("127.0.0.2", Port())),
          silentOtherPort_(Bound("127.0.0.1", 0))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~FirstTestOnly()
    {
        stopping_ = true;
        thread_.join();
        close(answering_);
        close(silent_);
        close(silentOtherPort_);
    }
    FirstTestOnly(const FirstTestOnly&) = delete;
    FirstTestOnly& operator=(const FirstTestOnly&) = delete;

    int Port() const { return PortOf(answering_); }
    int OtherPort() const { return PortOf(silentOtherPort_); }

private:
    static int PortOf(int fd)
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    static int Bound(const char* address, int port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &local.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error(std::string("cannot bind ") + address);
        }
        return fd;
    }

    void Run()
    {
        while (!stopping_) {
            pollfd wait{answering_, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0) {
                continue;
            }
            uint8_t request[NAT_MSG_BUFFER_SIZE];
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t received = recvfrom(answering_, request, sizeof request, 0,
                                              reinterpret_cast<sockaddr*>(&sender), &length);
            uint32_t command = 0;
            uint32_t sequence = 0;
            if (received <= 0 ||
                !ReadHeaderWord(request, std::size_t(received), NAT_OFFSET_COMMAND, &command) ||
                !ReadHeaderWord(request, std::size_t(received), NAT_OFFSET_SEQUENCE, &sequence) ||
                command != NAT_CMD_MAPPING_REQ) {
                continue;
            }
            char body[NAT_MSG_MAX_BODY];
            const std::size_t bodyLength = BuildNatRsp(
                Text(sender).c_str(), uint16_t(ntohs(sender.sin_port) + 1), body, sizeof body);
            uint8_t answer[NAT_MSG_BUFFER_SIZE];
            const std::size_t answerLength =
                PackNatRsp(sequence, body, bodyLength, answer, sizeof answer);
            sendto(answering_, answer, answerLength, 0, reinterpret_cast<sockaddr*>(&sender),
                   length);
        }
    }

    int answering_;
    int silent_;
    int silentOtherPort_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

bool ParseOptions(int argc, char** argv, BenchOptions* options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--server") {
            options->server = argv[i + 1];
        } else if (name == "--runs" && value >= 1 && value <= 10000) {
            options->runs = value;
        } else if (name == "--worst-runs" && value >= 1 && value <= 20) {
            options->worstRuns = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

void DropDebugLine(const char* /*text*/, void* /*context*/) {}

void PrintRow(const char* call, const Figures& figures, int runs)
{
    std::printf("  %-18s %10.2f ms %10.2f ms   runs: %d\n", call, figures.median, figures.max,
                runs);
}

}  // namespace

int main(int argc, char** argv)
{
    BenchOptions options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: natwick-report-bench [--server PATH] [--runs N] [--worst-runs N]\n");
        return 2;
    }
    // The detection's diagnostic lines would fill the terminal.
    OSAL_SetDebugSink(DropDebugLine, nullptr);
    if (Stun_Init() != 1) {
        std::fprintf(stderr, "natwick-report-bench: Stun_Init failed\n");
        return 1;
    }
    try {
        std::printf("natwick-report-bench: NatReport_Run beside Stun_GetNATType on loopback\n");
        std::printf("  %-18s %13s %13s\n", "", "median", "max");
        test_support::ServerProcess child(
            options.server, {"--primary", "127.0.0.1", "--secondary", "127.0.0.2", "--port", "0",
                             "--alt-port", "0", "--workers", "1"});
        if (!child.WaitUntilListening()) {
            throw std::runtime_error("natwick-server did not start: " + child.Errors());
        }
        const std::vector<test_support::ListeningEndpoint>& endpoints = child.Endpoints();
        const Server server{endpoints.at(0).host, endpoints.at(0).port, endpoints.at(1).port,
                            endpoints.at(2).host};
        std::printf("answered path (natwick-server, open host: every test answered)\n");
        PrintRow("Stun_GetNATType", Time(options.runs, [&] { Detect(server, NAT_OPEN_INTERNET); }),
                 options.runs);
        PrintRow("NatReport_Run", Time(options.runs, [&] { Report(server, NAT_OPEN_INTERNET); }),
                 options.runs);
        child.Finish(SIGTERM);

        FirstTestOnly silent;
        const Server worst{"127.0.0.1", silent.Port(), silent.OtherPort(), "127.0.0.2"};
        std::printf("worst case (first test answered, translated; every other test silent)\n");
        PrintRow("Stun_GetNATType", Time(1, [&] { Detect(worst, NAT_SECOND_SERVER_FAILED); }), 1);
        PrintRow("NatReport_Run",
                 Time(options.worstRuns, [&] { Report(worst, NAT_SECOND_SERVER_FAILED); }),
                 options.worstRuns);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "natwick-report-bench: %s\n", failure.what());
        Stun_Finit();
        return 1;
    }
    Stun_Finit();
    return 0;
}
