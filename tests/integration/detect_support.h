// Helpers for the detection's integration tests: a detection against the
// scripted responder, the debug lines that it writes, open descriptors and
// elapsed time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "integration/scripted_responder.h"
#include "natwick.h"
#include "support/system_socket.h"

namespace detect_test {

using Lines = std::vector<std::string>;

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

// The standard output of a detection whose second server is 127.0.0.2.
const char* const kInformationLine = "stunIP2(127.0.0.2) ip(127.0.0.2):ai_family is 2\n";

// The public address text that Stun_GetNATIP hands out now.
inline std::string NatIp()
{
    char* natIp = nullptr;
    Stun_GetNATIP(&natIp);
    return natIp;
}

// Stun_GetNATType from localIp against the responder's first address and
// port P and server2Ip:P, with standard output captured into capturedStdout.
inline int32_t DetectAgainst(const scripted::ScriptedResponder& responder, int32_t* natType,
                             std::string* capturedStdout, const char* localIp = "127.0.0.1",
                             const char* server2Ip = "127.0.0.2")
{
    using scripted::Endpoint;
    testing::internal::CaptureStdout();
    const int32_t status = Stun_GetNATType(localIp, responder.Address(Endpoint::kPrimary),
                                           responder.Port(Endpoint::kPrimary), server2Ip,
                                           responder.Port(Endpoint::kSecondary), natType);
    *capturedStdout = testing::internal::GetCapturedStdout();
    return status;
}

// The number of sockets this process holds open (descriptors on POSIX,
// handles on Windows). Other descriptors are left out: a sanitizer's runtime
// opens and closes pipes on threads of its own while a test counts.
inline int OpenDescriptorCount()
{
    return test_support::OpenHandleCount();
}

// The number of open descriptors once it has come back to expected, or as it
// stands after two seconds. A detection closes its socket before it returns,
// but the responder may still be answering the request's other copies, and
// Wine holds a handle open for a moment while it does; a leak never comes
// back.
inline int DescriptorCountBackTo(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int count = OpenDescriptorCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = OpenDescriptorCount();
    }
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
