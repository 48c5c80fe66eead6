/*
 * Builds request datagrams, exchanges them with the server over IPv4 UDP sockets, and turns its
 * answers, log text and metrics into values that a test can compare. A delayed request is framed
 * first and has its header words patched afterwards, and AskToken matches an answer to its request
 * by the sequence word at offset 8. LastLineWith, StoppedCounters and ParseMetrics split their
 * text through Lines. Setting up a socket and sending throw on failure, while a missing answer
 * comes back as false, 0 or an empty result. Answers still queued in a client's socket carry over
 * from one call to the next.
 */
#include "integration/server_harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace server_test {

Bytes Request(uint32_t command, uint32_t sequence)
{
    RequestFields fields;
    fields.command = command;
    fields.sequence = sequence;
    return FrameRequest(fields, wire::ClientRequestBody());
}

namespace {

// Overwrites four bytes in place, most significant first: 600 is 0x258 and becomes 00 00 02 58.
// The datagram must already hold offset + 4 bytes, since nothing is appended.
void PutWord(Bytes* datagram, std::size_t offset, uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        (*datagram)[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

}  // namespace

Bytes DelayedRequest(uint32_t sequence, uint32_t delaySeconds, uint64_t token)
{
    Bytes request = Request(kDelayedCommand, sequence);
    // Patching after framing keeps the digest valid only because these words lie in the header. A
    // change to the body would have to come before Request frames it.
    PutWord(&request, 12, delaySeconds);
    PutWord(&request, 20, static_cast<uint32_t>(token >> 32));
    PutWord(&request, 28, static_cast<uint32_t>(token));
    return request;
}

uint64_t TokenIn(const Bytes& datagram)
{
    // The first word is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
    // undefined. The shift binds tighter than the OR, so the second word fills the low half.
    return uint64_t{wire::WordOrZero(datagram, 20)} << 32 | wire::WordOrZero(datagram, 28);
}

bool IsRefusal(const Bytes& datagram)
{
    // The size is compared first, so the reads after it stay inside the datagram. An exact match
    // also leaves no room for a body.
    return datagram.size() == wire::kHeaderSize + wire::kDigestSize &&
           WordAt(datagram, wire::kCommandOffset) == wire::kAnswer &&
           WordAt(datagram, 12) == 0x42555359u && WordAt(datagram, 24) == 0 &&
           std::string(datagram.begin() + wire::kHeaderSize, datagram.end()) == wire::DigestHex("");
}

UdpClient::UdpClient(const std::string& localAddress) : address_(localAddress)
{
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port in local stays 0, which makes bind pick a free one. getsockname then overwrites
    // local with the address actually bound, and port_ is read from there.
    socklen_t length = sizeof local;
    if (socket_ < 0 || inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
        bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // A constructor that throws never gets its destructor run, so the descriptor has to be
        // closed here.
        if (socket_ >= 0) {
            close(socket_);
        }
        throw std::runtime_error("cannot bind a client socket on " + localAddress);
    }
    port_ = ntohs(local.sin_port);
    // Room for a few hundred answers that arrive before the test reads them;
    // the system may grant less.
    int bufferBytes = 4 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
}

UdpClient::~UdpClient()
{
    if (socket_ >= 0) {
        close(socket_);
    }
}

void UdpClient::Send(const test_support::ListeningEndpoint& destination, const Bytes& datagram)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(destination.port);
    if (inet_pton(AF_INET, destination.host.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 endpoint: " + destination.text);
    }
    // The socket is never connected, so one client can send to several endpoints from the same
    // source port and can receive from whichever address answers.
    ssize_t sent = sendto(socket_, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent != static_cast<ssize_t>(datagram.size())) {
        throw std::runtime_error("sendto failed: " + std::string(std::strerror(errno)));
    }
}

bool UdpClient::Receive(Bytes* datagram, sockaddr_in* source, int timeoutMs)
{
    // A timeout gives 0 and a failed poll gives -1; both count as no datagram and leave the
    // caller's buffer as it was.
    pollfd wait = {socket_, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) <= 0) {
        return false;
    }
    // 65,536 bytes exceed the largest UDP payload over IPv4, 65,507, so recvfrom cannot cut a
    // datagram short. The resize below then trims the buffer to what came; an empty datagram is a
    // success with size 0.
    datagram->assign(65536, 0);
    socklen_t length = sizeof *source;
    ssize_t count = recvfrom(socket_, datagram->data(), datagram->size(), 0,
                             reinterpret_cast<sockaddr*>(source), &length);
    if (count < 0) {
        return false;
    }
    datagram->resize(static_cast<std::size_t>(count));
    return true;
}

std::string EndpointText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::vector<uint32_t> ReceiveUntilQuiet(UdpClient* client, int quietMs)
{
    std::vector<uint32_t> sequences;
    Bytes answer;
    sockaddr_in source{};
    // The quiet time starts anew after each datagram, so a steady stream keeps this loop running.
    // Datagrams under 32 bytes restart it too but add no sequence; duplicates are kept, in order
    // of arrival.
    while (client->Receive(&answer, &source, quietMs)) {
        if (answer.size() >= 32) {
            sequences.push_back(WordAt(answer, 8));
        }
    }
    return sequences;
}

uint64_t AskToken(UdpClient* client, const test_support::ListeningEndpoint& destination,
                  uint32_t sequence)
{
    client->Send(destination, DelayedRequest(sequence, 0));
    Bytes answer;
    sockaddr_in source{};
    // Answers to other sequences are read and dropped, so a caller that still needs them must
    // collect them first. Each dropped one starts the 2 s wait again.
    while (client->Receive(&answer, &source, 2000)) {
        if (answer.size() >= 32 && WordAt(answer, 8) == sequence) {
            return TokenIn(answer);
        }
    }
    return 0;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        // Stepping past the line feed means a final one adds no empty line: "a\r\nb\n" gives "a"
        // and "b". An empty line in the middle is kept.
        start = end + 1;
    }
    return lines;
}

