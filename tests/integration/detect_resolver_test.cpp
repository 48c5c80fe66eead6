// Stun_GetNATType with the system resolver replaced: this executable defines
// getaddrinfo and freeaddrinfo itself. They pass every call on to the C
// library unless a test has armed an answer or an error for one of the
// detection's resolutions (0: the local text, 1: the first server text,
// 2: the second), and they record what the detection asked for.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "integration/detect_support.h"
#include "integration/scripted_responder.h"
#include "natwick.h"
#include "protocol/framing.h"
#include "support/debug_capture.h"

using namespace detect_test;
using namespace scripted;

namespace {

// One entry of an armed answer; ipv4 is used when family is AF_INET.
struct FakeEntry {
    // AF_INET makes BuildAnswer parse ipv4 into a socket address. For other families ipv4 is
    // ignored and may be null.
    int family;
    const char* ipv4;
};

// With error 0 and no entries the resolution succeeds with a null list, because BuildAnswer then
// has nothing to link.
struct ArmedResolution {
    int error = 0;  // returned when not 0
    std::vector<FakeEntry> entries;
};

// Node text and hints are copied, since the caller's objects may be gone by the time a test
// inspects the call.
struct ResolverCall {
    std::string node;
    bool serviceNull;
    struct addrinfo hints;
};

// An entry of an armed answer with room for its IPv4 address.
struct FakeNode {
    // Has to stay the first member: freeaddrinfo casts the addrinfo pointer back to FakeNode to
    // delete the whole node.
    struct addrinfo info;
    sockaddr_in ipv4;
};

// Keyed by the number of getaddrinfo calls made since the last ResetResolver, counting from 0.
std::map<int, ArmedResolution> g_armed;
std::vector<ResolverCall> g_calls;
// Heads of the lists that BuildAnswer allocated and that are not freed yet. freeaddrinfo uses it
// to tell them from the C library's lists, which it must not delete itself.
std::set<const struct addrinfo*> g_fakeAnswers;
// Counts successful resolutions, armed or real. Failed ones hand out nothing to free, so a
// detection that releases all its answers leaves this equal to g_answersFreed.
int g_answersGiven = 0;
int g_answersFreed = 0;
// Writes a marker to standard output at each free, so that a test sees where
// among the detection's lines each answer was released.
bool g_markFrees = false;

struct addrinfo* BuildAnswer(const std::vector<FakeEntry>& entries)
{
    struct addrinfo* head = nullptr;
    // Points at the slot that receives the next node, first head and then the ai_next of the last
    // node, so the list keeps the order of the entries.
    struct addrinfo** link = &head;
    for (const FakeEntry& entry : entries) {
        // The parentheses zero the node: ai_next of the last entry stays null, as do ai_addr and
        // ai_addrlen of an entry that is not IPv4.
        FakeNode* node = new FakeNode();
        node->info.ai_family = entry.family;
        node->info.ai_socktype = SOCK_DGRAM;
        node->info.ai_protocol = IPPROTO_UDP;
        if (entry.family == AF_INET) {
            node->ipv4.sin_family = AF_INET;
            inet_pton(AF_INET, entry.ipv4, &node->ipv4.sin_addr);
            node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->ipv4);
            node->info.ai_addrlen = sizeof node->ipv4;
        }
        *link = &node->info;
        link = &node->info.ai_next;
    }
    g_fakeAnswers.insert(head);
    return head;
}

void ResetResolver()
{
    g_armed.clear();
    g_calls.clear();
    g_answersGiven = 0;
    g_answersFreed = 0;
    g_markFrees = false;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** answer)
{
    // Taken before the call is recorded, so the first call after a reset gets index 0.
    const int index = static_cast<int>(g_calls.size());
    g_calls.push_back(ResolverCall{node != nullptr ? node : "(null)", service == nullptr,
                                   hints != nullptr ? *hints : addrinfo{}});
    int result = 0;
    const auto armed = g_armed.find(index);
    // An armed error leaves before *answer is written and before the answer is counted.
    if (armed != g_armed.end() && armed->second.error != 0) {
        return armed->second.error;
    }
    if (armed != g_armed.end()) {
        *answer = BuildAnswer(armed->second.entries);
    } else {
        using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
        // RTLD_NEXT finds the definition after this executable's own; calling getaddrinfo by name
        // would come straight back here. The static keeps the looked-up pointer for later calls.
        static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
        result = real(node, service, hints, answer);
    }
    g_answersGiven += result == 0 ? 1 : 0;
    return result;
}

