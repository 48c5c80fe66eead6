/*
 * Draws a seconds counter on standard error from a worker thread and erases it when the detection
 * ends or is interrupted. The mutex covers the stop flag, the drawn length and the printing, so
 * once either path has set the flag the worker draws nothing more. The condition variable ends the
 * worker's wait early, so stopping does not cost the rest of a second.
 */
#include "cli/progress.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

namespace natwick_cli {

ProgressLine::ProgressLine(bool enabled)
{
    if (!enabled) {
        return;
    }
    try {
        thread_ = std::thread(&ProgressLine::Run, this);
    } catch (const std::system_error&) {
        return;  // no thread to spare: the detection runs without the line
    }
    running_ = true;
}

ProgressLine::~ProgressLine()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // 0 when nothing was drawn yet or ClearForInterrupt has already erased the line.
    if (shownLength_ > 0) {
        const std::string blank(shownLength_, ' ');
        std::fprintf(stderr, "\r%s\r", blank.c_str());
        std::fflush(stderr);
    }
}

void ProgressLine::ClearForInterrupt()
{
    if (!running_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    const std::string blank(shownLength_ + 2, ' ');
    std::fprintf(stderr, "\r%s\r", blank.c_str());
    std::fflush(stderr);
    shownLength_ = 0;
    wake_.notify_one();
}

void ProgressLine::Run()
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // The first line appears after a second: an answered detection is done
    // long before, and its terminal stays untouched.
    for (int seconds = 1;; ++seconds) {
        // Counted from start, so slow printing does not add up to drift.
        const auto due = start + std::chrono::seconds(seconds);
        if (wake_.wait_until(lock, due, [this] { return stopping_; })) {
            return;
        }
        const std::string line = "detecting NAT type... " + std::to_string(seconds) + "s";
        std::fprintf(stderr, "\r%s", line.c_str());
        std::fflush(stderr);
        shownLength_ = line.size();
    }
}

}  // namespace natwick_cli
