// The real natwick-server as systemd and Prometheus meet it: readiness and
// the stop told through NOTIFY_SOCKET, the watchdog fed only while every
// worker makes progress, priorities on each line when stderr is
// the journal, GET /metrics over HTTP with its bounds, and as many workers by
// default as the cores the process may run on.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "address_text.h"
#include "integration/server_harness.h"
#include "osal_record.h"
#include "protocol/framing.h"
#include "unique_fd.h"

namespace {

using namespace server_test;
using test_support::ListeningEndpoint;
using test_support::ProcessResult;
using test_support::ServerProcess;
using test_support::StderrKind;

const std::string kServer = NATWICK_SERVER_PATH;
constexpr int kAnswerTimeoutMs = 5000;

// Port 0 asks for any free port, so runs cannot collide on fixed numbers; the tests take the real
// ports from what the server reports.
std::vector<std::string> Arguments(std::vector<std::string> extra)
{
    std::vector<std::string> arguments = {"--port", "0", "--alt-port", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Sends one mapping request and reads a single datagram back. True needs an answer within the
// timeout whose word at offset 8 repeats the sequence, so a late or stray answer makes it false
// instead of being skipped.
bool Exchange(UdpClient* client, const ListeningEndpoint& destination, uint32_t sequence)
{
    client->Send(destination, Request(NAT_CMD_MAPPING_REQ, sequence));
    Bytes answer;
    sockaddr_in source{};
    return client->Receive(&answer, &source, kAnswerTimeoutMs) && WordAt(answer, 8) == sequence;
}

// The text without the samples of the process's own figures (CPU time,
// memory, descriptors), which are read anew for each text: a scrape holds
// one descriptor more than a write of the file, its connection's.
std::string WithoutProcessSamples(const std::string& text)
{
    std::string kept;
    for (const std::string& line : Lines(text)) {
        if (line.rfind("process_", 0) != 0 || line.rfind("process_start_time_seconds ", 0) == 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

// A directory of the test's own, removed with what it holds.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        // mkdtemp writes the unique name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal. On failure path_ stays empty, which callers can see
        // through Path().
        char pattern[] = "/tmp/natwick-service-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~TemporaryDirectory()
    {
        const std::string command = "rm -rf '" + path_ + "'";
        // The emptiness test comes first, so no command runs when the directory was never made.
        if (!path_.empty() && std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// --- Readiness ----------------------------------------------------------------

// The datagram socket that systemd would hold for a Type=notify service.
class NotifySocket {
public:
    // Binding creates the socket file, so the object must exist before the server that is given
    // its path. The directory that holds it must be declared earlier, so that it is removed only
    // after this socket has closed.
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf keeps the text inside sun_path and ended by a zero; the path used here,
        // /tmp/natwick-service-XXXXXX/notify, has 34 characters.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (!fd_.Valid() ||
            bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot bind " << path << ": " << std::strerror(errno);
        }
    }
    // One message, or "" when none comes within timeoutMs.
    std::string Receive(int timeoutMs)
    {
        pollfd wait = {fd_.Get(), POLLIN, 0};
        // A timeout (0) and a poll error (-1) both give "".
        if (poll(&wait, 1, timeoutMs) != 1) {
            return "";
        }
        char message[4096];
        // A datagram socket hands over one whole message per recv, so two notifications are never
        // joined and the lines of one message stay together.
        const ssize_t length = recv(fd_.Get(), message, sizeof message, 0);
        return length > 0 ? std::string(message, static_cast<std::size_t>(length)) : "";
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
};

// The endpoints that a "STATUS=listening on A, B, C, D; ..." line names.
std::vector<ListeningEndpoint> StatusEndpoints(const std::string& status)
{
    std::vector<ListeningEndpoint> endpoints;
    const std::string prefix = "STATUS=listening on ";
    if (status.rfind(prefix, 0) != 0) {
        return endpoints;
    }
    // The list runs from behind the prefix to the ';'. Without a ';' the count is huge and substr
    // stops at the end of the text.
    std::string list = status.substr(prefix.size(), status.find(';') - prefix.size());
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        ListeningEndpoint endpoint;
        // The items after the first begin with the space that followed the comma. The comparison
        // yields 1 or 0, which drops exactly that space: " B" becomes "B", while "A" stays whole.
        // Items that do not parse are left out, so callers have to check the count.
        if (test_support::ParseListeningLine("listening on " + item.substr(item[0] == ' '),
                                             &endpoint)) {
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

// Follows one server through its whole life on the notify socket: a two-line ready message,
// silence while it runs, then one stop message. The endpoints in the ready message are tried
// before stderr is looked at, and compared with the listening lines afterwards.
TEST(ServerReadiness, TellsSystemdOnlyOnceEverySocketAnswersAndWhenItStops)
{
    TemporaryDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    NotifySocket notify(directory.Path() + "/notify");
    ServerProcess server(kServer, Arguments({"--workers", "2", "--metrics-listen", "127.0.0.1:0"}),
                         {"NOTIFY_SOCKET=" + notify.Path()});
    // Nothing is read from the server before READY=1 arrives: whatever the
    // message names must answer at once.
    const std::string ready = notify.Receive(20000);
    const std::vector<std::string> lines = Lines(ready);
    // Both lines must come in the same datagram; a separate STATUS message would leave only one
    // line here.
    ASSERT_EQ(lines.size(), 2u) << ready;
    EXPECT_EQ(lines[0], "READY=1");
    const std::vector<ListeningEndpoint> endpoints = StatusEndpoints(lines[1]);
    ASSERT_EQ(endpoints.size(), 4u) << lines[1];
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        UdpClient client("127.61.0." + std::to_string(i + 1));
        EXPECT_TRUE(Exchange(&client, endpoints[i], static_cast<uint32_t>(i))) << endpoints[i].text;
    }
    const std::string metrics = " metrics at http://127.0.0.1:";
    EXPECT_NE(lines[1].find(";" + metrics), std::string::npos) << lines[1];

    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        // The order counts too: the status line must name the endpoints in the order of the
        // listening lines.
        EXPECT_EQ(endpoints[i].text, server.Endpoints()[i].text);
    }
    EXPECT_EQ(notify.Receive(100), "") << "one READY=1, nothing else while it runs";
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The message can be read after the server has exited, because a datagram already sent stays
    // queued in the receiving socket.
    EXPECT_EQ(notify.Receive(5000), "STOPPING=1");
    EXPECT_EQ(notify.Receive(100), "");
}

// --- The watchdog -------------------------------------------------------------

// The threads of process whose name is name, as /proc lists them.
std::vector<pid_t> ThreadsNamed(pid_t process, const std::string& name)
{
    std::vector<pid_t> threads;
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(tasks.c_str()), closedir);
    if (directory == nullptr) {
        return threads;
    }
    while (const dirent* entry = readdir(directory.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string comm = ReadFile(tasks + "/" + entry->d_name + "/comm");
        if (comm == name + "\n") {
            threads.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
        }
    }
    return threads;
}

// One thread of a child process held in a ptrace stop while the child's
// other threads run on: the test's way to wedge one worker, since a stop
// signal stops every thread of a process. Let go when it goes out of scope.
class HeldThread {
public:
    explicit HeldThread(pid_t thread) : thread_(thread)
    {
        if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) {
            error_ = errno;
            return;
        }
        seized_ = true;
        int status = 0;
        if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0 ||
            waitpid(thread, &status, __WALL) != thread) {
            error_ = errno;
            return;
        }
        held_ = true;
    }
    ~HeldThread()
    {
        if (seized_) {
            ptrace(PTRACE_DETACH, thread_, nullptr, nullptr);
        }
    }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    bool Held() const { return held_; }
    int Error() const { return error_; }

private:
    pid_t thread_;
    bool seized_ = false;
    bool held_ = false;
    int error_ = 0;
};

TEST(ServerWatchdog, TellsSystemdOnlyWhileEveryWorkerMakesProgress)
{
    TemporaryDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    NotifySocket notify(directory.Path() + "/notify");
    // A look every 0.2 s; an idle worker sleeps 50 ms at most.
    ServerProcess server(kServer, Arguments({"--workers", "2"}),
                         {"NOTIFY_SOCKET=" + notify.Path(), "WATCHDOG_USEC=400000"});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    ASSERT_EQ(Lines(notify.Receive(20000)).at(0), "READY=1");
    // Idle, and answering: the workers' loops go round either way.
    for (int look = 0; look < 3; ++look) {
        EXPECT_EQ(notify.Receive(5000), "WATCHDOG=1") << "idle, look " << look;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        UdpClient client("127.63.0." + std::to_string(i + 1));
        EXPECT_TRUE(Exchange(&client, server.Endpoints()[i], i));
    }
    EXPECT_EQ(notify.Receive(5000), "WATCHDOG=1") << "after answering";

    const std::vector<pid_t> second = ThreadsNamed(server.Pid(), "worker-2");
    ASSERT_EQ(second.size(), 1u) << "one thread named worker-2";
    ASSERT_EQ(ThreadsNamed(server.Pid(), "worker-1").size(), 1u);
    {
        HeldThread held(second[0]);
        ASSERT_TRUE(held.Held()) << "ptrace cannot hold worker-2: " << std::strerror(held.Error());
        ASSERT_TRUE(server.WaitForErrors("worker-2 made no progress in 0.2 s")) << server.Errors();
        // The pings sent before the look that saw worker-2 stand still, then
        // none for many looks.
        while (!notify.Receive(0).empty()) {
        }
        EXPECT_EQ(notify.Receive(2000), "") << "no WATCHDOG=1 while worker-2 is held";
        EXPECT_EQ(server.Errors().find("made no progress"),
                  server.Errors().rfind("made no progress"))
            << "one warning for one stall: " << server.Errors();
    }
    ASSERT_TRUE(server.WaitForErrors("every worker makes progress again")) << server.Errors();
    EXPECT_EQ(notify.Receive(5000), "WATCHDOG=1") << "again once worker-2 goes on";
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// --- Journal priorities ----------------------------------------------------

// The priority a line begins with ("<3>" ... "<7>"), -1 for none; rest is
// the line after it.
int PriorityOf(const std::string& line, std::string* rest)
{
    // The length is tested first, so the three index reads stay in bounds. "<6>text" passes and
    // gives 6 with "text" in rest; when the result is -1, rest is left untouched.
    if (line.size() < 3 || line[0] != '<' || line[2] != '>' || line[1] < '0' || line[1] > '7') {
        return -1;
    }
    *rest = line.substr(3);
    return line[1] - '0';
}

// Drives the server through messages of three priorities (3 for errors, 6 for information, 7 for
// debugging), then checks every line it wrote to stderr. The steps wait for each other through the
// log, since signals are handled at a time the test does not control.
TEST(ServerJournal, EachLineStartsWithItsPriorityAndNoStamp)
{
    TemporaryDirectory directory;
    const std::string path = directory.Path() + "/natwick.prom";
    ServerProcess server(kServer,
                         Arguments({"--workers", "1", "--verbose", "--metrics-file", path}), {},
                         StderrKind::kJournal);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    UdpClient client("127.62.0.1");
    // With --verbose this exchange brings out the "request from=" line, the only priority 7
    // message in the table.
    ASSERT_TRUE(Exchange(&client, server.Endpoints()[0], 1));
    ASSERT_TRUE(server.WaitForErrors("request from=")) << server.Errors();
    // A directory where the file was: the rewrite fails, an error.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    kill(server.Pid(), SIGHUP);
    ASSERT_TRUE(server.WaitForErrors("counters (SIGHUP)")) << server.Errors();
    // The directory goes only once the SIGHUP line is out. Removed earlier, it could let that
    // rewrite succeed, and "refusing to replace" would never be logged. With the path free again,
    // the SIGUSR1 rewrite can succeed and log "is written again".
    ASSERT_EQ(rmdir(path.c_str()), 0);
    kill(server.Pid(), SIGUSR1);
    ASSERT_TRUE(server.WaitForErrors("counters (SIGUSR1)")) << server.Errors();
    ProcessResult result = server.Finish(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;

    struct Expected {
        const char* part;
        int priority;
    };
    const Expected expected[] = {{" starting: ", 6},         {"request from=", 7},
                                 {"refusing to replace", 3}, {"counters (SIGHUP)", 6},
                                 {"is written again", 6},    {"counters at stop", 6}};
    // One counter for each entry of expected, under the same index; the size follows the table, so
    // a new entry needs no other change.
    std::array<int, sizeof expected / sizeof expected[0]> seen{};
    for (const std::string& line : Lines(result.err)) {
        std::string rest;
        const int priority = PriorityOf(line, &rest);
        ASSERT_NE(priority, -1) << line;
        // A time stamp would begin with a digit, so a digit right after the priority counts as a
        // stamp, and a line with nothing after its priority fails too.
        EXPECT_FALSE(rest.empty() || (rest[0] >= '0' && rest[0] <= '9')) << "no stamp: " << line;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (rest.find(expected[i].part) != std::string::npos) {
                EXPECT_EQ(priority, expected[i].priority) << line;
                ++seen[i];
            }
        }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Without this check a message that never appeared would pass, since the loop above only
        // judges the lines it finds.
        EXPECT_GE(seen[i], 1) << expected[i].part << " in\n" << result.err;
    }
}

TEST(ServerJournal, UsageErrorsAreErrors)
{
    ServerProcess server(kServer, {"--bogus"}, {}, StderrKind::kJournal);
    ProcessResult result = server.Finish(0);
    EXPECT_EQ(result.exitCode, 64);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[0], "<3>natwick-server: unknown option '--bogus'");
    EXPECT_EQ(lines[1], "<3>Try 'natwick-server --help' for more information.");
}

// --- /metrics over HTTP -------------------------------------------------------

struct HttpAnswer {
    std::string status;  // "200", ...; "000" when no answer came
    std::string type;
    std::string body;
};

// One request through curl; options go before the URL as they are.
HttpAnswer Curl(const std::string& options, const std::string& url)
{
#ifdef NATWICK_CURL
    TemporaryDirectory directory;
    const std::string bodyPath = directory.Path() + "/body";
    // The body goes to a file, which leaves stdout to the status and content type alone. The
    // options stand unquoted so that the shell splits them into words, while the URL is quoted
    // because characters such as '?' mean something to the shell.
    const std::string command = std::string(NATWICK_CURL) + " --silent --max-time 10 --output '" +
                                bodyPath + "' --write-out '%{http_code} %{content_type}' " +
                                options + " '" + url + "'";
    HttpAnswer answer;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return answer;
    }
    std::string written;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        written += chunk;
    }
    pclose(pipe);
    const std::size_t space = written.find(' ');
    // Only the first space separates: "200 text/plain; version=0.0.4" gives the status "200" and
    // keeps the space inside the type. When no HTTP answer came, curl prints 000 as the code.
    answer.status = written.substr(0, space);
    answer.type = space == std::string::npos ? "" : written.substr(space + 1);
    // This has to follow pclose, which waits until curl has ended and the body file is complete.
    answer.body = ReadFile(bodyPath);
    return answer;
#else
    (void)options;
    (void)url;
    return HttpAnswer{};
#endif
}

#ifdef NATWICK_CURL
constexpr bool kHaveCurl = true;
#else
constexpr bool kHaveCurl = false;
#endif

// The URL that the start line names for the metrics.
std::string MetricsUrl(ServerProcess* server)
{
    // An EXPECT, because the ASSERT macros return without a value and cannot stand in a function
    // that returns a string.
    EXPECT_TRUE(server->WaitForErrors(" starting: "));
    const std::string line = LastLineWith(server->Errors(), " starting: ");
    const std::size_t start = line.find("http://");
    if (start == std::string::npos) {
        return "";
    }
    const std::size_t end = line.find("/metrics", start);
    // "/metrics" is 8 characters long, so the URL ends right behind it and whatever follows on the
    // line is left out.
    return line.substr(start, end + 8 - start);
}

// A TCP connection from a source address of the test's choice; it sends
// what it is given and nothing more. A connect that the server's queue does
// not take within a second fails the test rather than waiting on.
class TcpConnection {
public:
    TcpConnection(const std::string& from, const std::string& url)
    {
        const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
        OSAL_Inet_Addr local;
        OSAL_Inet_Addr remote;
        MakeAddress(from, 0, &local);
        ParseEndpointText(hostPort, &remote);
        fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int error = Connect(local, remote);
        connected_ = error == 0;
        if (!connected_) {
            ADD_FAILURE() << "cannot connect from " << from << " to " << url << ": "
                          << std::strerror(error);
        }
    }
    bool Connected() const { return connected_; }
    void Send(const std::string& text)
    {
        EXPECT_EQ(send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    void Close() { fd_.Reset(); }

    // Appends what the server has sent so far to received, without waiting;
    // false once the server has closed the connection (or reset it).
    bool Drain(std::string* received)
    {
        char chunk[4096];
        for (;;) {
            const ssize_t length = recv(fd_.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (length > 0) {
                received->append(chunk, static_cast<std::size_t>(length));
            } else {
                return length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
        }
    }
    // What the server sends until it closes the connection; "" with closed
    // false when it has not closed it within timeoutMs.
    std::string ReadUntilClosed(int timeoutMs, bool* closed)
    {
        std::string received;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        *closed = false;
        while (!*closed && std::chrono::steady_clock::now() < end) {
            pollfd wait = {fd_.Get(), POLLIN, 0};
            poll(&wait, 1, 20);
            *closed = !Drain(&received);
        }
        return *closed ? received : "";
    }

private:
    // 0, or why it cannot connect (ETIMEDOUT when the queue does not take it).
    int Connect(const OSAL_Inet_Addr& local, const OSAL_Inet_Addr& remote)
    {
        if (!fd_.Valid() || bind(fd_.Get(), osal_record::SocketAddressOf(&local),
                                 osal_record::LengthOf(&local)) != 0) {
            return errno;
        }
        if (connect(fd_.Get(), osal_record::SocketAddressOf(&remote),
                    osal_record::LengthOf(&remote)) == 0) {
            return 0;
        }
        if (errno != EINPROGRESS) {
            return errno;
        }
        pollfd wait = {fd_.Get(), POLLOUT, 0};
        if (poll(&wait, 1, 1000) != 1) {
            return ETIMEDOUT;
        }
        int error = 0;
        socklen_t length = sizeof error;
        return getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
    }

    UniqueFd fd_;
    bool connected_ = false;
};

// A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests below can rely
// on curl and on a usable path_.
class ServerHttpMetrics : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kHaveCurl) {
            GTEST_SKIP() << "curl is not installed (scripts/install-deps test installs it)";
        }
        ASSERT_FALSE(directory_.Path().empty());
        path_ = directory_.Path() + "/natwick.prom";
    }

    TemporaryDirectory directory_;
    std::string path_;
};

TEST_F(ServerHttpMetrics, ServesTheMetricsFilesTextAtGetMetricsAndNothingElse)
{
    ServerProcess server(kServer, Arguments({"--workers", "3", "--metrics-file", path_,
                                             "--metrics-listen", "127.0.0.1:0"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    const std::string url = MetricsUrl(&server);
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << server.Errors();
    for (int source = 1; source <= 6; ++source) {
        UdpClient client("127.63.0." + std::to_string(source));
        ASSERT_TRUE(Exchange(&client, server.Endpoints()[0], static_cast<uint32_t>(source)));
    }
    UdpClient garbage("127.63.1.1");
    garbage.Send(server.Endpoints()[1], Bytes(100, 0x9e));
    ASSERT_TRUE(Exchange(&garbage, server.Endpoints()[1], 99));
    kill(server.Pid(), SIGUSR1);
    ASSERT_TRUE(server.WaitForErrors("counters (SIGUSR1)")) << server.Errors();

    const HttpAnswer scraped = Curl("", url);
    EXPECT_EQ(scraped.status, "200");
    EXPECT_EQ(scraped.type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(WithoutProcessSamples(scraped.body), WithoutProcessSamples(ReadFile(path_)))
        << "the same text as the file";
    EXPECT_NE(scraped.body.find("\nprocess_open_fds "), std::string::npos) << scraped.body;
    EXPECT_NE(scraped.body.find("natwick_requests_total{verdict=\"answered\"} 7\n"),
              std::string::npos)
        << scraped.body;
    EXPECT_NE(scraped.body.find("natwick_requests_total{verdict=\"magic\"} 1\n"),
              std::string::npos);
    EXPECT_NE(scraped.body.find("natwick_detections_total 6\n"), std::string::npos);
    EXPECT_EQ(Curl("--head", url).status, "200");

    const std::string root = url.substr(0, url.size() - 8);
    struct Refused {
        const char* options;
        std::string url;
        const char* status;
    };
    for (const Refused& refused :
         {Refused{"", root + "/", "404"}, Refused{"", root + "/metrics/", "404"},
          Refused{"", root + "/metric", "404"}, Refused{"", url + "?x=1", "200"},
          Refused{"--request POST --data x=1", url, "405"},
          Refused{"--request DELETE", url, "405"}}) {
        const HttpAnswer answer = Curl(refused.options, refused.url);
        EXPECT_EQ(answer.status, refused.status) << refused.options << " " << refused.url;
        if (std::string(refused.status) != "200") {
            EXPECT_EQ(answer.body.find("natwick_"), std::string::npos) << answer.body;
        }
    }
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

TEST_F(ServerHttpMetrics, PrometheusLinterAcceptsTheScrape)
{
#ifndef NATWICK_PROMTOOL
    GTEST_SKIP() << "promtool is not installed (Debian's prometheus package ships it)";
#else
    ServerProcess server(kServer, Arguments({"--workers", "2", "--metrics-listen", "127.0.0.1:0"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    UdpClient client("127.63.2.1");
    ASSERT_TRUE(Exchange(&client, server.Endpoints()[0], 1));
    const HttpAnswer scraped = Curl("", MetricsUrl(&server));
    ASSERT_EQ(scraped.status, "200");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // promtool reads it. No server writes to path_ here, as this one runs without --metrics-file.
    std::ofstream(path_) << scraped.body;
    const std::string check = std::string(NATWICK_PROMTOOL) + " check metrics < " + path_;
    EXPECT_EQ(std::system(check.c_str()), 0) << check << "\n" << scraped.body;
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
#endif
}

// A client that holds its connections open, or stops half-way through a
// request, costs its own address its place, never the other scrapers'.
TEST_F(ServerHttpMetrics, BoundsConnectionsPerAddressAndStalledClientsBlockNobody)
{
    ServerProcess server(kServer, Arguments({"--workers", "1", "--metrics-listen", "127.0.0.1:0"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    const std::string url = MetricsUrl(&server);
    ASSERT_FALSE(url.empty()) << server.Errors();
    // The vector keeps the connections open; clearing it closes all four at once.
    std::vector<std::unique_ptr<TcpConnection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<TcpConnection>("127.64.0.1", url));
    }
    // One connection stops in the middle of its request line and the other three stay silent, so
    // both kinds of idle client hold a place while the next requests are made.
    idle[0]->Send("GET /metr");
    EXPECT_EQ(Curl("--interface 127.64.0.1", url).status, "000")
        << "a fifth connection from one address";
    EXPECT_EQ(Curl("--interface 127.64.0.2", url).status, "200") << "another address";
    idle.clear();
    // Once the four are gone, the address may scrape again.
    bool again = false;
    // The server learns of the closed connections in its own time, so the scrape is repeated: up
    // to 50 tries with 20 ms between them, about one second of waiting besides curl's own time.
    for (int attempt = 0; attempt < 50 && !again; ++attempt) {
        again = Curl("--interface 127.64.0.1", url).status == "200";
        if (!again) {
            usleep(20000);
        }
    }
    EXPECT_TRUE(again);
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

// --- What HTTP clients may hold ------------------------------------------------

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// GET /metrics on a connection of its own from the address from: what came
// back before the server closed the connection, "" when it did not close it
// within timeoutMs.
std::string Scrape(const std::string& from, const std::string& url, int timeoutMs)
{
    TcpConnection scraper(from, url);
    scraper.Send("GET /metrics HTTP/1.1\r\nHost: natwick\r\n\r\n");
    bool closed = false;
    return scraper.ReadUntilClosed(timeoutMs, &closed);
}

// count connections to url, four from each address of prefix ("127.65.0."
// gives 127.65.0.1, then 127.65.0.2, ...), appended to connections; false as
// soon as one cannot connect.
bool ConnectFourPerAddress(const std::string& prefix, int count, const std::string& url,
                           std::vector<std::unique_ptr<TcpConnection>>* connections)
{
    for (int i = 0; i < count; ++i) {
        connections->push_back(
            std::make_unique<TcpConnection>(prefix + std::to_string(1 + i / 4), url));
        if (!connections->back()->Connected()) {
            return false;
        }
    }
    return true;
}

bool IsScrape(const std::string& answer)
{
    return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
           answer.find("\r\n\r\n# HELP natwick_") != std::string::npos;
}

// What the probes did: 16 slow connections from 4 addresses, each sending a
// byte of its request now and then, and 200 idle ones from 50 others. A
// scrape from yet another address has room beside them, and they hold up
// no stop.
TEST(ServerHttpClients, SlowAndIdleConnectionsLeaveRoomForAScrapeAndHoldUpNoStop)
{
    ServerProcess server(kServer, Arguments({"--workers", "1", "--metrics-listen", "127.0.0.1:0"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    const std::string url = MetricsUrl(&server);
    ASSERT_FALSE(url.empty()) << server.Errors();
    const std::string request = "GET /metrics HTTP/1.1\r\n";
    std::vector<std::unique_ptr<TcpConnection>> held;
    ASSERT_TRUE(ConnectFourPerAddress("127.65.0.", 16, url, &held));
    for (const auto& slow : held) {
        slow->Send(request.substr(0, 1));
    }
    ASSERT_TRUE(ConnectFourPerAddress("127.65.1.", 200, url, &held));
    // A slow client's next byte, well within the idle timeout.
    usleep(250000);
    for (int i = 0; i < 16; ++i) {
        held[i]->Send(request.substr(1, 1));
    }

    const Clock::time_point scraped = Clock::now();
    const std::string answer = Scrape("127.65.2.1", url, 5000);
    const double scrapeSeconds = SecondsSince(scraped);
    EXPECT_TRUE(IsScrape(answer)) << answer;
    EXPECT_LT(scrapeSeconds, 1.0);
    std::string unexpected;
    int open = 0;
    for (const auto& connection : held) {
        open += connection->Drain(&unexpected);
    }
    EXPECT_EQ(open, 216) << "the server held every one of them while it answered the scrape";
    EXPECT_EQ(unexpected, "");

    const Clock::time_point stopped = Clock::now();
    const ProcessResult result = server.Finish(SIGTERM);
    EXPECT_LT(SecondsSince(stopped), 0.5) << "SIGTERM with 216 connections open";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The idle timeout counts silence only; the deadline counts from the accept,
// whatever the client sends. Each client from an address of its own, all at
// once.
TEST(ServerHttpClients, ClosesAConnectionAtItsDeadlineWhateverItSends)
{
    ServerProcess server(kServer, Arguments({"--workers", "1", "--metrics-listen", "127.0.0.1:0"}));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    const std::string url = MetricsUrl(&server);
    ASSERT_FALSE(url.empty()) << server.Errors();
    struct Client {
        const char* what;
        std::string request;  // sent at once
        std::string drip;     // then a byte of it a second, the first at 0.5 s
        double earliest;      // when the server closes it, in seconds after the connect
        double latest;
    };
    const Client clients[] = {
        {"a whole request, answered and closed at once",
         "GET /metrics HTTP/1.1\r\nHost: natwick\r\n\r\n", "", 0.0, 1.0},
        {"silent: the idle timeout of 3 s", "", "", 2.5, 4.5},
        {"a byte of its request a second: the deadline of 5 s", "G", "ET /metrics HTTP/1.1", 4.75,
         6.5},
    };
    constexpr std::size_t kClients = sizeof clients / sizeof clients[0];
    std::vector<std::unique_ptr<TcpConnection>> connections;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < kClients; ++i) {
        connections.push_back(
            std::make_unique<TcpConnection>("127.66.0." + std::to_string(i + 1), url));
        ASSERT_TRUE(connections.back()->Connected());
        if (!clients[i].request.empty()) {
            connections.back()->Send(clients[i].request);
        }
    }
    std::array<double, kClients> closedAt{};
    std::array<std::string, kClients> received;
    std::size_t open = kClients;
    std::size_t dripped = 0;
    while (open > 0 && SecondsSince(start) < 7.5) {
        usleep(20000);
        const bool dripNow = SecondsSince(start) >= 0.5 + static_cast<double>(dripped);
        dripped += dripNow;
        for (std::size_t i = 0; i < kClients; ++i) {
            if (closedAt[i] > 0) {
                continue;
            }
            if (!connections[i]->Drain(&received[i])) {
                closedAt[i] = SecondsSince(start);
                --open;
            } else if (dripNow && dripped <= clients[i].drip.size()) {
                connections[i]->Send(clients[i].drip.substr(dripped - 1, 1));
            }
        }
    }
    for (std::size_t i = 0; i < kClients; ++i) {
        if (closedAt[i] == 0) {
            ADD_FAILURE() << clients[i].what << ": still open after 7.5 s";
            continue;
        }
        EXPECT_GE(closedAt[i], clients[i].earliest) << clients[i].what;
        EXPECT_LE(closedAt[i], clients[i].latest) << clients[i].what;
    }
    EXPECT_TRUE(IsScrape(received[0])) << received[0];
    EXPECT_NE(received[0].find("\r\nConnection: close\r\n"), std::string::npos) << received[0];
    EXPECT_EQ(received[1] + received[2], "") << "nothing for an unfinished request";
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

// Under a descriptor limit too low for all its connections the endpoint takes
// fewer and says so, and never runs out: libmicrohttpd may stop accepting for
// good after an accept that failed for want of a descriptor. Full, it accepts
// again as soon as connections close.
TEST(ServerHttpClients, TakesWhatTheDescriptorLimitAllowsAndAcceptsAgainOnceConnectionsClose)
{
    std::vector<std::string> arguments = {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", kServer};
    for (const std::string& argument :
         Arguments({"--workers", "1", "--metrics-listen", "127.0.0.1:0"})) {
        arguments.push_back(argument);
    }
    ServerProcess server("/bin/sh", arguments);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
    const std::string url = MetricsUrl(&server);
    ASSERT_FALSE(url.empty()) << server.Errors();
    const std::string room = "the descriptor limit leaves room for ";
    const std::string warning = LastLineWith(server.Errors(), room);
    ASSERT_NE(warning.find(" metrics connections at once, not 1024"), std::string::npos)
        << server.Errors();
    const int connections = std::stoi(warning.substr(warning.find(room) + room.size()));
    ASSERT_GE(connections, 4);
    ASSERT_LT(connections, 64);

    // All it may take, and four more that wait in the kernel's queue.
    std::vector<std::unique_ptr<TcpConnection>> idle;
    ASSERT_TRUE(ConnectFourPerAddress("127.67.0.", connections + 4, url, &idle));
    const Clock::time_point scraped = Clock::now();
    const std::string answer = Scrape("127.67.1.1", url, 8000);
    EXPECT_TRUE(IsScrape(answer)) << answer << server.Errors();
    EXPECT_GE(SecondsSince(scraped), 2.0) << "the scrape waits until the idle timeout frees room";
    EXPECT_LT(SecondsSince(scraped), 5.0);
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
}

// A wildcard address serves the metrics to whoever reaches the host: a
// warning in the log, beside the start line.
TEST(ServerHttpClients, WarnsWhenTheEndpointServesEveryAddress)
{
    struct Listen {
        const char* endpoint;
        bool warns;
    };
    for (const Listen& listen : {Listen{"0.0.0.0:0", true}, Listen{"[::]:0", true},
                                 Listen{"127.0.0.1:0", false}, Listen{"[::1]:0", false}}) {
        ServerProcess server(kServer,
                             Arguments({"--workers", "1", "--metrics-listen", listen.endpoint}), {},
                             StderrKind::kJournal);
        ASSERT_TRUE(server.WaitForErrors(" starting: ")) << server.Errors();
        const std::string warning =
            LastLineWith(server.Errors(), " serves the metrics on every address of this host");
        EXPECT_EQ(!warning.empty(), listen.warns) << listen.endpoint << "\n" << server.Errors();
        if (listen.warns) {
            EXPECT_EQ(warning.rfind("<4>natwick-server: --metrics-listen " +
                                        std::string(listen.endpoint) + " serves",
                                    0),
                      0u)
                << warning;
        }
        EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
    }
}

// --- The worker count -----------------------------------------------------

// The worker count in a start line: "..., 2 workers, ..." or "..., 1 worker, ...".
unsigned WorkersInStartLine(const std::string& line)
{
    // " worker" matches the singular and the plural. In "..., 2 workers, ..." end is the space
    // behind the 2 and start the last ", " before it, so the text between them is "2". A line
    // without either mark gives 0, which no caller expects.
    const std::size_t end = line.find(" worker");
    const std::size_t start = line.rfind(", ", end);
    if (end == std::string::npos || start == std::string::npos) {
        return 0;
    }
    return static_cast<unsigned>(std::stoul(line.substr(start + 2, end - start - 2)));
}

// Narrows this thread to the given cores, starts a server without --workers, and reads the count
// it chose from its start line.
unsigned DefaultWorkersUnder(const std::vector<int>& cores)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int core : cores) {
        CPU_SET(core, &some);
    }
    // The child inherits the affinity of the thread that starts it.
    EXPECT_EQ(sched_setaffinity(0, sizeof some, &some), 0) << std::strerror(errno);
    ServerProcess server(kServer, Arguments({}));
    // The child keeps the mask it was started with, so this thread can take its old one back at
    // once. Leaving it narrowed would make later servers in this process count too few cores.
    EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_TRUE(server.WaitForErrors(" starting: ")) << server.Errors();
    const unsigned workers = WorkersInStartLine(LastLineWith(server.Errors(), " starting: "));
    EXPECT_EQ(server.Finish(SIGTERM).exitCode, 0);
    return workers;
}

TEST(ServerWorkers, DefaultCountIsTheCoresThisProcessMayRunOn)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> allowed;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &all)) {
            allowed.push_back(core);
        }
    }
    ASSERT_FALSE(allowed.empty());
    // One core is always at hand, so this case runs everywhere; the others need at least three
    // cores to differ from each other and from this one.
    EXPECT_EQ(DefaultWorkersUnder({allowed[0]}), 1u);
    if (allowed.size() < 3) {
        GTEST_SKIP() << "this process may run on " << allowed.size() << " cores only";
    }
    // The first and the last core leave a gap between them. With cores 0 to 7 the set {0, 7} must
    // give 2, which a count taken from the highest core number would miss.
    EXPECT_EQ(DefaultWorkersUnder({allowed[0], allowed.back()}), 2u);
    // The default stops at 256 workers, however many cores there are.
    EXPECT_EQ(DefaultWorkersUnder(allowed), std::min<std::size_t>(allowed.size(), 256));
}

}  // namespace
