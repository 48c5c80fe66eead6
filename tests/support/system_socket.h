// The tests' own way to the system's sockets, apart from the runtime under
// test (real or fake) and its counters: the UDP sockets of the scripted
// responder and of the junk flood, and closing a runtime socket behind the
// runtime's back. system_socket.cpp holds what both platforms share; posix/
// and win32/ hold their own calls (system_calls.h), and the build picks one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "osal.h"

namespace test_support {

// Keeps the system's sockets usable while it lives: Winsock must be started
// by everyone who uses it; POSIX needs nothing.
class SystemSocketsStarted {
public:
    SystemSocketsStarted();
    ~SystemSocketsStarted();
    SystemSocketsStarted(const SystemSocketsStarted&) = delete;
    SystemSocketsStarted& operator=(const SystemSocketsStarted&) = delete;

    bool IsStarted() const { return started_; }

private:
    bool started_;
};

// The other end of a datagram: a numeric IPv4 or IPv6 text and a port.
struct UdpPeer {
    std::string address;
    uint16_t port = 0;
};

// A peer as the system's socket calls take it in place: a record of the
// runtime's (osal_record.h); a text that is no numeric IPv4 or IPv6 address
// gives IPv4's 0.0.0.0. And back.
OSAL_Inet_Addr RecordOf(const UdpPeer& peer);
UdpPeer PeerOf(const OSAL_Inet_Addr& record);

// Closes a socket that the runtime created with the system's own call, so
// that no counted runtime operation runs.
void CloseSystemSocket(intptr_t socket);

// Owns a socket of the system's own calls, or one of the runtime's that is
// to be closed behind the runtime's back (CloseSystemSocket).
struct SystemSocketCloser {
    using Handle = intptr_t;
    static constexpr intptr_t kInvalid = -1;
    static void Close(intptr_t socket) { CloseSystemSocket(socket); }
};
using SystemSocket = OSAL_ScopedHandle<SystemSocketCloser>;

// How a UdpSocket holds its address.
enum class Binding {
    kNative,  // a socket of the address's own family
    // For an IPv4 address: an IPv6 socket bound to its IPv4-mapped form
    // (::ffff:a.b.c.d), whose peers are told and given as IPv4. The system
    // binds that form as it is, where Wine binds an IPv4 socket of any
    // loopback address but 127.0.0.1 as the wildcard address (such a socket
    // of 127.0.0.2 receives on all of loopback and sends from 127.0.0.1).
    kIpv4Mapped,
};

// A non-blocking UDP socket bound to a numeric address.
class UdpSocket {
public:
    // Binds to address:port (port 0: the system chooses one). Throws
    // std::runtime_error when the system's sockets cannot be started or no
    // socket can be created; when only the bind fails, IsBound() is false and
    // BindError() says why.
    UdpSocket(const std::string& address, uint16_t port, Binding binding = Binding::kNative);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool IsBound() const { return bound_; }
    const std::string& BindError() const { return bindError_; }
    uint16_t Port() const { return port_; }

    // Takes one queued datagram (at most 65535 bytes) and its sender; false
    // when none is queued.
    bool Receive(std::vector<uint8_t>* datagram, UdpPeer* sender);
    // Sends one datagram; false when the system refused it.
    bool SendTo(const uint8_t* data, std::size_t length, const UdpPeer& peer);

    // Waits until a datagram is queued on one of the sockets or timeoutMs
    // passes (-1: no time limit); ready[i] tells which, all false after the
    // time limit. False when the wait failed.
    static bool WaitReadable(const std::vector<const UdpSocket*>& sockets, std::vector<bool>* ready,
                             int timeoutMs = -1);

private:
    SystemSocketsStarted started_;
    SystemSocket handle_;
    const bool mapped_;  // Binding::kIpv4Mapped
    bool bound_ = false;
    uint16_t port_ = 0;
    std::string bindError_;
};

// How many descriptors (POSIX) or handles (Windows) the process holds open,
// or -1 when that cannot be told.
int OpenHandleCount();

}  // namespace test_support
