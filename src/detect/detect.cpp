// The detection behind Stun_GetNATType: resolve and bind, run the tests of
// RFC 3489's discovery procedure, classify the path.
#include "detect/detect.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "detect/exchange.h"
#include "natwick.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"

// Writes the dotted text of an IPv4 entry into text (64 bytes) and gives 1;
// leaves text alone for IPv6 and gives 1; prints a line and gives 0 otherwise.
int get_ipFromAddrInfo(char* text, const struct addrinfo* entry);

namespace {

constexpr std::size_t kTextSize = 64;

struct AddrInfoDeleter {
    void operator()(struct addrinfo* answer) const { freeaddrinfo(answer); }
};
using ResolverAnswer = std::unique_ptr<struct addrinfo, AddrInfoDeleter>;

enum class Resolution { kResolved, kResolverFailed, kFamilyFailed };

// Resolves one address text; on success family holds the first entry's
// family and resolvedText its IPv4 text (empty for IPv6). The answer is freed
// before the caller prints anything about a family failure.
Resolution ResolveText(const char* text, char* resolvedText, int* family)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    std::memset(resolvedText, 0, kTextSize);

    struct addrinfo* rawAnswer = nullptr;
    const int result = getaddrinfo(text, nullptr, &hints, &rawAnswer);
    if (result != 0) {
        std::printf("getaddrinfo failed, srv ip.%s errinfo.%s \n", text, gai_strerror(result));
        std::fflush(stdout);
        return Resolution::kResolverFailed;
    }
    ResolverAnswer answer(rawAnswer);
    if (!answer) {
        return Resolution::kFamilyFailed;
    }
    *family = answer->ai_family;
    const int readable = get_ipFromAddrInfo(resolvedText, answer.get());
    answer.reset();
    return readable ? Resolution::kResolved : Resolution::kFamilyFailed;
}

void PrintFamilyFailure(const char* line)
{
    std::printf("%s", line);
    std::fflush(stdout);
}

// The socket's addresses: its own, bound, and the two server destinations.
struct DetectionAddresses {
    OSAL_Inet_Addr local;
    uint16_t localPort = 0;
    // The local address as the system writes addresses ("127.1" becomes
    // "127.0.0.1"), the form in which a server reports it.
    char localText[kTextSize] = {};
    OSAL_Inet_Addr server1;
    OSAL_Inet_Addr server2;
};

int32_t BindLocal(OSAL_Socket socket, int localFamily, const char* localIp,
                  DetectionAddresses* addresses)
{
    OSAL_MakeAddrByString(localFamily, localIp, 0, &addresses->local);
    if (OSAL_GetAddrString(&addresses->local, addresses->localText, sizeof addresses->localText) !=
        0) {
        std::snprintf(addresses->localText, sizeof addresses->localText, "%s", localIp);
    }
    if (OSAL_Bind(socket, &addresses->local) == -1) {
        char line[64];
        std::snprintf(line, sizeof line, "vela: bind failed, error num:%d\n",
                      OSAL_GetLastSocketError());
        OSAL_OutputDebugString(line);
        return NAT_ERR_BIND;
    }
    OSAL_GetAddrBySockFd(socket, &addresses->local, nullptr);
    addresses->localPort = static_cast<uint16_t>(OSAL_GetAddrPort(&addresses->local) & 0xFFFF);
    return NAT_OK;
}

// A socket of the local family cannot reach a server of another family: every
// send would fail and the path would read as blocked.
bool FamilyDiffers(const char* serverIp, int serverFamily, int localFamily)
{
    if (serverFamily == localFamily) {
        return false;
    }
    std::printf("srv ip.%s family %d differs from local family %d \n", serverIp, serverFamily,
                localFamily);
    std::fflush(stdout);
    return true;
}

// Resolves one server text: NAT_OK with its family, or the status for a
// resolver failure or a family failure, after the family failure's line.
int32_t ResolveServer(const char* serverIp, char* resolvedText, int* family, int32_t resolveStatus,
                      int32_t familyStatus)
{
    switch (ResolveText(serverIp, resolvedText, family)) {
        case Resolution::kResolverFailed:
            return resolveStatus;
        case Resolution::kFamilyFailed:
            PrintFamilyFailure("get_ipFromAddrInfo fail \n");
            return familyStatus;
        case Resolution::kResolved:
            break;
    }
    return NAT_OK;
}

