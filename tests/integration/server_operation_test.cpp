// The real natwick-server as an operator runs it: the counters on SIGHUP and
// SIGUSR1 while it goes on, detections counted apart from datagrams, the start
// line, time stamps by where stderr goes, --verbose lines and their rate
// limit, and the metrics file in the Prometheus text format.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/server_harness.h"
#include "protocol/framing.h"

namespace {

using namespace server_test;
using test_support::OutputStreams;
using test_support::ProcessResult;
using test_support::RunServerToExit;
using test_support::ServerProcess;
using test_support::StderrKind;
using Clock = std::chrono::steady_clock;

const std::string kServer = NATWICK_SERVER_PATH;
// An upper bound, not a delay: Receive returns as soon as a datagram arrives, so the whole five
// seconds are spent only when an answer is missing.
constexpr int kAnswerTimeoutMs = 5000;
// The length of "2024-06-11T09:30:01.250Z " at the start of a stamped line.
constexpr std::size_t kStampLength = 25;

// Whether line begins with an ISO 8601 UTC stamp to the millisecond and a
// space; fills when (read as UTC) when it does.
bool ReadStamp(const std::string& line, tm* when = nullptr)
{
    // In shape a 'd' stands for a digit and any other character for itself. Its length is that of
    // kStampLength: 10 for the date, 1 for T, 8 for the time, 4 for the fraction, then Z and the
    // space make 25.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    // Checked before the loop, which reads line[i] for every index of shape.
    if (line.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
            return false;
        }
    }
    if (when != nullptr) {
        *when = tm{};
        // The shape check has shown digits at these places, so stoi cannot throw. tm counts years
        // from 1900 and months from 0, so "2024-06" becomes 124 and 5. The milliseconds are left
        // out, since tm has no field for them.
        when->tm_year = std::stoi(line.substr(0, 4)) - 1900;
        when->tm_mon = std::stoi(line.substr(5, 2)) - 1;
        when->tm_mday = std::stoi(line.substr(8, 2));
        when->tm_hour = std::stoi(line.substr(11, 2));
        when->tm_min = std::stoi(line.substr(14, 2));
        when->tm_sec = std::stoi(line.substr(17, 2));
    }
    return true;
}

