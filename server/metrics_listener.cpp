#include "server/metrics_listener.h"

#include <dirent.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Prometheus scrapes once every few seconds from one or two servers, and a
// scrape takes milliseconds. libmicrohttpd's own timeout counts silence only,
// so a client that sends a byte now and then would hold a connection for
// ever: each connection therefore carries one request and is closed
// kRequestDeadline after it was accepted, whatever it has sent or read by
// then, and one silent for kIdleTimeoutSeconds before that. Room for 1,024
// at once, 4 from one address, so that it takes 256 addresses to fill it.
constexpr unsigned kConnectionLimit = 1024;
constexpr unsigned kConnectionsPerAddress = 4;
constexpr unsigned kIdleTimeoutSeconds = 3;
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr std::size_t kConnectionMemory = 32 * 1024;
// Connections that the kernel completes before the thread accepts them: room
// for a burst of clients, so that a scraper's connection is not dropped.
constexpr int kListenBacklog = 256;
// Descriptors kept free for the rest of the server (the metrics file and its
// temporary, the systemd socket, libmicrohttpd's own) beside the connections.
constexpr rlim_t kDescriptorReserve = 32;

const char* const kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* type, const char* allow)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    // One request per connection: the deadline counts from the accept.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (allow != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// libmicrohttpd's handler for one request: GET (or HEAD) /metrics gets the
// text, any other path 404, any other method 405. A request body is never
// read: the answer is queued at once and the connection closed after it.
MHD_Result AnswerRequest(void* listener, MHD_Connection* connection, const char* url,
                         const char* method, const char* /*version*/, const char* /*uploadData*/,
                         std::size_t* /*uploadSize*/, void** /*requestState*/)
{
    const char* const plain = "text/plain; charset=utf-8";
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", plain,
                     "GET, HEAD");
    }
    if (std::strcmp(url, "/metrics") != 0) {
        return Reply(connection, MHD_HTTP_NOT_FOUND, "not found: the metrics are at /metrics\n",
                     plain, nullptr);
    }
    const auto* self = static_cast<const MetricsListener*>(listener);
    return Reply(connection, MHD_HTTP_OK, self->RenderForScrape(), kMetricsType, nullptr);
}

std::string SystemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// A non-blocking TCP socket bound to address and listening.
UniqueFd ListeningSocket(const OSAL_Inet_Addr& address, std::string* error)
{
    const int family = OSAL_GetAddrFamily(&address);
    const std::string text = EndpointText(address);
    UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
        *error = SystemError("cannot open the metrics socket for " + text, errno);
        return socket;
    }
    int on = 1;
    setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (OSAL_Bind(socket.Get(), &address) != 0) {
        *error = SystemError("cannot bind the metrics listener " + text, OSAL_GetLastSocketError());
        socket.Reset();
    } else if (listen(socket.Get(), kListenBacklog) != 0) {
        *error = SystemError("cannot listen on " + text, errno);
        socket.Reset();
    }
    return socket;
}

// The connections that libmicrohttpd holds, each with its deadline. Only the
// listener's thread uses it (and the stop, once that thread has ended), so it
// needs no lock, and a connection's descriptor is still its own while the
// connection is here: libmicrohttpd tells of the close before it closes it.
class Deadlines {
public:
    // A connection accepted now; what it returns is the connection's context.
    void* Started(int socket, Clock::time_point now)
    {
        const std::uint64_t serial = ++accepted_;
        return &open_.emplace(serial, Connection{serial, socket, now + kRequestDeadline, false})
                    .first->second;
    }
    // A connection closed; context is what Started gave it, or null.
    void Closed(void* context)
    {
        if (context != nullptr) {
            open_.erase(static_cast<Connection*>(context)->serial);
        }
        closedSinceAsked_ = true;
    }
    // Whether a connection has closed since the last time this was asked.
    bool TakeClosed() { return std::exchange(closedSinceAsked_, false); }

    // Shuts down every connection past its deadline: libmicrohttpd reads the
    // end at once and closes it.
    void CloseLate(Clock::time_point now)
    {
        for (auto& [serial, connection] : open_) {
            if (connection.deadline > now) {
                return;
            }
            if (!connection.shut) {
                shutdown(connection.socket, SHUT_RDWR);
                connection.shut = true;
            }
        }
    }

    // The earliest deadline still to keep; max when there is none.
    Clock::time_point Next() const
    {
        for (const auto& [serial, connection] : open_) {
            if (!connection.shut) {
                return connection.deadline;
            }
        }
        return Clock::time_point::max();
    }

private:
    struct Connection {
        std::uint64_t serial;
        int socket;
        Clock::time_point deadline;
        bool shut;
    };

    // By accept: the deadlines are in the same order.
    std::map<std::uint64_t, Connection> open_;
    std::uint64_t accepted_ = 0;
    bool closedSinceAsked_ = false;
};

void NoteConnection(void* deadlines, MHD_Connection* connection, void** context,
                    MHD_ConnectionNotificationCode code)
{
    auto* table = static_cast<Deadlines*>(deadlines);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        table->Closed(*context);
        return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *context = info == nullptr ? nullptr : table->Started(info->connect_fd, Clock::now());
}

// Milliseconds from now until when, rounded up; -1 (no limit) for max.
int MillisecondsUntil(Clock::time_point when, Clock::time_point now)
{
    if (when == Clock::time_point::max()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60 * 1000));
}

// The descriptors that the process holds now; at least lowest + 1 when they
// cannot be counted, as the system gives the lowest free number.
rlim_t DescriptorsInUse(int lowest)
{
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return static_cast<rlim_t>(lowest) + 1;
    }
    rlim_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        count += entry->d_name[0] != '.';
    }
    closedir(directory);
    // One of them is the directory's own.
    return count - 1;
}

