// The CLI's console on POSIX: standard output moved around the library's
// call, and whether standard error is a terminal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/console.h"
#include "support/captured_stream.h"

namespace {

using test_support::CapturedStream;

TEST(CliConsole, RedirectedOutputGoesToStderrOrNowhereUntilRestored)
{
    CapturedStream out(STDOUT_FILENO);
    CapturedStream err(STDERR_FILENO);

    std::string error;
    std::printf("before ");
    const int toStderr = natwick_cli::RedirectStdout(true, &error);
    ASSERT_GE(toStderr, 0) << error;
    std::printf("to-stderr ");
    natwick_cli::RestoreStdout(toStderr);
    const int discarded = natwick_cli::RedirectStdout(false, &error);
    ASSERT_GE(discarded, 0) << error;
    std::printf("discarded ");
    natwick_cli::RestoreStdout(discarded);
    std::printf("after");

    EXPECT_EQ(out.Finish(), "before after");
    EXPECT_EQ(err.Finish(), "to-stderr ");
}

// Lowers the limit on open descriptors to the lowest free one, so that no
// new descriptor can be had, and restores it on the way out.
class NoFreeDescriptor {
public:
    NoFreeDescriptor()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = dup(STDIN_FILENO);
        close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        lowered_ = lowestFree >= 0 && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

    bool Lowered() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

// Both targets need a copy of standard output, the discarding one /dev/null
// as well: without a free descriptor, standard output stays where it was and
// the reason is given.
TEST(CliConsole, WithoutAFreeDescriptorOutputStaysAndTheReasonIsGiven)
{
    CapturedStream out(STDOUT_FILENO);
    for (const bool toStderr : {true, false}) {
        std::string error;
        int token = 0;
        {
            const NoFreeDescriptor exhausted;
            ASSERT_TRUE(exhausted.Lowered());
            token = natwick_cli::RedirectStdout(toStderr, &error);
        }
        EXPECT_EQ(token, -1);
        EXPECT_NE(error.find("Too many open files"), std::string::npos) << error;
        natwick_cli::RestoreStdout(token);
        std::printf("still here %d ", toStderr ? 1 : 0);
    }
    EXPECT_EQ(out.Finish(), "still here 1 still here 0 ");
}

TEST(CliConsole, StderrOnAPipeIsNoTerminal)
{
    CapturedStream err(STDERR_FILENO);
    EXPECT_FALSE(natwick_cli::StderrIsTerminal());
}

}  // namespace