int32_t PrepareServers(const char* server1Ip, int32_t server1Port, const char* server2Ip,
                       int32_t server2Port, int localFamily, DetectionAddresses* addresses)
{
    char resolvedText[kTextSize];
    int server1Family = 0;
    int32_t status = ResolveServer(server1Ip, resolvedText, &server1Family, NAT_ERR_SERVER1_RESOLVE,
                                   NAT_ERR_SERVER1_FAMILY);
    if (status != NAT_OK) {
        return status;
    }
    if (FamilyDiffers(server1Ip, server1Family, localFamily)) {
        return NAT_ERR_SERVER1_FAMILY;
    }
    OSAL_MakeAddrByString(server1Family, server1Ip, server1Port, &addresses->server1);

    int server2Family = 0;
    status = ResolveServer(server2Ip, resolvedText, &server2Family, NAT_ERR_SERVER2_RESOLVE,
                           NAT_ERR_SERVER2_FAMILY);
    if (status != NAT_OK) {
        return status;
    }
    std::printf("stunIP2(%s) ip(%s):ai_family is %d\n", server2Ip, resolvedText, server2Family);
    std::fflush(stdout);
    if (FamilyDiffers(server2Ip, server2Family, localFamily)) {
        return NAT_ERR_SERVER2_FAMILY;
    }
    OSAL_MakeAddrByString(server2Family, server2Ip, server2Port, &addresses->server2);
    return NAT_OK;
}

// Everything the tests of one call work with. Value-initialised, which clears
// the request and answer buffers, the serial text and the current mapping
// once, before test 1.
struct DetectionState {
    OSAL_Socket socket;
    uint8_t request[NAT_MSG_BUFFER_SIZE];
    int32_t requestLength;
    uint8_t answer[NAT_MSG_BUFFER_SIZE];
    int32_t receivedLength;
    char devSerial[kTextSize];
    NatMappedAddress currentMapping;
};

typedef void (*RequestFramer)(const char* devSerial, uint8_t* request, int32_t* requestLength);

// Frames a new request (so a new sequence), announces it and exchanges it;
// true when it was answered.
bool RunTest(DetectionState& state, RequestFramer framer, const char* line,
             const OSAL_Inet_Addr& destination)
{
    std::memset(state.devSerial, 0, sizeof state.devSerial);
    framer(state.devSerial, state.request, &state.requestLength);
    OSAL_OutputDebugString(line);
    return ExchangeNatMsg(state.socket, &destination, state.request, state.requestLength,
                          state.answer, &state.receivedLength) == 1;
}

// Reads the mapping from the received body bytes only: bytes that an earlier,
// longer datagram left behind in the answer buffer never reach the parser.
bool ReadMapping(DetectionState& state)
{
    return ReadAnswerMapping(state.answer, state.receivedLength, &state.currentMapping) == 1;
}

bool SameMapping(const NatMappedAddress& first, const NatMappedAddress& second)
{
    return std::strcmp(first.address, second.address) == 0 && first.port == second.port;
}

// A type code, or the status of a detection that cannot be classified.
struct Outcome {
    int32_t status;
    int32_t natType;
};

Outcome Classified(int32_t natType)
{
    return Outcome{NAT_OK, natType};
}

// A failed detection leaves g_natIp as it was, also when test 1 had been
// answered before test 3's answer turned out unreadable.
Outcome BadResponse(const char* line)
{
    OSAL_OutputDebugString(line);
    return Outcome{NAT_ERR_BAD_RESPONSE, 0};
}

// The mapping differs from the local address: a NAT. RFC 3489 §10.1 tests II,
// I (to the second address) and III tell its kind.
Outcome RunTranslatedPath(DetectionState& state, const DetectionAddresses& addresses)
{
    const NatMappedAddress firstMapping = state.currentMapping;
    if (RunTest(state, PackChangeIpPortReq, "vela: begin send 30003", addresses.server1)) {
        return Classified(NAT_FULL_CONE);
    }
    state.currentMapping = NatMappedAddress{};
    if (!RunTest(state, PackMappingReq, "vela: begin send 30001 to the second IP",
                 addresses.server2)) {
        return Classified(NAT_SECOND_SERVER_FAILED);
    }
    if (!ReadMapping(state)) {
        return BadResponse("vela: bad response to test 3");
    }
    if (!SameMapping(firstMapping, state.currentMapping)) {
        return Classified(NAT_SYMMETRIC);
    }
    if (RunTest(state, PackChangePortReq, "vela: begin send 30005", addresses.server1)) {
        return Classified(NAT_RESTRICTED_CONE);
    }
    return Classified(NAT_PORT_RESTRICTED_CONE);
}