std::string LastLineWith(const std::string& text, const std::string& part)
{
    std::string found;
    for (const std::string& line : Lines(text)) {
        if (line.find(part) != std::string::npos) {
            found = line;
        }
    }
    return found;
}

std::map<std::string, std::string> LogFields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos) {
            end = line.size();
        }
        const std::string word = line.substr(start, end - start);
        const std::size_t equals = word.find('=');
        // Only the first equals sign splits, so "a=b=c" gives "a" the value "b=c". Words without a
        // key are skipped, among them the empty ones between double spaces, and a repeated key
        // keeps its last value.
        if (equals != std::string::npos && equals > 0) {
            fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
        start = end + 1;
    }
    return fields;
}

bool SteersEachSourceToOneWorker(const std::string& errors)
{
    // Success is read from the absence of a message, so text taken before the server could log the
    // refusal, even empty text, gives true.
    return errors.find("the kernel refused to steer each source address") == std::string::npos;
}

std::map<std::string, uint64_t> StoppedCounters(const std::string& out)
{
    std::map<std::string, uint64_t> counters;
    for (const std::string& line : Lines(out)) {
        // Splitting at the last space allows names of several words: "dropped digest 3" gives
        // "dropped digest" the value 3. A line that ends in a space has to be skipped below, since
        // std::stoull throws when it finds no digits.
        const std::size_t space = line.rfind(' ');
        if (line.rfind("listening on ", 0) == 0 || space == std::string::npos ||
            space + 1 >= line.size() ||
            line.find_first_not_of("0123456789", space + 1) != std::string::npos) {
            continue;
        }
        counters[line.substr(0, space)] = std::stoull(line.substr(space + 1));
    }
    return counters;
}

long ResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The label takes 6 characters; std::stol skips the blanks after it and stops at the
            // unit, so "VmRSS:   5120 kB" gives 5120.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::map<std::string, std::string> CountersOnSignal(test_support::ServerProcess* server,
                                                    std::size_t nth)
{
    kill(server->Pid(), SIGUSR1);
    // Waiting for the nth report keeps an earlier one from being taken for the new one, so nth
    // must count all the reports since the server started. The wait also separates the signals: a
    // second SIGUSR1 sent while one is pending would merge with it.
    if (!server->WaitForErrors("counters (SIGUSR1)", nth)) {
        return {};
    }
    return LogFields(LastLineWith(server->Errors(), "counters (SIGUSR1)"));
}

namespace {

// A metric's or a label's name: letters, digits and underscores, not
// first a digit; colons too in a metric's.
bool IsName(const std::string& text, bool colons)
{
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    return text.find_first_not_of(colons ? "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_:"
                                         : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_") == std::string::npos;
}

// One sample line: a declared family's name, labels name="value" in braces,
// a space and a number; each series once.
bool ParseSample(const std::string& line, const std::set<std::string>& families,
                 std::map<std::string, double>* samples)
{
    // The number follows the last space, as a label value may hold spaces itself. A timestamp
    // after the number makes the line fail, because the series would then end in the number.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) {
        return false;
    }
    const std::string series = line.substr(0, space);
    const std::size_t brace = series.find('{');
    const std::string name = series.substr(0, brace);
    if (!IsName(name, true) || families.count(name) == 0 || samples->count(series) != 0) {
        return false;
    }
    if (brace != std::string::npos) {
        if (series.back() != '}') {
            return false;
        }
        // The length drops both braces. It cannot wrap below zero, as the closing brace was just
        // found after the opening one.
        std::istringstream labels(series.substr(brace + 1, series.size() - brace - 2));
        // Labels are cut at every comma, so a value that contains a comma is rejected. Empty
        // braces give no labels and pass.
        for (std::string label; std::getline(labels, label, ',');) {
            const std::size_t equals = label.find('=');
            if (equals == std::string::npos || !IsName(label.substr(0, equals), false) ||
                label.size() < equals + 3 || label[equals + 1] != '"' || label.back() != '"' ||
                label.find_first_of("\"\\\n", equals + 2) != label.size() - 1) {
                return false;
            }
        }
    }
    const std::string number = line.substr(space + 1);
    std::size_t used = 0;
    try {
        (*samples)[series] = std::stod(number, &used);
    } catch (const std::exception&) {
        return false;
    }
    // std::stod stops at the first character that it cannot use, so "5x" converts but leaves used
    // at 1 of 2.
    return used == number.size();
}

}  // namespace

std::map<std::string, double> ParseMetrics(const std::string& text)
{
    std::map<std::string, double> samples;
    std::set<std::string> families;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line ends";
    for (const std::string& line : Lines(text)) {
        std::istringstream words(line);
        std::string first;
        std::string name;
        std::string rest;
        words >> first >> name >> rest;
        // A TYPE line must come before its family's samples, because ParseSample looks names up in
        // the families gathered so far. The seven characters skipped are "# TYPE " with its space.
        if (first == "#" && name == "TYPE") {
            std::string family;
            std::istringstream(line.substr(7)) >> family >> rest;
            EXPECT_TRUE(IsName(family, true)) << line;
            EXPECT_TRUE(rest == "counter" || rest == "gauge") << line;
            EXPECT_TRUE(families.insert(family).second) << "a second TYPE line: " << line;
            continue;
        }
        if (first == "#") {
            EXPECT_EQ(line.rfind("# HELP ", 0), 0u) << "not Prometheus text: " << line;
            continue;
        }
        // An empty line reaches this check as well and fails it, having no space. EXPECT lets
        // parsing go on, so one run reports all the bad lines.
        EXPECT_TRUE(ParseSample(line, families, &samples)) << "not Prometheus text: " << line;
    }
    return samples;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    // Inserting an empty or unopened file's buffer only sets the stream's fail bit, so both cases
    // return "" and look the same to the caller.
    text << file.rdbuf();
    return text.str();
}

}  // namespace server_test
