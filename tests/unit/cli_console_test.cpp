// The CLI's console on POSIX: standard output moved around the library's
// call, and whether standard error is a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "console.h"
#include "support/captured_stream.h"

namespace {

using test_support::CapturedStream;

TEST(CliConsole, RedirectedOutputGoesToStderrOrNowhereUntilRestored)
{
    CapturedStream out(STDOUT_FILENO);
    CapturedStream err(STDERR_FILENO);

    std::printf("before ");
    const int toStderr = natwick_cli::RedirectStdout(true);
    ASSERT_GE(toStderr, 0);
    std::printf("to-stderr ");
    natwick_cli::RestoreStdout(toStderr);
    const int discarded = natwick_cli::RedirectStdout(false);
    ASSERT_GE(discarded, 0);
    std::printf("discarded ");
    natwick_cli::RestoreStdout(discarded);
    std::printf("after");

    EXPECT_EQ(out.Finish(), "before after");
    EXPECT_EQ(err.Finish(), "to-stderr ");
}

TEST(CliConsole, StderrOnAPipeIsNoTerminal)
{
    CapturedStream err(STDERR_FILENO);
    EXPECT_FALSE(natwick_cli::StderrIsTerminal());
}

}  // namespace
