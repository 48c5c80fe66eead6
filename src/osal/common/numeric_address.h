// A record from a numeric IP text of either family, for the library and the
// programs alike: the text says its family.
#pragma once

#include "osal.h"

namespace osal_record {

// Fills address from a numeric IPv4 or IPv6 text and a host-order port.
// Returns the text's family (AF_INET or AF_INET6), or 0 when the text is an
// address of neither.
inline int MakeNumericAddress(const char* text, int port, OSAL_Inet_Addr* address)
{
    if (OSAL_MakeAddrByString(AF_INET, text, port, address) == 0) {
        return AF_INET;
    }
    if (OSAL_MakeAddrByString(AF_INET6, text, port, address) == 0) {
        return AF_INET6;
    }
    return 0;
}

}  // namespace osal_record
