// Odd HTTP requests at natwick-server's metrics endpoint, over loopback.
// libmicrohttpd reads the requests in the server's process, on its sockets,
// so no target of libFuzzer's can drive it; this replays a checked-in corpus
// of requests instead, as ctest replays the fuzz targets' seeds: each file is
// sent whole on a connection of its own, all at once, each from a loopback
// address of its own (the endpoint takes four connections from one
// address), to one server started with --metrics-listen 127.0.0.1:0.
//
// A file's name begins with what its request must get:
//   200_      the metrics (a GET or a HEAD of /metrics);
//   404_      404, and 405_ 405, without the metrics;
//   refused_  no metrics: an error status (400 to 599) or no answer at all;
//   any_      whatever libmicrohttpd makes of it, but the metrics only for a
//             request that begins "GET /metrics" or "HEAD /metrics".
// Every connection, finished or not, is closed within the endpoint's
// deadline (5 s from the accept) and a second; what comes back is nothing or
// one well-formed answer (a status line, headers, then exactly the body its
// Content-Length gives, none for a HEAD). After them a scrape from yet
// another address is answered within a second, and SIGTERM ends the server
// within half a second with exit code 0.
//
// Usage: metrics_http_replay SERVER CORPUS_DIRECTORY
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "address_text.h"
#include "osal_record.h"
#include "server_process.h"
#include "unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCloseBound = std::chrono::seconds(6);
constexpr auto kScrapeBound = std::chrono::seconds(1);
constexpr auto kStopBound = std::chrono::milliseconds(500);

int failures = 0;

void Fail(const std::string& what, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", what.c_str(), message.c_str());
    ++failures;
}

std::string Quoted(const std::string& bytes)
{
    std::string shown;
    for (const char c : bytes.substr(0, 200)) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        }
    }
    return shown + (bytes.size() > 200 ? "..." : "");
}

// One request on a connection of its own; what came back until the server
// closed it.
struct Exchange {
    std::string name;
    std::string request;
    UniqueFd socket;
    std::size_t sent = 0;
    std::string answer;
    bool closed = false;
    Clock::time_point closedAt;
};

// A non-blocking TCP connection from the loopback address from to the
// endpoint; invalid when it cannot be made within a second.
UniqueFd Connect(const std::string& from, const OSAL_Inet_Addr& endpoint)
{
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    OSAL_Inet_Addr local;
    if (!socket.Valid() || !osal_record::MakeNumericAddress(from.c_str(), 0, &local, nullptr) ||
        bind(socket.Get(), osal_record::SocketAddressOf(&local), osal_record::LengthOf(&local)) !=
            0) {
        return UniqueFd();
    }
    if (connect(socket.Get(), osal_record::SocketAddressOf(&endpoint),
                osal_record::LengthOf(&endpoint)) != 0 &&
        errno != EINPROGRESS) {
        return UniqueFd();
    }
    pollfd wait = {socket.Get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&wait, 1, 1000) != 1 ||
        getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return UniqueFd();
    }
    return socket;
}

// Sends what the socket takes of the rest of the request; a refused send
// (the server closed first) ends the sending.
void SendMore(Exchange* exchange)
{
    while (exchange->sent < exchange->request.size()) {
        const ssize_t sent =
            send(exchange->socket.Get(), exchange->request.data() + exchange->sent,
                 exchange->request.size() - exchange->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) {
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                exchange->sent = exchange->request.size();
            }
            return;
        }
        exchange->sent += static_cast<std::size_t>(sent);
    }
}

