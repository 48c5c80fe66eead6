// Points a standard stream of this process at a pipe for a test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace test_support {

// Points a standard stream at a pipe for a test and reads what reached it.
class CapturedStream {
public:
    explicit CapturedStream(int stream) : stream_(stream), saved_(dup(stream))
    {
        int ends[2] = {-1, -1};
        if (pipe(ends) == 0) {
            readEnd_ = ends[0];
            dup2(ends[1], stream_);
            close(ends[1]);
        }
    }
    ~CapturedStream()
    {
        Restore();
        if (readEnd_ >= 0) {
            close(readEnd_);
        }
    }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    // Ends the capture and returns everything written to the stream.
    std::string Finish()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        Restore();
        std::string text;
        char chunk[256];
        ssize_t got = 0;
        while ((got = read(readEnd_, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    void Restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, stream_);
            close(saved_);
            saved_ = -1;
        }
    }

    int stream_;
    int saved_;
    int readEnd_ = -1;
};

}  // namespace test_support
