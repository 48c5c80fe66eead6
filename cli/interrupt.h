// Ctrl-C, SIGTERM and SIGHUP. The library's detection cannot be cancelled,
// so an interrupt ends natwick at once, with status 130 (SIGINT, Ctrl-C),
// 143 (SIGTERM) or 129 (SIGHUP: the terminal or the session went away),
// 128 plus the signal's number as shells report a program ended by it; what
// is on the terminal is tidied first, and in JSON mode the one object is
// printed.
// interrupt_posix.cpp and interrupt_win32.cpp hold the platform sides.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace natwick_cli {

constexpr int kExitInterrupted = 130;
constexpr int kExitTerminated = 143;
constexpr int kExitHungUp = 129;  // POSIX only: Windows has no SIGHUP

// While the object lives, SIGINT ends the program with kExitInterrupted,
// SIGTERM with kExitTerminated and SIGHUP with kExitHungUp, after the
// cleanup set at that moment has run. The cleanup runs on a thread of the
// object's own (on Windows, the console's handler thread), never in a signal
// handler. Where a signal was ignored when natwick started (a background
// job, nohup), it stays ignored. At most one object at a time.
class InterruptExit {
public:
    InterruptExit();
    ~InterruptExit();
    InterruptExit(const InterruptExit&) = delete;
    InterruptExit& operator=(const InterruptExit&) = delete;

    // Sets the cleanup (an empty function for none) and gives back the one
    // it replaces. Once it returns, the replaced cleanup no longer runs (if
    // one runs now, the program ends in it).
    std::function<void()> SetCleanup(std::function<void()> cleanup);

    // Runs output, the program's last words, with no cleanup able to run
    // meanwhile or after: an interrupt then only ends the program, once
    // output has returned. output flushes what it writes.
    void Conclude(const std::function<void()>& output);

    // The platform's side of an interrupt: waits for one (POSIX, on the
    // watcher thread) or is called on it (Windows, on the console's handler
    // thread), and ends the program through EndProgram.
    void Watch();

private:
    // Runs the cleanup unless the program has concluded, and exits with status.
    [[noreturn]] void EndProgram(int status);

    std::mutex mutex_;
    std::function<void()> cleanup_;
    bool concluded_ = false;
    bool installed_ = false;
    std::thread watcher_;
};

// Sets a cleanup for its own lifetime, and puts back the one it replaced.
class InterruptCleanup {
public:
    InterruptCleanup(InterruptExit* interrupt, std::function<void()> cleanup)
        : interrupt_(interrupt), replaced_(interrupt->SetCleanup(std::move(cleanup)))
    {
    }
    ~InterruptCleanup() { interrupt_->SetCleanup(std::move(replaced_)); }
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    InterruptExit* interrupt_;
    std::function<void()> replaced_;
};

}  // namespace natwick_cli
