// Binding, connecting, reading a socket's addresses, and the checks of a
// send's and a receive's arguments, on every platform: the system's calls take
// the record's socket address as it is. The sending and receiving themselves
// are the backend's.
#include "internal.h"
#include "osal.h"

using osal_backend::Fail;
using osal_backend::kFamilyNotSupported;
using osal_backend::kInvalidArgument;
using osal_backend::ToNative;
using osal_record::LengthOf;
using osal_record::SocketAddressOf;
using osal_record::StoreAddress;

namespace {

// A datagram's buffer as a send or a receive is given it: size bytes at data,
// or no bytes at all.
bool IsUsableBuffer(const void* data, int size)
{
    return size >= 0 && (data != nullptr || size == 0);
}

// A send's destination: none (a connected socket's peer), or a record of a
// known family.
bool IsUsableDestination(const OSAL_Inet_Addr* destination)
{
    return destination == nullptr || LengthOf(destination) != 0;
}

}  // namespace

extern "C" {

int OSAL_Bind(OSAL_Socket socket, const OSAL_Inet_Addr* address)
{
    if (address == nullptr || LengthOf(address) == 0) {
        return Fail(kFamilyNotSupported);
    }
    return bind(ToNative(socket), SocketAddressOf(address), LengthOf(address)) == 0 ? 0 : -1;
}

int OSAL_Connect(OSAL_Socket socket, const OSAL_Inet_Addr* address)
{
    if (address == nullptr || LengthOf(address) == 0) {
        return Fail(kFamilyNotSupported);
    }
    return connect(ToNative(socket), SocketAddressOf(address), LengthOf(address)) == 0 ? 0 : -1;
}

int OSAL_GetAddrBySockFd(OSAL_Socket socket, OSAL_Inet_Addr* local, OSAL_Inet_Addr* peer)
{
    if (local == nullptr) {
        return Fail(kInvalidArgument);
    }
    const auto native = ToNative(socket);
    sockaddr_storage system{};
    socklen_t length = sizeof system;
    if (getsockname(native, reinterpret_cast<sockaddr*>(&system), &length) != 0) {
        return -1;
    }
    StoreAddress(system, length, local);
    if (peer == nullptr) {
        return 0;
    }
    system = {};
    length = sizeof system;
    if (getpeername(native, reinterpret_cast<sockaddr*>(&system), &length) != 0) {
        return -1;
    }
    StoreAddress(system, length, peer);
    return 0;
}

int OSAL_SendTo(OSAL_Socket socket, const void* data, int length, const OSAL_Inet_Addr* destination)
{
    if (!IsUsableBuffer(data, length)) {
        return Fail(kInvalidArgument);
    }
    if (!IsUsableDestination(destination)) {
        return Fail(kFamilyNotSupported);
    }
    return osal_backend::SendDatagram(socket, data, length, SocketAddressOf(destination),
                                      LengthOf(destination));
}

int OSAL_RecvFrom(OSAL_Socket socket, void* data, int size, OSAL_Inet_Addr* source)
{
    if (!IsUsableBuffer(data, size)) {
        return Fail(kInvalidArgument);
    }
    return osal_backend::ReceiveDatagram(socket, data, size, source);
}

}  // extern "C"
