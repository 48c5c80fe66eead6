#include "server/metrics_listener.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Prometheus scrapes once every few seconds from one or two servers: a few
// connections are plenty, and none may hold the thread or memory for long.
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kConnectionsPerAddress = 4;
constexpr unsigned kConnectionTimeoutSeconds = 10;
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr int kListenBacklog = 16;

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
    if (allow != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// libmicrohttpd's handler for one request: GET (or HEAD) /metrics gets the
// text, any other path 404, any other method 405. A request body is never
// read: the answer is queued at once and the body discarded.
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

}  // namespace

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
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
    if (OSAL_GetAddrFamily(&address) == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    // Port 0 with a listening socket of ours: libmicrohttpd binds nothing.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &AnswerRequest, this, MHD_OPTION_LISTEN_SOCKET, socket.Get(),
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        *error = "cannot start the metrics listener on " + endpoint_;
        return false;
    }
    // libmicrohttpd owns the socket now and closes it when it stops.
    socket.Release();
    return true;
}

void MetricsListener::Close()
{
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}
