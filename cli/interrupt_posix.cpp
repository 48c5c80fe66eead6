// Ctrl-C on POSIX: the signal handler only writes one byte to a pipe (the
// self-pipe pattern, async-signal-safe); a watcher thread reads it and does
// the rest.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "interrupt.h"

namespace natwick_cli {
namespace {

constexpr char kInterrupted = 'i';
constexpr char kStop = 's';

int g_wakePipe[2] = {-1, -1};
struct sigaction g_previousAction;

void OnInterrupt(int)
{
    const int savedErrno = errno;
    const char event = kInterrupted;
    // A full pipe already holds an interrupt; nothing is lost.
    (void)!write(g_wakePipe[1], &event, 1);
    errno = savedErrno;
}

void ClosePipe()
{
    for (int& end : g_wakePipe) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
}

}  // namespace

InterruptExit::InterruptExit()
{
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return;
    }
    // Without two free descriptors or a thread, Ctrl-C keeps its default.
    if (pipe(g_wakePipe) != 0) {
        return;
    }
    for (const int end : g_wakePipe) {
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    fcntl(g_wakePipe[1], F_SETFL, O_NONBLOCK);
    try {
        watcher_ = std::thread(&InterruptExit::Watch, this);
    } catch (const std::system_error&) {
        ClosePipe();
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &g_previousAction);
    installed_ = true;
}

InterruptExit::~InterruptExit()
{
    if (!watcher_.joinable()) {
        return;
    }
    if (installed_) {
        sigaction(SIGINT, &g_previousAction, nullptr);
    }
    const char event = kStop;
    while (write(g_wakePipe[1], &event, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    ClosePipe();
}

void InterruptExit::SetCleanup(std::function<void()> cleanup)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cleanup_ = std::move(cleanup);
}

void InterruptExit::Watch()
{
    for (;;) {
        char event = 0;
        const ssize_t count = read(g_wakePipe[0], &event, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count != 1 || event != kInterrupted) {
            return;
        }
        // Held until the exit: no cleanup can be replaced, nor its owner
        // destroyed, while it runs.
        std::lock_guard<std::mutex> lock(mutex_);
        if (cleanup_) {
            cleanup_();
        }
        _exit(kExitInterrupted);
    }
}

}  // namespace natwick_cli