// Runs the tests; firstReported receives the mapping that test 1's answer
// reported, when it was answered.
Outcome RunTests(OSAL_Socket socket, const DetectionAddresses& addresses,
                 NatMappedAddress* firstReported)
{
    DetectionState state{};
    state.socket = socket;
    if (!RunTest(state, PackMappingReq, "vela: begin send 30001", addresses.server1)) {
        return Classified(NAT_UDP_BLOCKED);
    }
    if (!ReadMapping(state)) {
        return BadResponse("vela: bad response to test 1");
    }
    *firstReported = state.currentMapping;
    const bool untranslated = std::strcmp(addresses.localText, state.currentMapping.address) == 0 &&
                              addresses.localPort == state.currentMapping.port;
    if (!untranslated) {
        return RunTranslatedPath(state, addresses);
    }
    // No translation: only test II tells an open host from a filtering one.
    if (RunTest(state, PackChangeIpPortReq, "vela: begin send 30003", addresses.server1)) {
        return Classified(NAT_OPEN_INTERNET);
    }
    return Classified(NAT_SYMMETRIC_FIREWALL);
}

int32_t ResolveLocal(const char* localIp, int* localFamily)
{
    char resolvedText[kTextSize];
    switch (ResolveText(localIp, resolvedText, localFamily)) {
        case Resolution::kResolverFailed:
            return NAT_ERR_LOCAL_RESOLVE;
        case Resolution::kFamilyFailed:
            PrintFamilyFailure("get_ipFromAddrInfo fail\n");
            return NAT_ERR_LOCAL_FAMILY;
        case Resolution::kResolved:
            break;
    }
    return NAT_OK;
}

}  // namespace

int32_t DetectNatType(const char* localIp, const char* server1Ip, int32_t server1Port,
                      const char* server2Ip, int32_t server2Port, DetectionResult* result)
{
    int localFamily = 0;
    int32_t status = ResolveLocal(localIp, &localFamily);
    if (status != NAT_OK) {
        return status;
    }
    OSAL_ScopedSocket socket(OSAL_CreateSocket(localFamily, OSAL_SOCK_DGRAM, 0));
    if (socket.Get() == OSAL_INVALID_SOCKET) {
        OSAL_OutputDebugString("vela: Create Socket Failed\n");
        return NAT_ERR_SOCKET;
    }
    DetectionAddresses addresses;
    status = BindLocal(socket.Get(), localFamily, localIp, &addresses);
    if (status == NAT_OK) {
        status =
            PrepareServers(server1Ip, server1Port, server2Ip, server2Port, localFamily, &addresses);
    }
    if (status != NAT_OK) {
        return status;
    }
    NatMappedAddress firstReported{};
    const Outcome outcome = RunTests(socket.Get(), addresses, &firstReported);
    if (outcome.status != NAT_OK) {
        return outcome.status;
    }
    result->natType = outcome.natType;
    result->answered = outcome.natType != NAT_UDP_BLOCKED;
    result->publicMapping = firstReported;
    return NAT_OK;
}

int get_ipFromAddrInfo(char* text, const struct addrinfo* entry)
{
    if (entry->ai_family == AF_INET) {
        std::memset(text, 0, kTextSize);
        struct sockaddr_in ipv4;
        std::memset(&ipv4, 0, sizeof ipv4);
        if (entry->ai_addr != nullptr && entry->ai_addrlen >= sizeof ipv4) {
            std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
            std::snprintf(text, kTextSize, "%s", inet_ntoa(ipv4.sin_addr));
        }
        return 1;
    }
    if (entry->ai_family == AF_INET6) {
        return 1;
    }
    std::printf("answer->ai_family(%d) is not AF_INET or AF_INET6 \n", entry->ai_family);
    std::fflush(stdout);
    return 0;
}
