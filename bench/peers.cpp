/*
 * Runs a peer server as a child process for as long as its PeerProcess lives, and supplies what is
 * needed around it: the program's path, a port, the core list, the request bytes and a probe that
 * tells when something answers. The probe resends, so it can be started before the server is ready
 * to listen.
 */
#include "peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "child_process.h"
#include "server/net/net.h"

// argv must not be empty. taskset replaces itself with the command it is given, so a signal to
// pid_ reaches the server and not a wrapper.
PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::vector<int>& cores)
{
    std::vector<std::string> command;
    if (!cores.empty()) {
        command = {"/usr/bin/taskset", "-c", CoreList(cores)};
    }
    command.insert(command.end(), argv.begin(), argv.end());
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = test_support::SpawnChild(command, null, null);
    close(null);
    // Throwing here also keeps the destructor from running, where kill with a pid of -1 would
    // signal every process it may.
    if (pid_ < 0) {
        throw std::runtime_error("cannot start " + argv.front());
    }
}

// Asks with SIGTERM, polls for about a second (100 waits of 10 ms), then forces the end with
// SIGKILL. Both ways reap the child, so no zombie stays behind.
PeerProcess::~PeerProcess()
{
    kill(pid_, SIGTERM);
    for (int wait = 0; wait < 100; ++wait) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

// Lists each core by itself: 0 to 2 come out as "0,1,2". No cores give an empty string.
std::string CoreList(const std::vector<int>& cores)
{
    std::string list;
    for (int core : cores) {
        list += (list.empty() ? "" : ",") + std::to_string(core);
    }
    return list;
}

uint16_t FreeUdpPort(const char* first, const char* second)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        OSAL_Inet_Addr address;
        MakeAddress(first, 0, &address);
        // Port 0 lets the kernel choose. The probe stays bound while the same port is tried on the
        // second address.
        UniqueFd probe = BindDatagramSocket(address, false);
        const uint16_t port = probe.Valid() ? BoundPort(probe.Get()) : 0;
        OSAL_Inet_Addr other;
        MakeAddress(second, port, &other);
        // Port 0 has to be ruled out first, as the bind would then succeed on some other port.
        if (port != 0 && BindDatagramSocket(other, false).Valid()) {
            return port;
        }
    }
    throw std::runtime_error("no free UDP port on loopback");
}

bool AnswersWithin(const OSAL_Inet_Addr& target, const Datagram& request, double seconds)
{
    OSAL_Inet_Addr local;
    MakeAddress("127.0.0.1", 0, &local);
    UniqueFd socket = BindDatagramSocket(local, false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (socket.Valid() && std::chrono::steady_clock::now() < end) {
        OSAL_SendTo(socket.Get(), request.data(), int(request.size()), &target);
        pollfd wait{socket.Get(), POLLIN, 0};
        // Whatever arrives counts, unread and unchecked. Silence for 50 ms leads to another send,
        // so the last wait can run slightly past the end.
        if (poll(&wait, 1, 50) > 0) {
            return true;
        }
    }
    return false;
}

namespace {

Datagram BindingRequest(unsigned id, bool withCookie)
{
    // Type 0x0001 (binding request), length 0, then the cookie and id, or
    // the id alone in RFC 3489's 16 bytes.
    static const uint8_t kCookie[] = {0x21, 0x12, 0xA4, 0x42};
    Datagram request(20, 0);
    request[1] = 0x01;
    std::size_t next = 4;
    if (withCookie) {
        std::copy(std::begin(kCookie), std::end(kCookie), request.begin() + 4);
        next = 8;
    }
    // Repeats the id's four bytes, lowest first, to the end of the request: id 0x01020304 gives 04
    // 03 02 01, three times after the cookie or four times without it. Different ids thus give
    // different transaction IDs.
    for (; next < request.size(); ++next) {
        request[next] = static_cast<uint8_t>(id >> (8 * (next % 4)));
    }
    return request;
}

}  // namespace

Datagram Rfc3489BindingRequest(unsigned id)
{
    return BindingRequest(id, false);
}

Datagram Rfc5389BindingRequest(unsigned id)
{
    return BindingRequest(id, true);
}

// Looks in these fixed directories and not in PATH; the first executable match wins.
std::string FindProgram(const char* name)
{
    for (const char* directory : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(directory) + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}
