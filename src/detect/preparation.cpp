// Preparing a detection: the address texts resolved as the resolver gives
// them, the socket bound, the server destinations built from the caller's
// texts unchanged.
//
// Each text goes to the resolver before it is parsed into a record, and the
// parse's result is never looked at: the two do different jobs. The resolver
// decides a text's status and writes its lines, in their order among the
// socket's debug lines: a rejected text gives its resolve status with the
// resolver's error text, its first entry's family gives the family status
// (and, for the local text, the family that the socket is created with before
// the bind's line can come), and its IPv4 text fills the second server's
// line. OSAL_MakeAddrByString then builds the record from the caller's own
// text with that family. Every numeric text that the resolver accepts parses
// there too, so its result would add nothing; a host name that the resolver
// looked up leaves an empty record, whose bind or sends then fail in their
// turn.
#include "detect/preparation.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "natwick.h"

// Writes the dotted text of an IPv4 entry into text (64 bytes) and gives 1;
// leaves text alone for IPv6 and gives 1; prints a line and gives 0 otherwise.
int get_ipFromAddrInfo(char* text, const struct addrinfo* entry);

namespace {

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
    std::memset(resolvedText, 0, kAddressTextSize);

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

}  // namespace

int32_t ResolveLocal(const char* localIp, int* localFamily)
{
    char resolvedText[kAddressTextSize];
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

int32_t PrepareServers(const char* server1Ip, int32_t server1Port, const char* server2Ip,
                       int32_t server2Port, int localFamily, DetectionAddresses* addresses)
{
    char resolvedText[kAddressTextSize];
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

int get_ipFromAddrInfo(char* text, const struct addrinfo* entry)
{
    if (entry->ai_family == AF_INET) {
        std::memset(text, 0, kAddressTextSize);
        struct sockaddr_in ipv4;
        std::memset(&ipv4, 0, sizeof ipv4);
        if (entry->ai_addr != nullptr && entry->ai_addrlen >= sizeof ipv4) {
            std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
            std::snprintf(text, kAddressTextSize, "%s", inet_ntoa(ipv4.sin_addr));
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