// The noexcept has to agree with the C library's declaration of this function in netdb.h.
extern "C" void freeaddrinfo(struct addrinfo* answer) noexcept
{
    ++g_answersFreed;
    // Goes to stdout like the detection's own lines, so the captured text shows both in the order
    // they happened.
    if (g_markFrees) {
        std::fputs("[answer freed]\n", stdout);
    }
    // Erasing also forgets the head, so a later answer from the C library at the same address is
    // not mistaken for an armed one.
    if (g_fakeAnswers.erase(answer) == 0) {
        using Real = void (*)(struct addrinfo*);
        static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "freeaddrinfo"));
        real(answer);
        return;
    }
    while (answer != nullptr) {
        // Read before the delete, which frees the node holding the link.
        struct addrinfo* next = answer->ai_next;
        delete reinterpret_cast<FakeNode*>(answer);
        answer = next;
    }
}

namespace {

constexpr int32_t kUntouched = 77;
// Must stay equal to the text freeaddrinfo writes when g_markFrees is set.
const char* const kFreed = "[answer freed]\n";

class ResolverSeamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Stun_Init(), 1);
        debug_.Clear();
        // Resetting last makes the next resolution index 0, whatever ran before it.
        ResetResolver();
    }

    void TearDown() override
    {
        responder_.Stop();
        ResetResolver();
        Stun_Finit();
    }

    int32_t Detect(int32_t* natType) { return DetectAgainst(responder_, natType, &stdout_); }

    ScriptedResponder responder_;
    DebugCapture debug_;
    std::string stdout_;
};

TEST_F(ResolverSeamTest, EveryTextIsResolvedWithTheSameHintsAndEveryAnswerFreed)
{
    // Nothing is armed here, so the three numeric texts go through the C library's resolver.
    AnswerAsOpenHost(&responder_);
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    EXPECT_EQ(natType, NAT_OPEN_INTERNET);
    const char* const nodes[] = {"127.0.0.1", "127.0.0.1", "127.0.0.2"};
    // An assertion that stops the test, because the loop indexes nodes, which has three elements,
    // by the number of calls.
    ASSERT_EQ(g_calls.size(), 3u);
    for (std::size_t i = 0; i < g_calls.size(); ++i) {
        SCOPED_TRACE(i);
        const ResolverCall& call = g_calls[i];
        EXPECT_EQ(call.node, nodes[i]);
        EXPECT_TRUE(call.serviceNull);
        EXPECT_EQ(call.hints.ai_family, AF_UNSPEC);
        EXPECT_EQ(call.hints.ai_socktype, SOCK_DGRAM);
        EXPECT_EQ(call.hints.ai_protocol, IPPROTO_UDP);
        EXPECT_EQ(call.hints.ai_flags, 0);
        EXPECT_EQ(call.hints.ai_addrlen, 0u);
        EXPECT_EQ(call.hints.ai_addr, nullptr);
        EXPECT_EQ(call.hints.ai_canonname, nullptr);
        EXPECT_EQ(call.hints.ai_next, nullptr);
    }
    EXPECT_EQ(g_answersGiven, 3);
    EXPECT_EQ(g_answersFreed, 3);
}

// call is the index of the resolution to arm; stdoutText includes the free markers.
struct FamilyCase {
    std::string name;
    int call;
    std::vector<FakeEntry> entries;
    int32_t status;
    std::string stdoutText;
};

void PrintTo(const FamilyCase& family, std::ostream* out)
{
    *out << family.name;
}

std::vector<FamilyCase> FamilyCases()
{
    // Each expected text holds one marker per released answer. In Server2Packet two markers come
    // first, for the local and first server answers, then the family line, then the third marker
    // for the rejected answer. The final line ends in "fail" for the local text but in "fail "
    // with a space for the servers.
    const std::string unixLine = "answer->ai_family(1) is not AF_INET or AF_INET6 \n";
    return {
        {"LocalUnix",
         0,
         {{AF_UNIX, nullptr}},
         NAT_ERR_LOCAL_FAMILY,
         unixLine + kFreed + "get_ipFromAddrInfo fail\n"},
        // Only the first entry counts, even when a later one is IPv4.
        {"LocalUnixBeforeIpv4",
         0,
         {{AF_UNIX, nullptr}, {AF_INET, "127.0.0.1"}},
         NAT_ERR_LOCAL_FAMILY,
         unixLine + kFreed + "get_ipFromAddrInfo fail\n"},
        {"Server1Unix",
         1,
         {{AF_UNIX, nullptr}},
         NAT_ERR_SERVER1_FAMILY,
         std::string(kFreed) + unixLine + kFreed + "get_ipFromAddrInfo fail \n"},
        {"Server2Packet",
         2,
         {{AF_PACKET, nullptr}},
         NAT_ERR_SERVER2_FAMILY,
         std::string(kFreed) + kFreed + "answer->ai_family(17) is not AF_INET or AF_INET6 \n" +
             kFreed + "get_ipFromAddrInfo fail \n"},
    };
}

