// Helpers for the detection's integration tests: the debug lines as a list,
// the lines that a detection writes, open descriptors and elapsed time.
#pragma once

#include <dirent.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "osal/osal.h"

namespace detect_test {

using Lines = std::vector<std::string>;

// Every debug output call while the object lives, one entry per call.
class DebugLines {
public:
    DebugLines() { OSAL_SetDebugSink(&DebugLines::Collect, this); }
    ~DebugLines() { OSAL_SetDebugSink(nullptr, nullptr); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    const Lines& Get() const { return lines_; }
    void Clear() { lines_.clear(); }

private:
    static void Collect(const char* text, void* context)
    {
        static_cast<DebugLines*>(context)->lines_.emplace_back(text);
    }

    Lines lines_;
};

// The debug lines of the detection, as the library writes them.
const char* const kSendTest1 = "vela: begin send 30001";
const char* const kSendTest2 = "vela: begin send 30003";
const char* const kSendTest3 = "vela: begin send 30001 to the second IP";
const char* const kSendTest4 = "vela: begin send 30005";
const char* const kSocketWrong = "vela: something wrong with the socket\n";
const char* const kReceiveError = "vela: sock error when it is receiving data\n";

inline std::string TimeoutLine(int attempt)
{
    return "vela: timeout for the " + std::to_string(attempt) + " times\n";
}

// The lines of an exchange whose attempts 1 to count all ran out of time.
inline Lines Timeouts(int count = 5)
{
    Lines lines;
    for (int attempt = 1; attempt <= count; ++attempt) {
        lines.push_back(TimeoutLine(attempt));
    }
    return lines;
}

inline Lines Repeated(const std::string& line, int count)
{
    return Lines(static_cast<std::size_t>(count), line);
}

inline Lines Concat(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The number of descriptors this process holds open.
inline int OpenDescriptorCount()
{
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(directory) != nullptr) {
        ++count;
    }
    closedir(directory);
    return count;
}

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double Seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace detect_test
