// A progress line on a terminal while a detection waits: unanswered tests
// keep the library busy for up to about ten seconds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace natwick_cli {

// While the object lives, rewrites "detecting NAT type... Ns" on standard
// error once a second, from a thread of its own; the destructor stops the
// thread and clears the line. Does nothing when not enabled.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Stops the line for good and clears it, with the two columns of the
    // "^C" that a terminal echoes after it; for Ctrl-C, from any thread.
    void ClearForInterrupt();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::size_t shownLength_ = 0;  // the length of the line on screen, 0 when none
    bool running_ = false;         // set once by the constructor
    std::thread thread_;
};

}  // namespace natwick_cli
