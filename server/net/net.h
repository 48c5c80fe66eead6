// The detection server's sockets on Linux, shared with natwick-bench:
// non-blocking datagram sockets bound to one address, and the steering of a
// SO_REUSEPORT group. Addresses, their texts and the descriptor owner are the
// programs' socket layer (natwick_sockets), over the runtime's records.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "address_text.h"
#include "osal.h"
#include "osal_record.h"
#include "unique_fd.h"

// Larger socket buffers absorb bursts from many clients at once.
constexpr int kSocketBufferBytes = 4 << 20;

// The socket address inside a record, for the system calls that fill or read
// one in place (recvmmsg, sendmmsg): on Linux a record holds the socket
// address itself, as OSAL_RecvFrom stores it, in kSocketAddressCapacity bytes.
using osal_record::SocketAddressOf;
constexpr socklen_t kSocketAddressCapacity = OSAL_Inet_Addr::kSize;

// A non-blocking datagram socket bound to address, with large buffers; a
// shared socket joins the address's SO_REUSEPORT group. On failure the result
// is invalid and errno tells why.
UniqueFd BindDatagramSocket(const OSAL_Inet_Addr& address, bool shared);
// The port that a socket is bound to; 0 when it cannot be read.
uint16_t BoundPort(int socket);
// The datagrams that the kernel dropped for socket since it was opened,
// mostly for a full receive buffer (SO_MEMINFO's SK_MEMINFO_DROPS, the
// drops column of /proc/net/udp); 0 when it cannot be read. The kernel
// counts on, so the reading is cumulative; any thread may ask while a worker
// receives.
uint64_t ReceiveQueueDrops(int socket);

// Steers every datagram that reaches socket's SO_REUSEPORT group to the
// member that SourceSteeringIndex picks for its source address, members
// counted in the order they joined the group: a classic BPF program
// (SO_ATTACH_REUSEPORT_CBPF) for groups of family (AF_INET or AF_INET6) with
// groupSize members. So one source always meets the same member, whatever
// its ports. Returns 0, or the errno with which the kernel refused it (the
// group then keeps the kernel's hash of addresses and ports).
int AttachSourceSteering(int socket, int family, unsigned groupSize);
// The largest group that the program steers (EINVAL above it).
constexpr unsigned kMaxSteeringGroup = 256;
// The member that the program picks for a datagram from source: the source
// address (for IPv6 its four 32-bit words XORed), multiplied by an odd
// constant, and its high half scaled to 0..groupSize-1, so that consecutive
// addresses spread evenly over the members.
unsigned SourceSteeringIndex(const OSAL_Inet_Addr& source, unsigned groupSize);