// How many connections the descriptor limit leaves room for, up to
// kConnectionLimit, once the soft limit is raised as far as they need and the
// hard limit lets it (the server waits with poll and epoll, never select).
// libmicrohttpd may stop accepting for good after an accept that fails for
// want of a descriptor, so the connections must never come to that.
unsigned ConnectionRoom(rlim_t inUse)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return kConnectionLimit;
    }
    const rlim_t others = inUse + kDescriptorReserve;
    const rlim_t wanted = others + kConnectionLimit;
    if (files.rlim_cur < wanted) {
        rlimit raised = files;
        raised.rlim_cur =
            files.rlim_max == RLIM_INFINITY ? wanted : std::min(files.rlim_max, wanted);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            files = raised;
        }
    }
    if (files.rlim_cur >= wanted) {
        return kConnectionLimit;
    }
    return files.rlim_cur > others ? static_cast<unsigned>(files.rlim_cur - others) : 1;
}

}  // namespace

// libmicrohttpd without a thread of its own: this class's thread waits on
// its epoll descriptor, which libmicrohttpd gives for this, and on a wake
// descriptor of its own, runs it, and then closes the connections past their
// deadline. So the deadlines need no lock, and the stop wakes the thread at
// once; libmicrohttpd then closes every connection without waiting on any.
class MetricsListener::Daemon {
public:
    ~Daemon() { Stop(); }

    // Starts serving on listening, which it then owns, with room for
    // connections at once.
    bool Start(UniqueFd listening, bool ipv6, unsigned connections, MetricsListener* listener)
    {
        wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!wake_.Valid()) {
            return false;
        }
        const unsigned flags = MHD_USE_EPOLL | (ipv6 ? MHD_USE_IPv6 : 0);
        // Port 0 with a listening socket of ours: libmicrohttpd binds nothing.
        daemon_ = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &AnswerRequest, listener, MHD_OPTION_LISTEN_SOCKET,
            listening.Get(), MHD_OPTION_CONNECTION_LIMIT, connections,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
            MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            kConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &NoteConnection, &deadlines_,
            MHD_OPTION_END);
        if (daemon_ == nullptr) {
            return false;
        }
        // libmicrohttpd owns the socket now and closes it when it stops.
        listening.Release();
        const MHD_DaemonInfo* epoll = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
        thread_ = std::thread(&Daemon::Run, this, epoll->epoll_fd);
        return true;
    }

    void Stop()
    {
        if (thread_.joinable()) {
            // An eventfd's count takes this one write whatever came before.
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
            thread_.join();
        }
        if (daemon_ != nullptr) {
            MHD_stop_daemon(daemon_);
            daemon_ = nullptr;
        }
    }

private:
    // libmicrohttpd takes its listening socket out of its epoll set while it
    // is at its connection limit, and puts it back only at the start of a
    // run: a run that closed connections is followed by another at once, or
    // nothing would wake the thread to accept again.
    void Run(int epoll)
    {
        pollfd waits[2] = {{epoll, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        bool again = false;
        for (;;) {
            if (poll(waits, 2, again ? 0 : WaitMs()) < 0 && errno != EINTR) {
                return;
            }
            if (waits[1].revents != 0) {
                return;
            }
            MHD_run(daemon_);
            deadlines_.CloseLate(Clock::now());
            again = deadlines_.TakeClosed();
        }
    }

    // Until libmicrohttpd has work (its idle timeouts among it) or the next
    // deadline comes, whichever is first.
    int WaitMs() const
    {
        const Clock::time_point now = Clock::now();
        int wait = MillisecondsUntil(deadlines_.Next(), now);
        MHD_UNSIGNED_LONG_LONG daemonMs = 0;
        if (MHD_get_timeout(daemon_, &daemonMs) == MHD_YES) {
            const int daemonWait =
                static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(daemonMs, 60000));
            wait = wait < 0 ? daemonWait : std::min(wait, daemonWait);
        }
        return wait;
    }

    MHD_Daemon* daemon_ = nullptr;
    UniqueFd wake_;
    Deadlines deadlines_;
    std::thread thread_;
};

MetricsListener::MetricsListener(Render render) : render_(std::move(render)) {}

MetricsListener::~MetricsListener()
{
    Close();
}

bool MetricsListener::Open(const std::string& endpoint, std::string* error)
{
    OSAL_Inet_Addr address;
    if (!ParseEndpointText(endpoint, &address)) {
        *error = "bad --metrics-listen '" + endpoint + "'";
        return false;
    }
    UniqueFd socket = ListeningSocket(address, error);
    if (!socket.Valid()) {
        return false;
    }
    endpoint_ = EndpointText(WithPort(address, BoundPort(socket.Get())));
    warnings_.clear();
    if (IsWildcard(address)) {
        warnings_.push_back("--metrics-listen " + endpoint +
                            " serves the metrics on every address of this host: give it a "
                            "loopback address or one that only the monitoring network reaches");
    }
    const unsigned connections = ConnectionRoom(DescriptorsInUse(socket.Get()));
    if (connections < kConnectionLimit) {
        warnings_.push_back("the descriptor limit leaves room for " + std::to_string(connections) +
                            " metrics connections at once, not " +
                            std::to_string(kConnectionLimit) + " (ulimit -n, LimitNOFILE=)");
    }
    daemon_ = std::make_unique<Daemon>();
    const bool ipv6 = OSAL_GetAddrFamily(&address) == AF_INET6;
    if (!daemon_->Start(std::move(socket), ipv6, connections, this)) {
        *error = "cannot start the metrics listener on " + endpoint_;
        daemon_.reset();
        return false;
    }
    return true;
}

void MetricsListener::Close()
{
    daemon_.reset();
}
