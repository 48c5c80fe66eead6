// Ctrl-C. The library's detection cannot be cancelled, so an interrupt ends
// natwick at once, with status 130 as shells report an interrupted program;
// what is on the terminal is tidied first. interrupt_posix.cpp and
// interrupt_win32.cpp hold the platform sides.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace natwick_cli {

constexpr int kExitInterrupted = 130;

// While the object lives, SIGINT ends the program with kExitInterrupted,
// after the cleanup set at that moment has run. The cleanup runs on a thread
// of the object's own, never in a signal handler. Where SIGINT was ignored
// when natwick started (a background job), it stays ignored. At most one
// object at a time.
class InterruptExit {
public:
    InterruptExit();
    ~InterruptExit();
    InterruptExit(const InterruptExit&) = delete;
    InterruptExit& operator=(const InterruptExit&) = delete;

    // Sets the cleanup; an empty function for none. Once it returns, an
    // earlier cleanup no longer runs (if one runs now, the program ends in it).
    void SetCleanup(std::function<void()> cleanup);

    // The platform's side of an interrupt: waits for it (POSIX, on the
    // watcher thread) or is called on it (Windows, on the console's handler
    // thread), runs the cleanup and ends the program.
    void Watch();

private:
    std::mutex mutex_;
    std::function<void()> cleanup_;
    bool installed_ = false;
    std::thread watcher_;
};

// Sets a cleanup for its own lifetime.
class InterruptCleanup {
public:
    InterruptCleanup(InterruptExit* interrupt, std::function<void()> cleanup)
        : interrupt_(interrupt)
    {
        interrupt_->SetCleanup(std::move(cleanup));
    }
    ~InterruptCleanup() { interrupt_->SetCleanup(nullptr); }
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    InterruptExit* interrupt_;
};

}  // namespace natwick_cli
