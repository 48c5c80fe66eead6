#include "server/net/net.h"

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

static_assert(sizeof(sockaddr_in6) <= kSocketAddressCapacity,
              "a record holds an IPv6 socket address in place");

namespace {

// Knuth's multiplicative hash constant, the largest prime below 2^32 / phi
// (2654435761, where 2^32 / phi is 2654435769.5): the multiply
// spreads addresses that differ in a few low bits over the whole word, and
// its high bits are where consecutive addresses (a carrier's pool, a subnet)
// fall evenly (Fibonacci hashing), so the member is taken from them: the
// high half times the group size, divided by 2^16. The group size is at most
// 256, so the product stays within 32 bits.
constexpr uint32_t kSteeringMix = 0x9E3779B1u;

// A reuseport program runs with the packet's data at the UDP payload, so the
// source address is loaded relative to the network header (SKF_NET_OFF):
// bytes 12 to 15 of an IPv4 header, bytes 8 to 23 of an IPv6 header.
constexpr uint32_t NetworkOffset(int offset)
{
    return static_cast<uint32_t>(SKF_NET_OFF + offset);
}

sock_filter Statement(uint16_t code, uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

std::vector<sock_filter> SteeringProgram(int family, unsigned groupSize)
{
    std::vector<sock_filter> program;
    if (family == AF_INET6) {
        // A = word 0 ^ word 1 ^ word 2 ^ word 3 of the source address.
        program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, NetworkOffset(8)));
        for (int word = 1; word < 4; ++word) {
            program.push_back(Statement(BPF_MISC | BPF_TAX, 0));
            program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, NetworkOffset(8 + 4 * word)));
            program.push_back(Statement(BPF_ALU | BPF_XOR | BPF_X, 0));
        }
    } else {
        program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, NetworkOffset(12)));
    }
    // A = ((A * mix) >> 16) * groupSize >> 16.
    program.push_back(Statement(BPF_ALU | BPF_MUL | BPF_K, kSteeringMix));
    program.push_back(Statement(BPF_ALU | BPF_RSH | BPF_K, 16));
    program.push_back(Statement(BPF_ALU | BPF_MUL | BPF_K, groupSize));
    program.push_back(Statement(BPF_ALU | BPF_RSH | BPF_K, 16));
    program.push_back(Statement(BPF_RET | BPF_A, 0));
    return program;
}

uint32_t BigEndianWord(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

UniqueFd BindDatagramSocket(const OSAL_Inet_Addr& address, bool shared)
{
    const int family = OSAL_GetAddrFamily(&address);
    UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
        return socket;
    }
    int on = 1;
    if (family == AF_INET6) {
        setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (shared && setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return UniqueFd();
    }
    int bufferBytes = kSocketBufferBytes;
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(socket.Get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    if (OSAL_Bind(socket.Get(), &address) != 0) {
        const int error = OSAL_GetLastSocketError();
        socket.Reset();
        errno = error;
    }
    return socket;
}

uint16_t BoundPort(int socket)
{
    OSAL_Inet_Addr local;
    if (OSAL_GetAddrBySockFd(socket, &local, nullptr) != 0) {
        return 0;
    }
    return static_cast<uint16_t>(OSAL_GetAddrPort(&local));
}

uint64_t ReceiveQueueDrops(int socket)
{
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof memory[0]) {
        return 0;
    }
    return memory[SK_MEMINFO_DROPS];
}

int AttachSourceSteering(int socket, int family, unsigned groupSize)
{
    if (groupSize == 0 || groupSize > kMaxSteeringGroup ||
        (family != AF_INET && family != AF_INET6)) {
        return EINVAL;
    }
    std::vector<sock_filter> program = SteeringProgram(family, groupSize);
    sock_fprog attached{static_cast<unsigned short>(program.size()), program.data()};
    if (setsockopt(socket, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &attached, sizeof attached) != 0) {
        return errno;
    }
    return 0;
}

unsigned SourceSteeringIndex(const OSAL_Inet_Addr& source, unsigned groupSize)
{
    OSAL_Inet_Addr copy = source;
    const sockaddr* address = SocketAddressOf(&copy);
    uint32_t word = 0;
    if (address->sa_family == AF_INET6) {
        uint8_t bytes[16];
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        for (int i = 0; i < 4; ++i) {
            word ^= BigEndianWord(bytes + 4 * i);
        }
    } else {
        uint8_t bytes[4];
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        word = BigEndianWord(bytes);
    }
    word *= kSteeringMix;
    return groupSize == 0 || groupSize > kMaxSteeringGroup ? 0 : ((word >> 16) * groupSize) >> 16;
}
