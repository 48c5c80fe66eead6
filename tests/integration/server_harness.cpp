#include "integration/server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "protocol/framing.h"
#include "protocol/request_body.h"

extern char** environ;

namespace server_test {

namespace {

// Long enough for a loaded machine running many tests side by side.
constexpr int kProcessTimeoutMs = 20000;

void AppendWord(Bytes* bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes->push_back(static_cast<uint8_t>(value >> shift));
    }
}

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool ParseEndpoint(const std::string& text, sockaddr_in* address)
{
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(std::stoul(text.substr(colon + 1))));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address->sin_addr) == 1;
}

// Appends what one pipe holds; false at its end.
bool Drain(int* pipe, std::string* text)
{
    char chunk[4096];
    ssize_t count = read(*pipe, chunk, sizeof chunk);
    if (count > 0) {
        text->append(chunk, static_cast<std::size_t>(count));
        return true;
    }
    if (count < 0 && errno == EINTR) {
        return true;
    }
    close(*pipe);
    *pipe = -1;
    return false;
}

}  // namespace

Bytes FrameRequest(const RequestFields& fields, const std::string& body)
{
    Bytes datagram;
    AppendWord(&datagram, fields.magic);
    AppendWord(&datagram, fields.version);
    AppendWord(&datagram, fields.sequence);
    AppendWord(&datagram, 0);
    AppendWord(&datagram, fields.command);
    AppendWord(&datagram, 0);
    AppendWord(&datagram,
               static_cast<uint32_t>(static_cast<int32_t>(body.size()) + fields.bodyLengthSkew));
    AppendWord(&datagram, 0);
    datagram.insert(datagram.end(), body.begin(), body.end());
    char digest[NAT_MSG_DIGEST_SIZE];
    AppendBodyDigest(reinterpret_cast<const uint8_t*>(body.data()),
                     static_cast<int32_t>(body.size()), digest);
    datagram.insert(datagram.end(), digest, digest + sizeof digest);
    return datagram;
}

std::string LibraryRequestBody()
{
    char body[NAT_MSG_BUFFER_SIZE] = "";
    int32_t length = 0;
    if (BuildNatReq(&length, "", body) != 1) {
        throw std::runtime_error("BuildNatReq failed");
    }
    return std::string(body, static_cast<std::size_t>(length));
}

uint32_t WordAt(const Bytes& bytes, std::size_t offset)
{
    return static_cast<uint32_t>(bytes.at(offset)) << 24 |
           static_cast<uint32_t>(bytes.at(offset + 1)) << 16 |
           static_cast<uint32_t>(bytes.at(offset + 2)) << 8 | bytes.at(offset + 3);
}

ServerProcess::ServerProcess(const std::vector<std::string>& arguments)
{
    int outFds[2];
    int errFds[2];
    if (pipe2(outFds, O_CLOEXEC) != 0 || pipe2(errFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);
    std::vector<char*> argv;
    std::string program = NATWICK_SERVER_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outFds[1]);
    close(errFds[1]);
    outPipe_ = outFds[0];
    errPipe_ = errFds[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

ServerProcess::~ServerProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {outPipe_, errPipe_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Waits up to timeoutMs for output on either pipe and takes it in; false when
// both pipes have ended or nothing came.
bool ServerProcess::ReadSome(int timeoutMs)
{
    pollfd waits[2] = {{outPipe_, POLLIN, 0}, {errPipe_, POLLIN, 0}};
    if (outPipe_ < 0 && errPipe_ < 0) {
        return false;
    }
    if (poll(waits, 2, timeoutMs) <= 0) {
        return false;
    }
    if (waits[0].revents != 0) {
        Drain(&outPipe_, &out_);
    }
    if (waits[1].revents != 0) {
        Drain(&errPipe_, &err_);
    }
    return true;
}

bool ServerProcess::WaitUntilListening()
{
    const std::string marker = "listening on ";
    int64_t deadline = NowMs() + kProcessTimeoutMs;
    for (;;) {
        endpoints_.clear();
        std::size_t lineStart = 0;
        std::size_t lineEnd = 0;
        while ((lineEnd = out_.find('\n', lineStart)) != std::string::npos) {
            std::string line = out_.substr(lineStart, lineEnd - lineStart);
            sockaddr_in endpoint{};
            if (line.rfind(marker, 0) == 0 &&
                ParseEndpoint(line.substr(marker.size()), &endpoint)) {
                endpoints_.push_back(endpoint);
            }
            lineStart = lineEnd + 1;
        }
        if (endpoints_.size() == 4) {
            return true;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0 || !ReadSome(static_cast<int>(left))) {
            return false;
        }
    }
}

ProcessResult ServerProcess::Finish(int signal)
{
    ProcessResult result;
    if (pid_ <= 0) {
        return result;
    }
    if (signal != 0) {
        kill(pid_, signal);
    }
    int64_t deadline = NowMs() + kProcessTimeoutMs;
    while (outPipe_ >= 0 || errPipe_ >= 0) {
        int64_t left = deadline - NowMs();
        if (left <= 0 || !ReadSome(static_cast<int>(left))) {
            kill(pid_, SIGKILL);
            break;
        }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = out_;
    result.err = err_;
    return result;
}

ProcessResult RunServerToExit(const std::vector<std::string>& arguments)
{
    ServerProcess process(arguments);
    return process.Finish(0);
}

UdpClient::UdpClient()
{
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        throw std::runtime_error("cannot bind a client socket on 127.0.0.1");
    }
    port_ = ntohs(local.sin_port);
}

UdpClient::~UdpClient()
{
    if (socket_ >= 0) {
        close(socket_);
    }
}

void UdpClient::Send(const sockaddr_in& destination, const Bytes& datagram)
{
    ssize_t sent = sendto(socket_, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (sent != static_cast<ssize_t>(datagram.size())) {
        throw std::runtime_error("sendto failed: " + std::string(std::strerror(errno)));
    }
}

bool UdpClient::Receive(Bytes* datagram, sockaddr_in* source, int timeoutMs)
{
    pollfd wait = {socket_, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) <= 0) {
        return false;
    }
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

}  // namespace server_test
