// Socket sets, on every platform: a count and up to 64 handles, which the
// platform's wait reads as they are.
#include "osal.h"

extern "C" {

void OSAL_SocketSetZero(OSAL_SocketSet* set)
{
    if (set != nullptr) {
        *set = {};
    }
}

int OSAL_SocketSetAdd(OSAL_SocketSet* set, OSAL_Socket socket)
{
    if (set == nullptr || socket < 0 || set->count > OSAL_SOCKET_SET_CAPACITY) {
        return 0;
    }
    for (uint32_t i = 0; i < set->count; ++i) {
        if (set->sockets[i] == socket) {
            return 1;
        }
    }
    if (set->count == OSAL_SOCKET_SET_CAPACITY) {
        return 0;
    }
    set->sockets[set->count++] = socket;
    return 1;
}

}  // extern "C"
