// Binding, connecting and reading a socket's addresses, on every platform:
// the system's calls take the record's socket address as it is.
#include "internal.h"
#include "osal.h"

using osal_backend::Fail;
using osal_backend::kFamilyNotSupported;
using osal_backend::kInvalidArgument;
using osal_backend::ToNative;
using osal_record::LengthOf;
using osal_record::SocketAddressOf;
using osal_record::StoreAddress;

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

}  // extern "C"
