// The detection server's socket layer on Linux, shared with natwick-bench: a
// descriptor holder, numeric address texts, and non-blocking datagram sockets
// bound to one address. Addresses are the runtime layer's records (osal.h),
// made, read and printed through its helpers.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "osal.h"

// Larger socket buffers absorb bursts from many clients at once.
constexpr int kSocketBufferBytes = 4 << 20;

// Owns one file descriptor and closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// Fills address from a numeric IPv4 or IPv6 text and a port; false when the
// text is an address of neither family.
bool MakeAddress(const std::string& text, uint16_t port, OSAL_Inet_Addr* address);
// The same address with another port.
OSAL_Inet_Addr WithPort(const OSAL_Inet_Addr& address, uint16_t port);
// The numeric text of an address without its port; "" for an empty record.
std::string AddressText(const OSAL_Inet_Addr& address);
// The address and its port as the server prints them: "127.0.0.1:3478" or
// "[::1]:3478".
std::string EndpointText(const OSAL_Inet_Addr& address);
// Fills address from "ADDRESS:PORT" (IPv4) or "[ADDRESS]:PORT" (IPv6), the
// forms that EndpointText writes, with a port of 0 to 65535; false for any
// other text.
bool ParseEndpointText(const std::string& text, OSAL_Inet_Addr* address);
// True for 0.0.0.0 and ::, which name no one address of the host.
bool IsWildcard(const OSAL_Inet_Addr& address);

// The socket address inside a record, for the system calls that fill or read
// one in place (recvmmsg, sendmmsg): on Linux a record holds the socket
// address itself, as OSAL_RecvFrom stores it, in kSocketAddressCapacity bytes.
sockaddr* SocketAddressOf(OSAL_Inet_Addr* address);
constexpr socklen_t kSocketAddressCapacity = OSAL_Inet_Addr::kSize;

// A non-blocking datagram socket bound to address, with large buffers; a
// shared socket joins the address's SO_REUSEPORT group. On failure the result
// is invalid and errno tells why.
UniqueFd BindDatagramSocket(const OSAL_Inet_Addr& address, bool shared);
// The port that a socket is bound to; 0 when it cannot be read.
uint16_t BoundPort(int socket);

// Steers every datagram that reaches socket's SO_REUSEPORT group to the
// member that SourceSteeringIndex picks for its source address, members
// counted in the order they joined the group: a classic BPF program
// (SO_ATTACH_REUSEPORT_CBPF) for groups of family (AF_INET or AF_INET6) with
// groupSize members. So one source always meets the same member, whatever
// its ports. Returns 0, or the errno with which the kernel refused it (the
// group then keeps the kernel's hash of addresses and ports).
int AttachSourceSteering(int socket, int family, unsigned groupSize);
// The member that the program picks for a datagram from source: the source
// address (for IPv6 its four 32-bit words XORed), multiplied by an odd
// constant, its high half folded into its low half, modulo groupSize.
unsigned SourceSteeringIndex(const OSAL_Inet_Addr& source, unsigned groupSize);