std::vector<std::string> Arguments(std::vector<std::string> extra)
{
    // Port 0 lets the system choose both ports, so tests that run side by side do not collide. A
    // test therefore has to take the real ports from server.Endpoints() once the server listens.
    std::vector<std::string> arguments = {"--port", "0", "--alt-port", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Sends one request and waits for its answer; false when none comes.
bool Exchange(UdpClient* client, const test_support::ListeningEndpoint& destination,
              uint32_t command, uint32_t sequence)
{
    // One datagram is received and its word at offset 8 must be the sequence just sent. A late
    // answer to an earlier request therefore makes the result false instead of being skipped, and
    // callers give successive requests different sequences to tell them apart.
    client->Send(destination, Request(command, sequence));
    Bytes answer;
    sockaddr_in source{};
    return client->Receive(&answer, &source, kAnswerTimeoutMs) && WordAt(answer, 8) == sequence;
}

// What a detection on an open path sends: each of its tests five times, the
// first two to (A,P), the last two to (B,P).
int RunDetection(UdpClient* client, const ServerProcess& server)
{
    int answered = 0;
    // Each row is a command and the index in server.Endpoints() that it goes to, 0 being (A,P) and
    // 2 being (B,P). Four rows of five copies give the 20 answers that callers expect; since each
    // request waits for its answer, a smaller result tells how many failed.
    const uint32_t tests[4][2] = {{NAT_CMD_MAPPING_REQ, 0},
                                  {NAT_CMD_CHANGE_IP_PORT_REQ, 0},
                                  {NAT_CMD_MAPPING_REQ, 2},
                                  {NAT_CMD_CHANGE_PORT_REQ, 2}};
    for (const auto& test : tests) {
        for (uint32_t copy = 0; copy < 5; ++copy) {
            answered += Exchange(client, server.Endpoints()[test[1]], test[0], copy) ? 1 : 0;
        }
    }
    return answered;
}

std::map<std::string, std::string> CountersAfter(ServerProcess* server, int signal,
                                                 const std::string& label, std::size_t nth)
{
    // The signal is handled in the server's own time, so the line has to be waited for. nth counts
    // the lines with this label since the server's start: a second SIGUSR1 needs 2, because 1
    // would be met at once by the earlier line and the old counters would be read.
    kill(server->Pid(), signal);
    EXPECT_TRUE(server->WaitForErrors("counters (" + label + ")", nth)) << server->Errors();
    return LogFields(LastLineWith(server->Errors(), "counters (" + label + ")"));
}

// With two workers the logged numbers have to be sums over both. A counter missing from the line
// reads as an empty string through the map's operator[], so a renamed field fails its comparison.
TEST(ServerSignals, HangUpAndUserOneLogTheCountersAndTheServerGoesOn)
{
    ServerProcess server(kServer, Arguments({"--workers", "2"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient first("127.5.0.1");
    ASSERT_EQ(RunDetection(&first, server), 20);
    std::map<std::string, std::string> counters = CountersAfter(&server, SIGUSR1, "SIGUSR1", 1);
    EXPECT_EQ(counters["answered"], "20");
    EXPECT_EQ(counters["detections"], "1");
    EXPECT_EQ(counters["rate_limited"], "0");
    EXPECT_EQ(counters["digest"], "0");

    UdpClient second("127.5.0.2");
    ASSERT_EQ(RunDetection(&second, server), 20);
    // Cumulative since the start, not since the last signal.
    counters = CountersAfter(&server, SIGHUP, "SIGHUP", 1);
    EXPECT_EQ(counters["answered"], "40");
    EXPECT_EQ(counters["detections"], "2");
    counters = CountersAfter(&server, SIGUSR1, "SIGUSR1", 2);
    EXPECT_EQ(counters["answered"], "40");

    // Shows that the signals did not stop the server, and makes the totals at the stop differ from
    // the last ones logged: 20 + 20 + 1 = 41 answers.
    ASSERT_TRUE(Exchange(&first, server.Endpoints()[0], NAT_CMD_MAPPING_REQ, 77));
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    counters = LogFields(LastLineWith(result.err, "counters at stop (SIGTERM)"));
    EXPECT_EQ(counters["answered"], "41");
    // The first source asked again within 10 s: the same detection.
    EXPECT_EQ(counters["detections"], "2");
    // The counters are given twice at the stop, as a log line on stderr and as text on stdout, and
    // the two must agree.
    std::map<std::string, uint64_t> stopped = StoppedCounters(result.out);
    EXPECT_EQ(stopped["answered"], 41u);
    EXPECT_EQ(stopped["detections"], 2u);
}

// Three hosts run two detections each and a fourth asks elsewhere, so the datagrams come to 3 * 2
// * 20 + 3 = 123 while the detections stay at 3.
TEST(ServerCounters, CountDetectionsApartFromDatagrams)
{
    ServerProcess server(kServer, Arguments({"--workers", "1"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    int answered = 0;
    for (int host = 1; host <= 3; ++host) {
        UdpClient client("127.6.0." + std::to_string(host));
        answered += RunDetection(&client, server);
        // The same host again at once, from another port: the same detection.
        UdpClient again("127.6.0." + std::to_string(host));
        answered += RunDetection(&again, server);
    }
    // Mapping requests elsewhere than (A,P) begin no detection.
    UdpClient elsewhere("127.6.0.9");
    for (std::size_t endpoint : {1, 2, 3}) {
        answered += Exchange(&elsewhere, server.Endpoints()[endpoint], NAT_CMD_MAPPING_REQ,
                             uint32_t(endpoint))
                        ? 1
                        : 0;
    }
    // Checked before the counters: if an answer had been lost, a wrong number of detections below
    // could not be blamed on the counting.
    EXPECT_EQ(answered, 6 * 20 + 3);
    ProcessResult result = server.Finish(SIGINT);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(StoppedCounters(result.out)["detections"], 3u);
    EXPECT_EQ(StoppedCounters(result.out)["answered"], uint64_t(answered));
}

TEST(ServerLog, StartLineNamesVersionAddressesPortsAndWorkers)
{
    ProcessResult version = RunServerToExit(kServer, {"--version"});
    // rfind with position 0 can match only at the start, so this is a prefix test. It has to hold
    // before the substr below, which throws when the text is shorter than 15 characters.
    ASSERT_EQ(version.out.rfind("natwick-server ", 0), 0u);
    // The prefix "natwick-server " is 15 characters long, and one more, the line feed, is dropped
    // from the end. For "natwick-server 1.2.3\n", 21 characters, this takes 21 - 16 = 5 from
    // position 15: "1.2.3".
    const std::string number = version.out.substr(15, version.out.size() - 16);
    ServerProcess server(kServer, Arguments({"--workers", "3", "--rate-table", "1000"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    ASSERT_TRUE(server.WaitForErrors(" starting: "));
    const std::string line = LastLineWith(server.Errors(), " starting: ");
    // Endpoints 0 and 1 supply the two ports, since both were chosen by the system. The limit of
    // 6000 and the burst of 120 are the server's defaults, as no rate flag is given; the words
    // after the burst depend on whether the kernel took the steering program.
    const std::string expected =
        "natwick-server " + number + " starting: addresses 127.0.0.1 and 127.0.0.2, ports " +
        std::to_string(server.Endpoints()[0].port) + " and " +
        std::to_string(server.Endpoints()[1].port) + ", 3 workers, rate limit 6000 requests/s, " +
        (SteersEachSourceToOneWorker(server.Errors()) ? "burst 120, per source, "
                                                      : "burst 120, per source in each worker, ") +
        "1000 sources per worker";
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    EXPECT_TRUE(ReadStamp(line)) << line;
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

// A time stamp's distance from now in seconds, the stamp read as UTC.
double SecondsFromNow(tm utc)
{
    // timegm reads the fields as UTC whatever the zone of the test process, where mktime would
    // apply the local zone. The result is positive for a stamp later than now.
    return std::difftime(timegm(&utc), std::time(nullptr));
}

// Runs the server with its stderr on a pseudo-terminal, until it listens and
// then until SIGTERM; what reached the terminal.
std::string TerminalErrors(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment)
{
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process. grantpt and unlockpt must both succeed before the other side can be opened by the
    // name that ptsname gives.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return "";
    }
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int out[2];
    if (side < 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no terminal side or pipe";
        return "";
    }
    std::vector<std::string> argv = {kServer};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = test_support::SpawnChild(argv, out[1], side, environment);
    // The parent gives up its copies of the child's ends. While it held the pipe's write end,
    // reading would never meet the end of the stream, and ReadToEnd could not finish before its
    // deadline.
    close(out[1]);
    close(side);
    OutputStreams streams(out[0], terminal);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Four lines on stdout are taken to mean that the server listens, one for each of its four
    // endpoints. When ReadSome returns false the loop ends as well, so the child still gets its
    // SIGTERM below.
    while (std::count(streams.Out().begin(), streams.Out().end(), '\n') < 4 &&
           streams.ReadSome(deadline)) {
    }
    kill(pid, SIGTERM);
    // Read to the end before waiting for the exit: a child blocked on a full pipe or terminal
    // could not terminate. The deadline is the one set before the loop, so start and stop share
    // the same 20 seconds.
    streams.ReadToEnd(deadline);
    EXPECT_EQ(test_support::WaitForExit(pid), 0);
    return streams.Err();
}

struct StampCase {
    // Also the suffix of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    bool terminal;
    std::vector<std::string> flags;
    std::vector<std::string> environment;
    bool stamped;
    // stderr is a pipe that JOURNAL_STREAM names, as under systemd
    bool journal = false;
};

// GoogleTest finds this overload through the argument's type and shows the name in its messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const StampCase& stampCase, std::ostream* out)
{
    *out << stampCase.name;
}

class ServerStamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(ServerStamps, StampEveryLineExactlyWhenTheyShould)
{
    // Whatever the machine's zone, stamps are in UTC.
    std::vector<std::string> environment = GetParam().environment;
    // This zone is two and a half or three and a half hours behind UTC, so a stamp in local time
    // would be at least 9000 seconds off, far beyond the 120 that the check below allows.
    environment.push_back("TZ=America/St_Johns");
    // A row that names JOURNAL_STREAM keeps its own value and the others get an entry here, so
    // that the result depends on the row and not on the session in which the tests run.
    if (std::find_if(environment.begin(), environment.end(), [](const std::string& variable) {
            return variable.rfind("JOURNAL_STREAM=", 0) == 0;
        }) == environment.end()) {
        environment.push_back("JOURNAL_STREAM=");
    }
    const std::vector<std::string> arguments = Arguments(GetParam().flags);
    std::string errors;
    if (GetParam().terminal) {
        errors = TerminalErrors(arguments, environment);
    } else {
        // The readiness check is an EXPECT, so a server that never listens is still finished and
        // its errors reach the checks below. Finish returns the whole of stderr, including what
        // was logged at the stop.
        ServerProcess server(kServer, arguments, environment,
                             GetParam().journal ? StderrKind::kJournal : StderrKind::kPipe);
        EXPECT_TRUE(server.WaitUntilListening()) << server.Errors();
        errors = server.Finish(SIGTERM).err;
    }
    // A terminal turns each line feed into a carriage return and a line feed; Lines takes off
    // both, so one loop serves terminals and pipes. The minimum count matters because the loop
    // would pass silently over an empty log.
    const std::vector<std::string> lines = Lines(errors);
    // The start line and the counters at the stop, at least.
    ASSERT_GE(lines.size(), 2u) << errors;
    for (const std::string& line : lines) {
        // Under the journal each line begins with its priority; the stamp follows it.
        EXPECT_EQ(line.rfind("<6>", 0) == 0, GetParam().journal) << line;
        tm stamp{};
        // For a journal row the three characters "<6>" are cut off first, since ReadStamp accepts
        // a stamp only at the very start.
        const bool stamped = ReadStamp(GetParam().journal ? line.substr(3) : line, &stamp);
        EXPECT_EQ(stamped, GetParam().stamped) << line;
        // A line without a stamp leaves the zeroed tm, whose distance from now means nothing, and
        // a missing stamp was reported just above.
        if (GetParam().stamped && stamped) {
            EXPECT_LT(std::abs(SecondsFromNow(stamp)), 120) << line;
        }
    }
}

// Taken together the rows fix the rule: lines are stamped on a pipe, and not on a terminal or in
// the journal unless --timestamps is given. A JOURNAL_STREAM that does not name this stderr
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Destinations, ServerStamps,
    ::testing::Values(
        StampCase{"Pipe", false, {}, {}, true},
        // A JOURNAL_STREAM that names another stream: stderr is no journal.
        StampCase{
            "PipeWithAnotherStreamsJournalStream", false, {}, {"JOURNAL_STREAM=8:123456"}, true},
        StampCase{
            "PipeWithAJournalStreamThatIsNoNumber", false, {}, {"JOURNAL_STREAM=journal"}, true},
        StampCase{"PipeThatIsTheJournal", false, {}, {}, false, true},
        StampCase{"PipeThatIsTheJournalWithTimestamps", false, {"--timestamps"}, {}, true, true},
        StampCase{"Terminal", true, {}, {}, false},
        StampCase{"TerminalWithTimestamps", true, {"--timestamps"}, {}, true},
        // A desktop session's terminal may export the variable of the
        // session's own journal stream.
        StampCase{"TerminalWithAStrayJournalStream", true, {}, {"JOURNAL_STREAM=8:123456"}, false},
        StampCase{"TerminalWithAStrayJournalStreamAndTimestamps",
                  true,
                  {"--timestamps"},
                  {"JOURNAL_STREAM=8:123456"},
                  true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct RequestLine {
    std::string second;  // the stamp up to its seconds
    std::map<std::string, std::string> fields;
};

TEST(ServerVerbose, LogsEachRequestWithItsSenderCommandAndVerdict)
{
    ServerProcess server(kServer, Arguments({"--workers", "2", "--verbose"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client("127.7.0.1");
    const std::string from = "127.7.0.1:" + std::to_string(client.Port());
    ASSERT_TRUE(Exchange(&client, server.Endpoints()[0], NAT_CMD_MAPPING_REQ, 1));
    ASSERT_TRUE(Exchange(&client, server.Endpoints()[1], NAT_CMD_CHANGE_IP_PORT_REQ, 2));
    ASSERT_TRUE(Exchange(&client, server.Endpoints()[2], NAT_CMD_CHANGE_PORT_REQ, 3));
    Bytes badDigest = Request(NAT_CMD_MAPPING_REQ, 4);
    badDigest[40] ^= 1;
    client.Send(server.Endpoints()[3], badDigest);
    client.Send(server.Endpoints()[3], Bytes(10, 0));
    ASSERT_TRUE(server.WaitForErrors("request from=", 5)) << server.Errors();
    ProcessResult result = server.Finish(SIGTERM);

    struct Expected {
        std::size_t endpoint;
        const char* command;
        const char* verdict;
    };
    const Expected expected[] = {{0, "mapping", "answered"},
                                 {1, "change-ip-port", "answered"},
                                 {2, "change-port", "answered"},
                                 {3, "mapping", "digest"},
                                 {3, "-", "short"}};
    std::vector<std::string> requests;
    for (const std::string& line : Lines(result.err)) {
        if (line.find(" request from=") != std::string::npos) {
            requests.push_back(line);
        }
    }
    ASSERT_EQ(requests.size(), 5u) << result.err;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        EXPECT_TRUE(ReadStamp(requests[i]));
        std::map<std::string, std::string> fields = LogFields(requests[i]);
        EXPECT_EQ(fields["from"], from);
        EXPECT_EQ(fields["to"], server.Endpoints()[expected[i].endpoint].text);
        EXPECT_EQ(fields["protocol"], "natwick");
        EXPECT_EQ(fields["command"], expected[i].command);
        EXPECT_EQ(fields["verdict"], expected[i].verdict);
    }
}

// A flood through --verbose: no more than 10 request lines in any second of
// their stamps, and every request either logged or counted as suppressed.
TEST(ServerVerbose, LogsAtMostTenLinesASecondAndCountsTheRest)
{
    // The request limiter is off so that no request of the flood is dropped: each must be
    // answered, and the limit on log lines is then the one limit at work.
    ServerProcess server(kServer, Arguments({"--workers", "3", "--verbose", "--no-rate-limit"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    // Ten source addresses, so that every worker logs.
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int c = 1; c <= 10; ++c) {
        clients.push_back(std::make_unique<UdpClient>("127.7.1." + std::to_string(c)));
    }
    uint64_t sent = 0;
    // Three bursts with a pause between them longer than a second.
    for (int burst = 0; burst < 3; ++burst) {
        for (uint32_t i = 0; i < 100; ++i, ++sent) {
            // The last digit of i picks the client and the tens pick the endpoint: i = 57 goes
            // from client 7 to endpoint 5 % 4 = 1. Each client thus sends ten requests in a burst
            // and reaches all four endpoints.
            clients[i % 10]->Send(server.Endpoints()[i / 10 % 4], Request(NAT_CMD_MAPPING_REQ, i));
        }
        // The long wait on the first client is also the pause between bursts. Meanwhile the
        // answers to the other nine collect in their own sockets, so 20 ms of quiet is enough for
        // each of those.
        std::size_t answers = ReceiveUntilQuiet(clients[0].get(), 1200).size();
        for (std::size_t c = 1; c < clients.size(); ++c) {
            answers += ReceiveUntilQuiet(clients[c].get(), 20).size();
        }
        EXPECT_EQ(answers, 100u);
    }
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;

    std::map<std::string, int> linesPerSecond;
    uint64_t logged = 0;
    uint64_t suppressed = 0;
    int suppressedLines = 0;
    const std::string suppressedEnd = " lines suppressed";
    for (const std::string& line : Lines(result.err)) {
        ASSERT_TRUE(ReadStamp(line)) << line;
        const std::string text = line.substr(kStampLength);
        if (text.rfind("request from=", 0) == 0) {
            ++logged;
            // The first 19 characters are the stamp up to its seconds, as in
            // "2024-06-11T09:30:01", so lines from the same second share a key whichever worker
            // logged them.
            ++linesPerSecond[line.substr(0, 19)];
        } else if (text.size() > suppressedEnd.size() &&
                   text.compare(text.size() - suppressedEnd.size(), suppressedEnd.size(),
                                suppressedEnd) == 0) {
            // What stands before the ending must be a bare count, as "57" in "57 lines
            // suppressed". It is not empty, since the text is longer than the ending, and the
            // digit check keeps stoull from stopping early at some other character.
            const std::string count = text.substr(0, text.size() - suppressedEnd.size());
            ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << line;
            suppressed += std::stoull(count);
            ++suppressedLines;
        }
    }
    for (const auto& [second, lines] : linesPerSecond) {
        EXPECT_LE(lines, 10) << second;
    }
    // At ten lines a second a burst of 100 leaves a remainder to report, and the pause after it
    // gives the server time to log that before the next burst.
    EXPECT_GE(suppressedLines, 3) << "one after each burst";
    // Nothing may vanish: over three bursts of 100, the lines logged and the suppressed counts
    // have to add up to exactly 300.
    EXPECT_EQ(logged + suppressed, sent) << result.err;
}

// Tells a replaced file from one rewritten in place: writing to a file keeps its inode, while
// renaming a new file over it brings the new one's. The result is 0 when the path cannot be read.
ino_t InodeOf(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Sorted, because readdir gives names in no fixed order and a caller compares the whole list. A
// directory that cannot be opened looks like an empty one.
std::vector<std::string> DirectoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

class ServerMetrics : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be an array of its own and not
        // a pointer to a literal. The metrics file is only named here; creating it is left to the
        // server.
        char pattern[] = "/tmp/natwick-metrics-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = directory_ + "/natwick.prom";
    }
    void TearDown() override
    {
        // The file goes first, since rmdir removes only an empty directory. The results are
        // ignored because some tests never get a file written.
        unlink(path_.c_str());
        rmdir(directory_.c_str());
    }

    std::string directory_;
    std::string path_;
};

TEST_F(ServerMetrics, WritesTheCountersAsPrometheusTextAndReplacesTheFileWhole)
{
    // The interval of one second makes the server rewrite the file while the test runs. The limit
    // of one request a second with a burst of 5 lets the eight requests below produce both
    // verdicts, answered and rate_limited.
    ServerProcess server(
        kServer, Arguments({"--workers", "1", "--metrics-file", path_, "--stats-interval", "1",
                            "--rate-limit", "1", "--rate-burst", "5"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    // Written before the server says it listens.
    std::map<std::string, double> metrics = ParseMetrics(ReadFile(path_));
    EXPECT_EQ(metrics["natwick_requests_total{verdict=\"answered\"}"], 0);
    EXPECT_EQ(metrics["natwick_detections_total"], 0);
    const ino_t firstFile = InodeOf(path_);

    UdpClient client("127.8.0.1");
    for (uint32_t i = 0; i < 8; ++i) {
        client.Send(server.Endpoints()[0], Request(NAT_CMD_MAPPING_REQ, i));
    }
    // The burst of 5, and a refill only if sending took a second.
    const std::size_t passed = ReceiveUntilQuiet(&client, 300).size();
    EXPECT_GE(passed, 5u);
    EXPECT_LT(passed, 8u);
    // Two drops, each followed by a request from the same socket: once its
    // answer is in, the drop before it has been counted.
    UdpClient other("127.8.0.2");
    // A hundred bytes are enough not to count as short, so the datagram is dropped for its content
    // and shows up under the verdict "magic" below.
    other.Send(server.Endpoints()[0], Bytes(100, 0x9e));
    ASSERT_TRUE(Exchange(&other, server.Endpoints()[0], NAT_CMD_MAPPING_REQ, 10));
    other.Send(server.Endpoints()[2], Request(NAT_CMD_RSP, 11));
    ASSERT_TRUE(Exchange(&other, server.Endpoints()[2], NAT_CMD_CHANGE_PORT_REQ, 12));
    // The file is written before its log line, so once the line is there the file holds counters
    // at least as new as the signal.
    kill(server.Pid(), SIGUSR1);
    ASSERT_TRUE(server.WaitForErrors("counters (SIGUSR1)"));
    metrics = ParseMetrics(ReadFile(path_));
    EXPECT_EQ(metrics["natwick_requests_total{verdict=\"answered\"}"], passed + 2);
    EXPECT_EQ(metrics["natwick_requests_total{verdict=\"rate_limited\"}"], 8 - passed);
    // count is used where a series must be absent, because operator[] would insert it with the
    // value 0 and hide the difference between missing and zero.
    EXPECT_EQ(metrics.count("natwick_rate_limited_total"), 0u) << "the verdict label says it";
    EXPECT_EQ(metrics["natwick_requests_total{verdict=\"magic\"}"], 1);
    EXPECT_EQ(metrics["natwick_requests_total{verdict=\"command\"}"], 1);
    // One detection for each of the two sources: both sent mapping requests to endpoint 0, and the
    // repeats from the first source belong to the detection already begun.
    EXPECT_EQ(metrics["natwick_detections_total"], 2);
    EXPECT_EQ(metrics["natwick_source_table_entries"], 2);
    EXPECT_EQ(metrics["natwick_workers"], 1);
    EXPECT_EQ(metrics.count("natwick_build_info{version=\"" NATWICK_TEST_VERSION "\"}"), 1u);
    // The verdicts must cover each datagram once: 8 from the first client and 4 from the other,
    // two dropped and two answered, make 12 however many the limiter let through.
    double total = 0;
    for (const auto& [series, value] : metrics) {
        total += series.rfind("natwick_requests_total{", 0) == 0 ? value : 0;
    }
    EXPECT_EQ(total, 12) << "every datagram under one verdict";
    const double startTime = metrics["natwick_start_time_seconds"];
    EXPECT_LT(std::abs(startTime - static_cast<double>(std::time(nullptr))), 120) << startTime;
    EXPECT_EQ(metrics.count("natwick_uptime_seconds"), 0u);
    // Each round writes a new file in the old one's place, then logs its line.
    const ino_t signalledFile = InodeOf(path_);
    const std::string round = "counters: uptime=";
    // How many rounds have been logged by now depends on how long the test took, so it waits for
    // one more than it counts at this moment.
    ASSERT_TRUE(server.WaitForErrors(round, CountOf(server.Errors(), round) + 1))
        << server.Errors();
    EXPECT_EQ(ParseMetrics(ReadFile(path_))["natwick_start_time_seconds"], startTime);
    EXPECT_NE(InodeOf(path_), signalledFile) << "rewritten in place, not replaced";
    EXPECT_NE(signalledFile, firstFile);
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ParseMetrics(ReadFile(path_))["natwick_requests_total{verdict=\"answered\"}"],
              passed + 2);
    // No temporary file stays behind.
    EXPECT_EQ(DirectoryEntries(directory_), std::vector<std::string>{"natwick.prom"});
#ifdef NATWICK_PROMTOOL
    const std::string check = std::string(NATWICK_PROMTOOL) + " check metrics < " + path_;
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
#endif
}

// The drops that the kernel reports for the server's IPv4 sockets: the last
// column of /proc/net/udp, summed over every socket bound to one of
// endpoints (a worker's shared sockets on one endpoint each have a line).
uint64_t KernelDrops(const std::vector<test_support::ListeningEndpoint>& endpoints)
{
    std::set<std::pair<uint32_t, uint16_t>> bound;
    for (const auto& endpoint : endpoints) {
        in_addr address{};
        EXPECT_EQ(inet_pton(AF_INET, endpoint.host.c_str(), &address), 1) << endpoint.text;
        bound.insert({address.s_addr, endpoint.port});
    }
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    uint64_t drops = 0;
    while (std::getline(table, line)) {
        unsigned address = 0;
        unsigned port = 0;
        // The kernel prints the address as the 32-bit word it holds, in
        // network order, and the port in host order.
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X", &address, &port) != 2 ||
            bound.count({address, static_cast<uint16_t>(port)}) == 0) {
            continue;
        }
        std::istringstream columns(line);
        std::string last;
        for (std::string column; columns >> column;) {
            last = column;
        }
        drops += std::stoull(last);
    }
    return drops;
}

// Waits until the process has stopped (state T in /proc/PID/stat); false
// when it does not within two seconds.
bool WaitUntilStopped(pid_t pid)
{
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(')');
        if (end != std::string::npos && stat.compare(end, 3, ") T") == 0) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// A server that stands still (SIGSTOP) while a burst fills its receive
// buffers: what the kernel dropped shows in the metrics, in the SIGUSR1 and
// stop lines and on stdout, equal to what the kernel reports for the sockets.
TEST_F(ServerMetrics, CountsTheDatagramsThatTheKernelDroppedAtTheSockets)
{
    constexpr uint32_t kBurst = 30000;
    ServerProcess server(kServer,
                         Arguments({"--workers", "1", "--metrics-file", path_, "--no-rate-limit"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    EXPECT_EQ(ParseMetrics(ReadFile(path_))["natwick_receive_drops_total"], 0);
    const uint64_t before = KernelDrops(server.Endpoints());
    ASSERT_EQ(before, 0u) << "fresh sockets";

    kill(server.Pid(), SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(server.Pid()));
    UdpClient client("127.8.1.1");
    for (uint32_t i = 0; i < kBurst; ++i) {
        client.Send(server.Endpoints()[0], Request(NAT_CMD_MAPPING_REQ, i));
    }
    kill(server.Pid(), SIGCONT);
    const uint64_t kernel = KernelDrops(server.Endpoints());
    EXPECT_GT(kernel, 0u) << "the burst overflowed no receive buffer";
    EXPECT_LT(kernel, kBurst);

    std::map<std::string, std::string> counters = CountersAfter(&server, SIGUSR1, "SIGUSR1", 1);
    EXPECT_EQ(counters["receive_drops"], std::to_string(kernel));
    EXPECT_EQ(ParseMetrics(ReadFile(path_))["natwick_receive_drops_total"], kernel);
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    counters = LogFields(LastLineWith(result.err, "counters at stop (SIGTERM)"));
    EXPECT_EQ(counters["receive_drops"], std::to_string(kernel));
    const std::map<std::string, uint64_t> stopped = StoppedCounters(result.out);
    EXPECT_EQ(stopped.at("receive_drops"), kernel);
    // What the kernel kept, the worker took: nothing is counted twice.
    EXPECT_LE(stopped.at("answered") + kernel, kBurst);
    std::printf("burst of %u while stopped: kernel dropped %llu, answered %llu\n", kBurst,
                static_cast<unsigned long long>(kernel),
                static_cast<unsigned long long>(stopped.at("answered")));
}

// The fields of /proc/PID/stat after the command's name: the first is the
// state, field 3 of proc(5).
std::vector<std::string> StatFieldsOf(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream words(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string word; words >> word;) {
        fields.push_back(word);
    }
    return fields;
}

// The soft limit of open files that /proc/PID/limits gives.
double SoftFileLimitOf(pid_t pid)
{
    std::istringstream limits(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            return std::stod(line.substr(std::strlen("Max open files")));
        }
    }
    return -1;
}

// The process's figures from /proc, as the server's own account of itself
// gives them: what the test reads itself a moment later.
TEST_F(ServerMetrics, GivesTheProcessFiguresFromProc)
{
    ServerProcess server(kServer, Arguments({"--workers", "3", "--metrics-file", path_}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    UdpClient client("127.8.2.1");
    ASSERT_EQ(RunDetection(&client, server), 20);
    kill(server.Pid(), SIGUSR1);
    ASSERT_TRUE(server.WaitForErrors("counters (SIGUSR1)"));
    std::map<std::string, double> metrics = ParseMetrics(ReadFile(path_));
    // Idle now: it holds what it held while it wrote the file.
    EXPECT_EQ(metrics["process_open_fds"],
              static_cast<double>(
                  DirectoryEntries("/proc/" + std::to_string(server.Pid()) + "/fd").size()));
    EXPECT_GE(metrics["process_open_fds"], 3 * 4 + 3) << "four sockets a worker, stdio";
    EXPECT_EQ(metrics["process_max_fds"], SoftFileLimitOf(server.Pid()));
    const std::vector<std::string> fields = StatFieldsOf(server.Pid());
    ASSERT_GT(fields.size(), 21u);
    // proc(5): utime 14 and stime 15 in clock ticks, rss 24 in pages.
    const double cpu = static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
                       static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LE(metrics["process_cpu_seconds_total"], cpu + 1e-9);
    EXPECT_GE(metrics["process_cpu_seconds_total"], 0);
    const double resident =
        static_cast<double>(std::stoull(fields[21])) * static_cast<double>(sysconf(_SC_PAGESIZE));
    EXPECT_GT(metrics["process_resident_memory_bytes"], 0.8 * resident);
    EXPECT_LT(metrics["process_resident_memory_bytes"], 1.25 * resident);
    // The start that the server recorded: /proc/stat, with the boot time
    // that /proc/PID/stat's start counts from, may be hidden from it.
    EXPECT_EQ(metrics["process_start_time_seconds"], metrics["natwick_start_time_seconds"]);
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
#ifdef NATWICK_PROMTOOL
    const std::string check = std::string(NATWICK_PROMTOOL) + " check metrics < " + path_;
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
#endif
}

// The bounds that the flags set, as gauges beside what they bound.
struct LimitsCase {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, double> gauges;  // -1: no such series
};

class ServerMetricsLimits : public ServerMetrics,
                            public ::testing::WithParamInterface<LimitsCase> {};

TEST_P(ServerMetricsLimits, GivesTheConfiguredLimitsAsGauges)
{
    std::vector<std::string> flags = {"--metrics-file", path_};
    flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
    ServerProcess server(kServer, Arguments(flags));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.Errors();
    std::map<std::string, double> metrics = ParseMetrics(ReadFile(path_));
    for (const auto& [series, value] : GetParam().gauges) {
        if (value < 0) {
            EXPECT_EQ(metrics.count(series), 0u) << series;
        } else {
            EXPECT_EQ(metrics.count(series), 1u) << series;
            EXPECT_EQ(metrics[series], value) << series;
        }
    }
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ServerMetricsLimits,
    ::testing::Values(LimitsCase{"Given",
                                 {"--workers", "2", "--rate-limit", "500", "--rate-burst", "50",
                                  "--rate-table", "1000", "--max-pending", "100",
                                  "--max-pending-per-source", "7", "--max-pending-per-prefix", "20",
                                  "--max-delay", "30"},
                                 {{"natwick_rate_limit_requests_per_second", 500},
                                  {"natwick_rate_limit_burst", 50},
                                  {"natwick_source_table_max_entries", 2000},
                                  {"natwick_delayed_answers_max_pending", 100},
                                  {"natwick_delayed_answers_max_pending_per_source", 7},
                                  {"natwick_delayed_answers_max_pending_per_prefix", 20},
                                  {"natwick_delayed_requests_max_delay_seconds", 30},
                                  {"natwick_workers", 2}}},
                      // Each worker takes 33 of the 100, and a source meets one worker.
                      LimitsCase{"SharedOutAmongWorkersWithoutRateLimit",
                                 {"--workers", "3", "--no-rate-limit", "--max-pending", "100"},
                                 {{"natwick_rate_limit_requests_per_second", -1},
                                  {"natwick_rate_limit_burst", -1},
                                  {"natwick_source_table_max_entries", 3 * 65536},
                                  {"natwick_delayed_answers_max_pending", 99},
                                  {"natwick_delayed_answers_max_pending_per_source", 33},
                                  {"natwick_delayed_answers_max_pending_per_prefix", 33},
                                  {"natwick_delayed_requests_max_delay_seconds", 600},
                                  {"natwick_workers", 3}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The parent directory does not exist, so the first write fails. Since that write comes before the
// server listens, no "listening on" may appear on stdout.
TEST_F(ServerMetrics, ExitsWithStatusThreeWhenTheFileCannotBeWritten)
{
    const std::string missing = directory_ + "/no-such-directory/natwick.prom";
    ProcessResult result = RunServerToExit(kServer, Arguments({"--metrics-file", missing}));
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(
        result.err.find("cannot write the metrics file " + missing + ": No such file or directory"),
        std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("listening on"), std::string::npos) << result.out;
}

// What the metrics file's path may name besides a regular file, each made
// in the test's own directory, with a way to tell that it is still what it
// was.
struct TargetCase {
    // Also selects the branch in MakeTarget and names the test. A new row needs a branch there,
    // because a name that matches none is made a symbolic link.
    const char* name;
    bool refused;      // a refused kind; otherwise replaced like a file
    const char* kind;  // as the message names it
};

void PrintTo(const TargetCase& targetCase, std::ostream* out)
{
    *out << targetCase.name;
}

// Joins the fixture with WithParamInterface rather than TestWithParam, which would bring in a
// second ::testing::Test base beside the one from ServerMetrics.
class ServerMetricsTarget : public ServerMetrics, public ::testing::WithParamInterface<TargetCase> {
protected:
    // Puts the kind of target at path_; false (with the test skipped) when
    // this process cannot make it.
    bool MakeTarget()
    {
        const std::string name = GetParam().name;
        if (name == "Directory") {
            return mkdir(path_.c_str(), 0755) == 0;
        }
        if (name == "Fifo") {
            return mkfifo(path_.c_str(), 0644) == 0;
        }
        if (name == "CharacterDevice") {
            // The numbers of /dev/null, in a directory of the test's own.
            return mknod(path_.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        }
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the link is made. Later checks read it back to see whether the server wrote
        // through the link.
        std::ofstream(linkTarget()) << "kept\n";
        return symlink(linkTarget().c_str(), path_.c_str()) == 0;
    }
    std::string linkTarget() const { return directory_ + "/elsewhere"; }
    // The target's type and device numbers, or the symbolic link's target's text.
    std::string Identity() const
    {
        // lstat looks at the link itself where stat would follow it. The inode in the result below
        // also reveals a target that was removed and made again as the same kind.
        struct stat status {};
        if (lstat(path_.c_str(), &status) != 0) {
            return "missing";
        }
        if (S_ISLNK(status.st_mode)) {
            return "link to " + ReadFile(linkTarget());
        }
        return std::to_string(status.st_mode & S_IFMT) + " " + std::to_string(status.st_rdev) +
               " " + std::to_string(status.st_ino);
    }
    void TearDown() override
    {
        // unlink does not remove a directory, so that kind needs rmdir; on the other kinds it
        // fails and the base class unlinks them. The link's target must be gone before the base
        // class removes the directory.
        rmdir(path_.c_str());
        unlink(linkTarget().c_str());
        ServerMetrics::TearDown();
    }
};

TEST_P(ServerMetricsTarget, RefusesAnythingButAFileOrALinkAtStart)
{
    if (std::string(GetParam().name) == "CharacterDevice" && geteuid() != 0) {
        GTEST_SKIP() << "mknod needs root";
    }
    ASSERT_TRUE(MakeTarget()) << std::strerror(errno);
    const std::string before = Identity();
    ServerProcess server(kServer, Arguments({"--workers", "1", "--metrics-file", path_}));
    if (GetParam().refused) {
        // No signal is sent: a server that refuses its metrics file has to exit by itself, with
        // status 3.
        const ProcessResult result = server.Finish(0);
        EXPECT_EQ(result.exitCode, 3) << result.err;
        EXPECT_NE(result.err.find("refusing to replace the metrics file " + path_ + ": it is " +
                                  GetParam().kind + ", not a regular file"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("listening on"), std::string::npos);
        EXPECT_EQ(Identity(), before) << "the target is untouched";
        return;
    }
    // A symbolic link is replaced itself; what it points to stays as it was.
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    EXPECT_EQ(ReadFile(linkTarget()), "kept\n");
    struct stat status {};
    ASSERT_EQ(lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_NE(ReadFile(path_).find("natwick_requests_total"), std::string::npos);
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

// Here the server starts with an ordinary file, which is swapped for the target while it runs. The
// refusal that ends a start must now be no more than a logged error.
TEST_P(ServerMetricsTarget, RefusesItAtARewriteLogsItAndGoesOn)
{
    if (std::string(GetParam().name) == "CharacterDevice" && geteuid() != 0) {
        GTEST_SKIP() << "mknod needs root";
    }
    ServerProcess server(kServer, Arguments({"--workers", "1", "--metrics-file", path_}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    // The server's own file has to go first, since mkdir, mkfifo, mknod and symlink all fail on a
    // path that exists.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_TRUE(MakeTarget()) << std::strerror(errno);
    const std::string before = Identity();
    kill(server.Pid(), SIGHUP);
    ASSERT_TRUE(server.WaitForErrors("counters (SIGHUP)")) << server.Errors();
    const std::string refusal = "refusing to replace the metrics file " + path_ + ": it is " +
                                std::string(GetParam().kind) + ", not a regular file";
    if (GetParam().refused) {
        EXPECT_NE(server.Errors().find(refusal), std::string::npos) << server.Errors();
        EXPECT_EQ(Identity(), before) << "the target is untouched";
    } else {
        EXPECT_EQ(server.Errors().find("refusing"), std::string::npos) << server.Errors();
        EXPECT_EQ(ReadFile(linkTarget()), "kept\n");
        struct stat status {};
        ASSERT_EQ(lstat(path_.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
    }
    // It goes on answering, and logs the failure once, not at every round.
    UdpClient client("127.8.1.1");
    EXPECT_TRUE(Exchange(&client, server.Endpoints()[0], NAT_CMD_MAPPING_REQ, 1));
    // A second round against the same target, so that the count below can tell one refusal logged
    // in all from one logged each time.
    kill(server.Pid(), SIGUSR1);
    ASSERT_TRUE(server.WaitForErrors("counters (SIGUSR1)")) << server.Errors();
    if (GetParam().refused) {
        EXPECT_EQ(Identity(), before) << "still untouched after another round";
    }
    EXPECT_EQ(CountOf(server.Errors(), "refusing to replace"), GetParam().refused ? 1u : 0u);
    // A refused target is alone in the directory. In the link's case there are two entries, the
    // new regular file and the file that the link pointed to.
    EXPECT_EQ(DirectoryEntries(directory_).size(), GetParam().refused ? 1u : 2u)
        << "no temporary file stays behind";
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerMetricsTarget,
                         ::testing::Values(TargetCase{"Directory", true, "a directory"},
                                           TargetCase{"Fifo", true, "a FIFO"},
                                           TargetCase{"CharacterDevice", true,
                                                      "a character device"},
                                           TargetCase{"SymbolicLink", false, ""}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