// Reads what has arrived; notes the close (or a reset) when it comes.
void Receive(Exchange* exchange)
{
    char chunk[4096];
    for (;;) {
        const ssize_t length = recv(exchange->socket.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (length > 0) {
            exchange->answer.append(chunk, static_cast<std::size_t>(length));
            continue;
        }
        if (length == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            exchange->closed = true;
            exchange->closedAt = Clock::now();
        }
        return;
    }
}

// Drives every exchange until the server has closed them all or until limit.
void RunAll(std::vector<Exchange>* exchanges, Clock::time_point limit)
{
    for (;;) {
        std::vector<pollfd> waits;
        std::vector<Exchange*> open;
        for (Exchange& exchange : *exchanges) {
            if (!exchange.closed && exchange.socket.Valid()) {
                const bool more = exchange.sent < exchange.request.size();
                waits.push_back({exchange.socket.Get(), short(POLLIN | (more ? POLLOUT : 0)), 0});
                open.push_back(&exchange);
            }
        }
        if (open.empty() || Clock::now() >= limit) {
            return;
        }
        poll(waits.data(), waits.size(), 20);
        for (std::size_t i = 0; i < open.size(); ++i) {
            if ((waits[i].revents & POLLOUT) != 0) {
                SendMore(open[i]);
            }
            if ((waits[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                Receive(open[i]);
            }
        }
    }
}

// One answer as its bytes give it.
struct Answer {
    int status = 0;  // 0: no answer at all
    std::string headers;
    std::string body;
};

// Reads the status line and headers of an answer, skipping any interim
// (1xx) answers before it; false with the reason when the bytes begin no
// such answer.
bool ReadAnswer(const std::string& bytes, Answer* answer, std::string* why)
{
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.compare(at, 9, "HTTP/1.1 ") != 0 && bytes.compare(at, 9, "HTTP/1.0 ") != 0) {
            *why = "no status line";
            return false;
        }
        const std::size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos || end < at + 12) {
            *why = "no end of the headers";
            return false;
        }
        const std::string code = bytes.substr(at + 9, 3);
        if (code.find_first_not_of("0123456789") != std::string::npos || code < "100" ||
            code > "599") {
            *why = "status " + code;
            return false;
        }
        answer->status = std::stoi(code);
        answer->headers = bytes.substr(at, end + 4 - at);
        answer->body = bytes.substr(end + 4);
        at = end + 4;
        if (answer->status >= 200) {
            break;
        }
    }
    return true;
}

// Whether the body is exactly what the Content-Length gives (none for a
// HEAD): one answer, and nothing after it.
bool FramedByItsLength(const Answer& answer, bool head)
{
    std::string headers = answer.headers;
    std::transform(headers.begin(), headers.end(), headers.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t length = headers.find("\r\ncontent-length: ");
    if (length == std::string::npos) {
        return false;
    }
    return answer.body.size() == (head ? 0 : std::stoul(headers.substr(length + 18)));
}

// The request's target with its percent-escapes decoded, as the endpoint
// reads it (RFC 3986 §2.1: /%6detrics is /metrics).
std::string Decoded(const std::string& target)
{
    std::string decoded;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const std::string hex = target.substr(i + 1, 2);
        if (target[i] == '%' && hex.size() == 2 &&
            hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            decoded += static_cast<char>(std::stoi(hex, nullptr, 16));
            i += 2;
        } else {
            decoded += target[i];
        }
    }
    return decoded;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether a request asks for the metrics by its first line, as leniently as
// a parser might read it: a GET or HEAD of /metrics, with a query or not.
bool AsksForTheMetrics(const std::string& request)
{
    const std::size_t start = request.find_first_not_of("\r\n");
    const std::string line =
        start == std::string::npos ? "" : request.substr(start, request.find('\n', start) - start);
    const std::size_t space = line.find(' ');
    const std::string method = line.substr(0, space);
    const std::size_t targetStart = line.find_first_not_of(' ', space);
    if (space == std::string::npos || targetStart == std::string::npos ||
        (method != "GET" && method != "HEAD")) {
        return false;
    }
    const std::string target =
        line.substr(targetStart, line.find_first_of(" ?\r", targetStart) - targetStart);
    return Decoded(target) == "/metrics";
}

void CheckExchange(const Exchange& exchange, Clock::time_point connectedBy)
{
    const std::string& name = exchange.name;
    if (!exchange.closed) {
        Fail(name, "still open after the deadline");
        return;
    }
    if (exchange.closedAt > connectedBy + kCloseBound) {
        Fail(name, "closed late");
    }
    const bool head = StartsWith(exchange.request, "HEAD ");
    Answer answer;
    std::string why;
    if (!ReadAnswer(exchange.answer, &answer, &why)) {
        Fail(name, why + ": " + Quoted(exchange.answer));
        return;
    }
    // The endpoint's own answers; libmicrohttpd's refusals (400, 413, ...)
    // are its own pages.
    const bool ours = answer.status == 200 || answer.status == 404 || answer.status == 405;
    if (ours && !FramedByItsLength(answer, head)) {
        Fail(name, "not one answer framed by its Content-Length: " + Quoted(exchange.answer));
    }
    const bool metrics = answer.status == 200;
    const bool scrape = metrics && (head || StartsWith(answer.body, "# HELP natwick_"));
    if (metrics && (!scrape || !AsksForTheMetrics(exchange.request))) {
        Fail(name, "200 for a request that does not ask for the metrics: " + Quoted(answer.body));
    }
    if (!metrics && exchange.answer.find("natwick_") != std::string::npos) {
        Fail(name, "the metrics with status " + std::to_string(answer.status));
    }
    const std::string expected = name.substr(0, name.find('_'));
    const bool refused = answer.status == 0 || answer.status >= 400;
    const bool kept = expected == "any" || (expected == "refused" && refused) ||
                      (expected != "refused" && std::to_string(answer.status) == expected);
    if (!kept) {
        Fail(name, "status " + std::to_string(answer.status) + ", not " + expected + ": " +
                       Quoted(exchange.answer));
    }
}

std::vector<Exchange> ReadCorpus(const std::filesystem::path& directory)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<Exchange> exchanges(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ifstream stream(files[i], std::ios::binary);
        exchanges[i].name = files[i].filename().string();
        exchanges[i].request.assign(std::istreambuf_iterator<char>(stream),
                                    std::istreambuf_iterator<char>());
    }
    return exchanges;
}

