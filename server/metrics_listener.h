// GET /metrics over HTTP, for a Prometheus server that scrapes natwick-server
// itself: libmicrohttpd answers on a thread of this class, on a listening
// socket that this class binds, and asks a callback for the text at each
// scrape. The callback runs on that thread; it must take no lock a worker
// waits on.
//
// No client holds the endpoint or the stop: a connection carries one request
// and is closed a few seconds after it was accepted whatever it sends, the
// connections are many with a few per address, and Close ends the thread at
// once whatever its connections do (the limits in metrics_listener.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/net/net.h"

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
    // What the operator should hear once it serves, a line each: that it
    // serves on every address of the host (0.0.0.0 or [::]), or that the
    // descriptor limit leaves room for fewer connections than it takes.
    const std::vector<std::string>& Warnings() const { return warnings_; }
    // Stops serving, at once; the destructor does it too.
    void Close();

    // Only the listener's thread calls it: the text for one scrape.
    std::string RenderForScrape() const { return render_(); }

private:
    // libmicrohttpd's daemon, the thread that drives it, and the deadlines.
    class Daemon;

    Render render_;
    std::unique_ptr<Daemon> daemon_;
    std::string endpoint_;
    std::vector<std::string> warnings_;
};
