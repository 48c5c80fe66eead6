/*
 * Turns the servers and the local address from the options into numeric addresses of one family.
 * CheckAddresses comes first: it gives numeric addresses their canonical spelling, refuses
 * malformed or mismatched ones, and leaves ipText empty for a host name. ResolveAddresses takes an
 * empty ipText as the sign to look the name up, then picks a family that both servers have and an
 * address of SERVER1 that a route leads to. Failures come back as false with a message in error,
 * and the checks stop at the first one.
 */
#include "cli/address.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "address_text.h"
#include "cli/resolve.h"
#include "osal.h"

namespace natwick_cli {
namespace {

// Counted without the trailing dot of a fully qualified name, which IsHostNameText takes off
// first.
constexpr std::size_t kMaxHostNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Whatever is not AF_INET6 reads as IPv4, so the 0 that stands for no family must be sorted out
// before the call.
const char* FamilyName(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// The family of a canonical numeric text, 0 for an empty one (a host name
// not resolved yet).
int FamilyOf(const std::string& ipText)
{
    IpText ip;
    return ParseIpText(ipText, false, &ip) ? ip.family : 0;
}

bool IsLabel(const std::string& label)
{
    // Plain ASCII ranges, so the answer does not depend on the locale, and a negative char simply
    // fails the test.
    const auto isLetterOrDigit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The test for an empty label has to stay first, since front() and back() are undefined on an
    // empty string. A hyphen passes inside a label but not at its ends: "a-b" is a label, "-ab" is
    // not.
    return !label.empty() && label.size() <= kMaxLabelLength && isLetterOrDigit(label.front()) &&
           isLetterOrDigit(label.back()) &&
           std::all_of(label.begin(), label.end(),
                       [&isLetterOrDigit](char c) { return isLetterOrDigit(c) || c == '-'; });
}

// A server text as given: a numeric address gets its canonical spelling in
// ipText; a host name keeps an empty ipText until ResolveAddresses.
bool CheckServer(const char* which, ServerEndpoint* server, std::string* error)
{
    IpText ip;
    if (ParseIpText(server->host, server->bracketed, &ip)) {
        server->ipText = ip.text;
        return true;
    }
    const std::string refused = std::string("bad ") + which + " address \"" + server->host + "\": ";
    // Ordered from the most certain intent to the least: brackets mean IPv6, and a colon cannot
    // occur in a host name, so that text must be a mistyped address. Only what is left is tested
    // as a name.
    if (server->bracketed) {
        *error = refused + "expected a numeric IPv6 address in brackets";
    } else if (server->host.find(':') != std::string::npos) {
        *error = refused + "expected a numeric IPv4 or IPv6 address";
    } else if (!IsHostNameText(server->host)) {
        *error = refused + "expected a host name or a numeric IPv4 or IPv6 address";
    } else {
        return true;
    }
    return false;
}

std::string Listed(const std::vector<std::string>& texts)
{
    std::string list;
    for (const std::string& text : texts) {
        list += (list.empty() ? "" : ", ") + text;
    }
    return list.empty() ? "nothing" : list;
}

// A server's addresses: every text its name resolves to (or its numeric
// text), and the usable ones, each once and without wildcards, in the
// resolver's order.
struct ServerAddresses {
    const char* which;  // "SERVER1" or "SERVER2"
    // Borrowed from the caller, which must keep the endpoint alive; messages quote its host as the
    // user gave it.
    const ServerEndpoint* server;
    // Keeps the refused texts too, so that a message can show what the name resolved to.
    std::vector<std::string> texts;
    std::vector<IpText> usable;
};

bool LookUpServer(const char* which, const ServerEndpoint& server, ServerAddresses* addresses,
                  std::string* error)
{
    addresses->which = which;
    addresses->server = &server;
    std::string reason;
    // A numeric server already has its ipText from CheckServer and needs no look-up.
    if (!server.ipText.empty()) {
        addresses->texts.push_back(server.ipText);
    } else if (!LookUpHostName(server.host, &addresses->texts, &reason)) {
        *error = std::string("cannot resolve ") + which + " \"" + server.host + "\": " + reason;
        return false;
    }
    for (const std::string& text : addresses->texts) {
        IpText ip;
        const bool usable = ParseIpText(text, false, &ip) && !IsWildcardAddress(ip);
        const bool seen =
            std::any_of(addresses->usable.begin(), addresses->usable.end(),
                        [&ip](const IpText& candidate) { return candidate.text == ip.text; });
        if (usable && !seen) {
            addresses->usable.push_back(ip);
        }
    }
    // Success thus promises at least one usable address, which the front() calls in NoCommonFamily
    // rely on.
    if (addresses->usable.empty()) {
        *error = std::string(which) + " \"" + server.host +
                 "\" has no usable address (it resolves to " + Listed(addresses->texts) + ")";
        return false;
    }
    return true;
}

// Keeps the order of usable, so the front of the result is the resolver's first choice within the
// family.
std::vector<IpText> OfFamily(const ServerAddresses& addresses, int family)
{
    std::vector<IpText> matching;
    std::copy_if(addresses.usable.begin(), addresses.usable.end(), std::back_inserter(matching),
                 [family](const IpText& ip) { return ip.family == family; });
    return matching;
}

// The family that --local, -4 or -6 sets, 0 for none, and which one set it.
struct FamilyLimit {
    int family = 0;
    std::string setBy;
};

FamilyLimit LimitOf(const Options& options)
{
    FamilyLimit limit;
    // --local is looked at before -4 and -6. Nothing is lost by that, because CheckForcedFamily
    // has already refused a local address of the other family.
    if (!options.localIp.empty()) {
        limit.family = FamilyOf(options.localIp);
        limit.setBy = "--local " + options.localIp;
    } else if (options.family != IpFamily::kAny) {
        limit.family = options.family == IpFamily::kIpv4 ? AF_INET : AF_INET6;
        limit.setBy = options.family == IpFamily::kIpv4 ? "-4" : "-6";
    }
    return limit;
}

// The families of SERVER1's addresses, in the resolver's order, that SERVER2
// has too and the limit allows.
std::vector<int> CommonFamilies(const ServerAddresses& server1, const ServerAddresses& server2,
                                const FamilyLimit& limit)
{
    std::vector<int> families;
    for (const IpText& ip : server1.usable) {
        // If SERVER1 resolves to IPv6, IPv4 and IPv6 again and SERVER2 has both, the result is
        // IPv6, IPv4; with -4 it is IPv4 alone. The find below keeps a family from being listed
        // twice.
        const bool allowed = limit.family == 0 || ip.family == limit.family;
        if (allowed && !OfFamily(server2, ip.family).empty() &&
            std::find(families.begin(), families.end(), ip.family) == families.end()) {
            families.push_back(ip.family);
        }
    }
    return families;
}

std::string NoFamilyAddress(const ServerAddresses& lacking, int family, const std::string& match)
{
    return std::string(lacking.which) + " \"" + lacking.server->host + "\" has no usable " +
           FamilyName(family) + " address to match " + match + " (it resolves to " +
           Listed(lacking.texts) + ")";
}

// Why no family is common: the limit's family that a server lacks, or the
// one family of a numeric SERVER2 that SERVER1 lacks, or SERVER1's one
// family that SERVER2 lacks.
std::string NoCommonFamily(const ServerAddresses& server1, const ServerAddresses& server2,
                           const FamilyLimit& limit)
{
    if (limit.family != 0) {
        // When both servers lack the family, SERVER1 is the one named.
        const bool server1Lacks = OfFamily(server1, limit.family).empty();
        return NoFamilyAddress(server1Lacks ? server1 : server2, limit.family, limit.setBy);
    }
    // A numeric SERVER2 has exactly one address, so its family is the one that SERVER1 would have
    // to match.
    if (!server2.server->ipText.empty()) {
        const IpText& only = server2.usable.front();
        return NoFamilyAddress(server1, only.family, "SERVER2 " + only.text);
    }
    // Without a limit and without a common family, each server has addresses of one family only,
    // so the first address of SERVER1 stands for all of them.
    const IpText& first = server1.usable.front();
    return NoFamilyAddress(server2, first.family, "SERVER1 " + first.text);
}

// SERVER1's address among the candidates of one family: with --local the
// first; without, the first one that a route leads to, whose route gives the
// local address.
bool ChooseServer1(const std::vector<IpText>& candidates, Options* options, std::string* localIp,
                   std::string* error)
{
    // A given local address skips the search for a route: the first candidate is taken without a
    // probe. candidates is not empty, as its family comes from CommonFamilies.
    if (!options->localIp.empty()) {
        options->server1.ipText = candidates.front().text;
        *localIp = options->localIp;
        return true;
    }
    std::string firstError;
    for (const IpText& candidate : candidates) {
        // Works on a copy, so the options stay as they were until a candidate proves to have a
        // route.
        ServerEndpoint server = options->server1;
        server.ipText = candidate.text;
        std::string reason;
        if (FindLocalAddress(server, localIp, &reason)) {
            options->server1.ipText = candidate.text;
            return true;
        }
        // Keeps the reason of the first candidate, the one the resolver put in front; later
        // failures do not replace it.
        if (firstError.empty()) {
            firstError = reason;
        }
    }
    *error = firstError;
    return false;
}

// --local as given: a numeric address that is no wildcard, of the servers'
// family when one is numeric; it gets its canonical spelling.
bool CheckLocal(int serverFamily, Options* options, std::string* error)
{
    if (options->localIp.empty()) {
        return true;
    }
    IpText local;
    if (!ParseIpText(options->localIp, false, &local)) {
        *error = "bad local address \"" + options->localIp +
                 "\": expected a numeric IPv4 or IPv6 address";
        return false;
    }
    if (IsWildcardAddress(local)) {
        *error = "bad local address \"" + options->localIp +
                 "\": a wildcard address is no address that packets leave from; the server "
                 "reports the real one, which never equals it, so every path would look "
                 "translated (a full cone). Give the address this host sends from, or leave "
                 "--local out to have it found";
        return false;
    }
    // serverFamily is 0 when both servers are host names. The local address then limits the choice
    // later, through LimitOf.
    if (serverFamily != 0 && local.family != serverFamily) {
        *error = "the local address and the servers must both be IPv4 or both be IPv6";
        return false;
    }
    // Written only once each check has passed, so a refused address is still quoted as it was
    // given.
    options->localIp = local.text;
    return true;
}

// -4 or -6 against the numeric addresses given.
bool CheckForcedFamily(const Options& options, std::string* error)
{
    if (options.family == IpFamily::kAny) {
        return true;
    }
    const int forced = options.family == IpFamily::kIpv4 ? AF_INET : AF_INET6;
    const std::pair<const char*, const std::string*> numeric[] = {
        {"SERVER1", &options.server1.ipText},
        {"SERVER2", &options.server2.ipText},
        {"the local address", &options.localIp}};
    for (const auto& address : numeric) {
        const int family = FamilyOf(*address.second);
        if (family != 0 && family != forced) {
            *error = std::string(options.family == IpFamily::kIpv4 ? "-4" : "-6") + " asks for " +
                     FamilyName(forced) + ", but " + address.first + " " + *address.second +
                     " is an " + FamilyName(family) + " address";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseIpText(const std::string& text, bool ipv6Only, IpText* ip)
{
    // Turns away empty and overlong text before any parsing; FamilyOf relies on the empty case to
    // get its 0.
    if (text.empty() || text.size() > kMaxIpTextLength) {
        return false;
    }
    OSAL_Inet_Addr address;
    const bool parsed = ipv6Only ? OSAL_MakeAddrByString(AF_INET6, text.c_str(), 0, &address) == 0
                                 : MakeAddress(text, 0, &address);
    if (!parsed) {
        return false;
    }
    // The text is formed again from the parsed address, not copied from the input, and that makes
    // texts comparable as strings elsewhere. ip is left untouched when parsing fails.
    ip->family = OSAL_GetAddrFamily(&address);
    ip->text = AddressText(address);
    return !ip->text.empty();
}

bool IsWildcardAddress(const IpText& ip)
{
    return IsWildcardText(ip.text);
}

bool IsHostNameText(const std::string& text)
{
    // Takes off one trailing dot only: "example.com." passes, while "example.com.." keeps an empty
    // last label and fails. A lone "." leaves nothing and is refused below.
    const std::string name =
        !text.empty() && text.back() == '.' ? text.substr(0, text.size() - 1) : text;
    if (name.empty() || name.size() > kMaxHostNameLength) {
        return false;
    }
    std::size_t start = 0;
    // Declared outside the loop because the last label is examined once more after it.
    std::string label;
    // Each pass cuts one label from start up to the next dot, and the pass that finds no dot
    // handles the last one. Two dots in a row give an empty label, which IsLabel refuses.
    for (;;) {
        const std::size_t dot = name.find('.', start);
        label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!IsLabel(label)) {
            return false;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    // RFC 1123 §2.1: the last label is never all digits, which keeps 300.1.1.1 no name.
    return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool CheckAddresses(Options* options, std::string* error)
{
    if (!CheckServer("SERVER1", &options->server1, error) ||
        !CheckServer("SERVER2", &options->server2, error)) {
        return false;
    }
    // Read after CheckServer, which fills ipText for numeric servers; a host name gives 0 and
    // cannot clash yet.
    const int server1Family = FamilyOf(options->server1.ipText);
    const int server2Family = FamilyOf(options->server2.ipText);
    if (server1Family != 0 && server2Family != 0 && server1Family != server2Family) {
        *error = "SERVER1 and SERVER2 must both be IPv4 or both be IPv6";
        return false;
    }
    // Here the two families are equal or at least one is 0, so this takes whichever is known.
    const int serverFamily = server1Family != 0 ? server1Family : server2Family;
    // CheckLocal goes first: a malformed --local has family 0 for CheckForcedFamily, which would
    // pass over it.
    return CheckLocal(serverFamily, options, error) && CheckForcedFamily(*options, error);
}

bool ResolveAddresses(Options* options, std::string* localIp, std::string* error)
{
    ServerAddresses server1;
    ServerAddresses server2;
    if (!LookUpServer("SERVER1", options->server1, &server1, error) ||
        !LookUpServer("SERVER2", options->server2, &server2, error)) {
        return false;
    }
    // Nothing in options has changed up to this point, and on failure nothing will: the chosen
    // addresses are written only once a route is found.
    const FamilyLimit limit = LimitOf(*options);
    const std::vector<int> families = CommonFamilies(server1, server2, limit);
    if (families.empty()) {
        *error = NoCommonFamily(server1, server2, limit);
        return false;
    }
    // The first family with a route to SERVER1 wins; without one, the first
    // family's reason stands.
    std::string firstError;
    // On a host without an IPv6 route, servers that resolve to IPv6 and then IPv4 fail the first
    // pass and settle on IPv4 in the second.
    for (const int family : families) {
        std::string reason;
        if (ChooseServer1(OfFamily(server1, family), options, localIp, &reason)) {
            // SERVER2 takes its first address of the family that won for SERVER1; no route to it
            // is tried.
            options->server2.ipText = OfFamily(server2, family).front().text;
            return true;
        }
        if (firstError.empty()) {
            firstError = reason;
        }
    }
    *error = firstError;
    return false;
}

bool FindLocalAddress(const ServerEndpoint& server, std::string* localIp, std::string* error)
{
    OSAL_Inet_Addr serverAddress;
    if (server.ipText.size() > kMaxIpTextLength ||
        !MakeAddress(server.ipText, static_cast<uint16_t>(server.port), &serverAddress)) {
        *error = "bad server address \"" + server.ipText + "\"";
        return false;
    }
    // The socket is closed by its scope, on the failing returns as well.
    OSAL_ScopedSocket probe(
        OSAL_CreateSocket(OSAL_GetAddrFamily(&serverAddress), OSAL_SOCK_DGRAM, 0));
    if (probe.Get() == OSAL_INVALID_SOCKET) {
        *error = "no UDP socket could be created to find the local address (socket error " +
                 std::to_string(OSAL_GetLastSocketError()) +
                 "); check the system's limits on open files and sockets";
        return false;
    }
    OSAL_Inet_Addr localAddress;
    // Connecting a UDP socket sends no packet; it makes the system choose a route and bind the
    // source address that goes with it, which is then read back from the socket. The order
    // matters, since an unconnected socket has no such address yet.
    const bool connected = OSAL_Connect(probe.Get(), &serverAddress) == 0 &&
                           OSAL_GetAddrBySockFd(probe.Get(), &localAddress, nullptr) == 0;
    const std::string localText = connected ? AddressText(localAddress) : "";
    // A failed connect, a failed read and an address without a text all end here, so localIp is
    // written only with a text that can be used.
    if (localText.empty()) {
        *error = "no local address has a route to " + server.ipText + " (socket error " +
                 std::to_string(OSAL_GetLastSocketError()) +
                 "); check the server address or give --local";
        return false;
    }
    *localIp = localText;
    return true;
}

}  // namespace natwick_cli