// The metrics endpoint that the start line names ("... metrics at
// http://127.0.0.1:PORT/metrics ...").
bool MetricsEndpoint(test_support::ServerProcess* server, OSAL_Inet_Addr* endpoint)
{
    if (!server->WaitForErrors("/metrics")) {
        return false;
    }
    const std::string& errors = server->Errors();
    const std::size_t start = errors.find("http://");
    const std::size_t end = errors.find("/metrics", start);
    return start != std::string::npos && end != std::string::npos &&
           ParseEndpointText(errors.substr(start + 7, end - start - 7), endpoint);
}

// A well-formed scrape from another address, after the odd requests.
void CheckScrape(const OSAL_Inet_Addr& endpoint)
{
    std::vector<Exchange> scrape(1);
    scrape[0].name = "200_scrape_after";
    scrape[0].request = "GET /metrics HTTP/1.1\r\nHost: natwick\r\n\r\n";
    scrape[0].socket = Connect("127.70.255.1", endpoint);
    const Clock::time_point start = Clock::now();
    RunAll(&scrape, start + kScrapeBound);
    if (!scrape[0].closed || scrape[0].closedAt > start + kScrapeBound) {
        Fail(scrape[0].name, "no answer within a second");
        return;
    }
    CheckExchange(scrape[0], start);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: metrics_http_replay SERVER CORPUS_DIRECTORY\n");
        return 2;
    }
    std::vector<Exchange> exchanges = ReadCorpus(argv[2]);
    if (exchanges.empty()) {
        std::fprintf(stderr, "no input files\n");
        return 1;
    }
    test_support::ServerProcess server(argv[1], {"--port", "0", "--alt-port", "0", "--workers", "1",
                                                 "--metrics-listen", "127.0.0.1:0"});
    OSAL_Inet_Addr endpoint;
    if (!server.WaitUntilListening() || !MetricsEndpoint(&server, &endpoint)) {
        std::fprintf(stderr, "the server did not start:\n%s", server.Errors().c_str());
        return 1;
    }
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const std::string from =
            "127.70." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        exchanges[i].socket = Connect(from, endpoint);
        if (!exchanges[i].socket.Valid()) {
            Fail(exchanges[i].name, "cannot connect from " + from);
        }
    }
    const Clock::time_point connectedBy = Clock::now();
    RunAll(&exchanges, connectedBy + kCloseBound + std::chrono::seconds(1));
    for (const Exchange& exchange : exchanges) {
        if (exchange.socket.Valid()) {
            CheckExchange(exchange, connectedBy);
        }
    }
    CheckScrape(endpoint);

    const Clock::time_point stopping = Clock::now();
    const test_support::ProcessResult result = server.Finish(SIGTERM);
    if (Clock::now() - stopping > kStopBound || result.exitCode != 0) {
        Fail("SIGTERM",
             "exit code " + std::to_string(result.exitCode) + " after " +
                 std::to_string(std::chrono::duration<double>(Clock::now() - stopping).count()) +
                 " s:\n" + result.err);
    }
    std::printf("%zu requests replayed, %d failed\n", exchanges.size(), failures);
    return failures == 0 ? 0 : 1;
}
