// Byte order between host and network, on every platform: the system's own.
#include "osal.h"

extern "C" {

uint32_t OSAL_Htonl(uint32_t value)
{
    return htonl(value);
}

uint32_t OSAL_Ntohl(uint32_t value)
{
    return ntohl(value);
}

}  // extern "C"
