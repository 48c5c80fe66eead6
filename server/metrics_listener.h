// GET /metrics over HTTP, for a Prometheus server that scrapes natwick-server
// itself: libmicrohttpd answers in a thread of its own, on a listening socket
// that this class binds, and asks a callback for the text at each scrape.
// The callback runs on that thread; it must take no lock a worker waits on.
#pragma once

#include <functional>
#include <string>

#include "server/net/net.h"

struct MHD_Daemon;

class MetricsListener {
public:
    // What each GET /metrics answers with: the Prometheus text.
    using Render = std::function<std::string()>;

    explicit MetricsListener(Render render);
    // Stops the thread and closes the socket.
    ~MetricsListener();
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    // Binds "ADDRESS:PORT" (port 0: the system chooses) and starts serving;
    // false with a message naming the address when it cannot.
    bool Open(const std::string& endpoint, std::string* error);
    // The address and port it serves on, as "127.0.0.1:9464" or "[::1]:9464".
    const std::string& Endpoint() const { return endpoint_; }
    // Stops serving; the destructor does it too.
    void Close();

    // Only libmicrohttpd's thread calls it: the text for one scrape.
    std::string RenderForScrape() const { return render_(); }

private:
    Render render_;
    MHD_Daemon* daemon_ = nullptr;
    std::string endpoint_;
};