class FamilyTest : public ResolverSeamTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(FamilyTest, FamilyOtherThanIpv4OrIpv6EndsTheDetection)
{
    const FamilyCase& family = GetParam();
    // Creates the entry with error 0, so this resolution succeeds with the given families while
    // the other calls reach the C library.
    g_armed[family.call].entries = family.entries;
    g_markFrees = true;
    // Counted before the detection, so sockets that are already open do not affect the comparison.
    const int descriptorsBefore = OpenDescriptorCount();
    int32_t natType = kUntouched;

    EXPECT_EQ(Detect(&natType), family.status);

    EXPECT_EQ(stdout_, family.stdoutText);
    EXPECT_EQ(natType, kUntouched);
    EXPECT_EQ(debug_.Lines(), Lines{});
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    // The rejected answer counts as well: a failure at call 1 has two answers given and two freed.
    EXPECT_EQ(g_answersFreed, g_answersGiven);
    responder_.Stop();
    EXPECT_TRUE(responder_.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest, ::testing::ValuesIn(FamilyCases()),
                         [](const ::testing::TestParamInfo<FamilyCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

TEST_F(ResolverSeamTest, ResolverErrorIsReportedWithItsText)
{
    struct ErrorCase {
        int call;
        int error;
        const char* text;
        int32_t status;
    };
    const ErrorCase cases[] = {{0, EAI_AGAIN, "127.0.0.1", NAT_ERR_LOCAL_RESOLVE},
                               {1, EAI_FAIL, "127.0.0.1", NAT_ERR_SERVER1_RESOLVE},
                               {2, EAI_MEMORY, "127.0.0.2", NAT_ERR_SERVER2_RESOLVE}};
    for (const ErrorCase& error : cases) {
        SCOPED_TRACE(error.call);
        // Restarts the indices and drops the previous case's error; otherwise the second
        // detection's calls would not match the armed index.
        ResetResolver();
        g_armed[error.call].error = error.error;
        const int descriptorsBefore = OpenDescriptorCount();
        int32_t natType = kUntouched;

        EXPECT_EQ(Detect(&natType), error.status);

        EXPECT_EQ(stdout_, std::string("getaddrinfo failed, srv ip.") + error.text + " errinfo." +
                               gai_strerror(error.error) + " \n");
        EXPECT_EQ(natType, kUntouched);
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
        // With the error at call 2, two answers were given and both must be freed; at call 0 both
        // counts stay 0.
        EXPECT_EQ(g_answersFreed, g_answersGiven);
    }
    EXPECT_EQ(debug_.Lines(), Lines{});
}

// The resolved text only fills the information line; the destinations are
// built from the caller's texts, so both tests still reach the responder.
TEST_F(ResolverSeamTest, AddressesAreBuiltFromTheCallersTexts)
{
    // This address must not show up: the information line names the second server's answer alone.
    g_armed[1].entries = {{AF_INET, "192.0.2.45"}};
    g_armed[2].entries = {{AF_INET, "192.0.2.44"}, {AF_UNIX, nullptr}};
    const Mapping published = FixedMapping("203.0.113.5", 40000);
    responder_.AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kPrimary, Endpoint::kPrimary,
                          Answer(published));
    responder_.AnswerWith(NAT_CMD_MAPPING_REQ, Endpoint::kSecondary, Endpoint::kSecondary,
                          Answer(FixedMapping("203.0.113.6", 40000)));
    int32_t natType = kUntouched;

    ASSERT_EQ(Detect(&natType), NAT_OK);

    // The text in front is the caller's, the one behind it comes from the first armed entry; the
    // AF_UNIX entry after it is ignored.
    EXPECT_EQ(stdout_, "stunIP2(127.0.0.2) ip(192.0.2.44):ai_family is 2\n");
    EXPECT_EQ(natType, NAT_SYMMETRIC);
    responder_.Stop();
    std::vector<Endpoint> arrivals;
    for (const SeenRequest& request : responder_.DistinctRequests()) {
        arrivals.push_back(request.arrival);
    }
    EXPECT_EQ(arrivals, (std::vector<Endpoint>{Endpoint::kPrimary, Endpoint::kPrimary,
                                               Endpoint::kSecondary}));
}

}  // namespace
