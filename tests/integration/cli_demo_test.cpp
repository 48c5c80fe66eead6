// scripts/demo, as `make demo` runs it: a server on the default ports of
// 127.0.0.1 and 127.0.0.2, one detection, the server stopped again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integration/cli_process.h"
#include "support/system_socket.h"

namespace cli_test {
namespace {

bool DefaultPortsFree()
{
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        for (uint16_t port : {3478, 3479}) {
            if (!test_support::UdpSocket(ip, port).IsBound()) {
                return false;
            }
        }
    }
    return true;
}

TEST(Demo, DetectsOpenInternetAndStopsTheServer)
{
    if (!DefaultPortsFree()) {
        GTEST_SKIP() << "another program holds UDP port 3478 or 3479 on loopback";
    }
    const ProcessOutput run = RunProcess({NATWICK_DEMO_SCRIPT, NATWICK_BUILD_DIR});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("NAT type: Open internet (5)\n"
                           "  Peers can reach this host directly.\n"
                           "Public IP: 127.0.0.1\n"
                           "Servers: 127.0.0.1:3478, 127.0.0.2:3478\n"),
              std::string::npos)
        << run.out;
    // The script has stopped its server before exiting: the ports are free again.
    EXPECT_TRUE(DefaultPortsFree());
}

TEST(Demo, FailsClearlyWhenTheServerPortIsTaken)
{
    // Holds the port, or finds it held already by someone else: taken either way.
    const test_support::UdpSocket holder("127.0.0.1", 3478);
    const ProcessOutput run = RunProcess({NATWICK_DEMO_SCRIPT, NATWICK_BUILD_DIR});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out.find("NAT type"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("3478"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("in use"), std::string::npos) << run.err;
}

TEST(Demo, NamesWhatIsMissingInTheBuildDirectory)
{
    const std::vector<std::vector<std::string>> commands = {
        {NATWICK_DEMO_SCRIPT},
        {NATWICK_DEMO_SCRIPT, "/nonexistent/build"},
    };
    for (const std::vector<std::string>& command : commands) {
        const ProcessOutput run = RunProcess(command);
        EXPECT_EQ(run.exitCode, 2) << command.size();
        EXPECT_NE(run.err.find("BUILD_DIR"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace cli_test
