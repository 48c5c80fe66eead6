#include "address.h"

#include "osal.h"

namespace natwick_cli {
namespace {

bool AddressText(const OSAL_Inet_Addr& address, std::string* text)
{
    char buffer[kMaxIpTextLength + 1] = {};
    if (OSAL_GetAddrString(&address, buffer, sizeof buffer) != 0) {
        return false;
    }
    *text = buffer;
    return true;
}

bool CanonicalizeServer(const char* which, ServerEndpoint* server, IpText* ip, std::string* error)
{
    if (!ParseIpText(server->ipText, server->bracketed, ip)) {
        *error = std::string("bad ") + which + " address \"" + server->ipText + "\": expected " +
                 (server->bracketed ? "a numeric IPv6 address in brackets"
                                    : "a numeric IPv4 or IPv6 address");
        return false;
    }
    server->ipText = ip->text;
    return true;
}

}  // namespace

bool ParseIpText(const std::string& text, bool ipv6Only, IpText* ip)
{
    if (text.empty() || text.size() > kMaxIpTextLength) {
        return false;
    }
    OSAL_Inet_Addr address;
    const bool isIpv4 = !ipv6Only && OSAL_MakeAddrByString(AF_INET, text.c_str(), 0, &address) == 0;
    if (!isIpv4 && OSAL_MakeAddrByString(AF_INET6, text.c_str(), 0, &address) != 0) {
        return false;
    }
    ip->family = OSAL_GetAddrFamily(&address);
    return AddressText(address, &ip->text);
}

bool CanonicalizeAddresses(Options* options, std::string* error)
{
    IpText server1;
    IpText server2;
    if (!CanonicalizeServer("SERVER1", &options->server1, &server1, error) ||
        !CanonicalizeServer("SERVER2", &options->server2, &server2, error)) {
        return false;
    }
    if (server1.family != server2.family) {
        *error = "SERVER1 and SERVER2 must both be IPv4 or both be IPv6";
        return false;
    }
    if (options->localIp.empty()) {
        return true;
    }
    IpText local;
    if (!ParseIpText(options->localIp, false, &local)) {
        *error = "bad local address \"" + options->localIp +
                 "\": expected a numeric IPv4 or IPv6 address";
        return false;
    }
    if (local.family != server1.family) {
        *error = "the local address and the servers must both be IPv4 or both be IPv6";
        return false;
    }
    options->localIp = local.text;
    return true;
}

bool FindLocalAddress(const ServerEndpoint& server, std::string* localIp, std::string* error)
{
    OSAL_Inet_Addr serverAddress;
    IpText serverIp;
    if (!ParseIpText(server.ipText, false, &serverIp) ||
        OSAL_MakeAddrByString(serverIp.family, server.ipText.c_str(), server.port,
                              &serverAddress) != 0) {
        *error = "bad server address \"" + server.ipText + "\"";
        return false;
    }
    OSAL_ScopedSocket probe(OSAL_CreateSocket(serverIp.family, OSAL_SOCK_DGRAM, 0));
    OSAL_Inet_Addr localAddress;
    if (probe.Get() == OSAL_INVALID_SOCKET || OSAL_Connect(probe.Get(), &serverAddress) != 0 ||
        OSAL_GetAddrBySockFd(probe.Get(), &localAddress, nullptr) != 0 ||
        !AddressText(localAddress, localIp)) {
        *error = "no local address has a route to " + server.ipText + " (socket error " +
                 std::to_string(OSAL_GetLastSocketError()) +
                 "); check the server address or give --local";
        return false;
    }
    return true;
}

}  // namespace natwick_cli
