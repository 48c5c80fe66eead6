// SIGINT, SIGTERM and SIGHUP on POSIX: the signal handler only writes the
// signal's number, one byte, to a pipe (the self-pipe pattern,
// async-signal-safe); a watcher thread reads it and does the rest. SIGPIPE
// keeps its default: a reader that went away ends natwick as it ends any
// program in a pipeline.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cli/interrupt.h"

namespace natwick_cli {
namespace {

// Not a signal's number: the destructor's word to the watcher.
constexpr char kStop = 0;

int g_wakePipe[2] = {-1, -1};

// The signals handled, the status each one ends natwick with, and what each
// one's handler was before.
struct HandledSignal {
    int number;
    int exitStatus;
    bool installed;
    struct sigaction previous;
};
HandledSignal g_signals[] = {{SIGINT, kExitInterrupted, false, {}},
                             {SIGTERM, kExitTerminated, false, {}},
                             {SIGHUP, kExitHungUp, false, {}}};

// The exit status for the signal whose number the watcher read; 0 for none.
int ExitStatusOf(char event)
{
    for (const HandledSignal& handled : g_signals) {
        if (handled.number == event) {
            return handled.exitStatus;
        }
    }
    return 0;
}

void OnSignal(int number)
{
    const int savedErrno = errno;
    const char event = static_cast<char>(number);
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

// Installs OnSignal where the signal is not ignored.
bool Install(HandledSignal* handled)
{
    struct sigaction current {};
    if (sigaction(handled->number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    handled->installed = sigaction(handled->number, &action, &handled->previous) == 0;
    return handled->installed;
}

}  // namespace

InterruptExit::InterruptExit()
{
    // Without two free descriptors or a thread, every signal keeps its default.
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
    for (HandledSignal& handled : g_signals) {
        installed_ |= Install(&handled);
    }
}

InterruptExit::~InterruptExit()
{
    if (!watcher_.joinable()) {
        return;
    }
    for (HandledSignal& handled : g_signals) {
        if (handled.installed) {
            sigaction(handled.number, &handled.previous, nullptr);
            handled.installed = false;
        }
    }
    const char event = kStop;
    while (write(g_wakePipe[1], &event, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    ClosePipe();
}

void InterruptExit::Watch()
{
    for (;;) {
        char event = kStop;
        const ssize_t count = read(g_wakePipe[0], &event, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        const int status = count == 1 ? ExitStatusOf(event) : 0;
        if (status == 0) {
            return;
        }
        EndProgram(status);
    }
}

}  // namespace natwick_cli
